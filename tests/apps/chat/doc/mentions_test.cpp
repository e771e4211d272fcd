// Who a message mentions, as the composer and the "Post message" action find it.
#include <gtest/gtest.h>

#include "actions/mentions.h"
#include "model/json_codec.h"

namespace chat {
namespace {

TEST(Mentions, FindsNamesWhereAPersonWouldSeeThem) {
  const std::vector<MentionCandidate> ann = {{"u_ann", "Ann", false}};
  const std::vector<MentionCandidate> both = {{"u_ann", "Ann", false}, {"u_annlee", "Ann Lee", true}};
  const struct {
    std::string text;
    const std::vector<MentionCandidate>* candidates;
    std::vector<Mention> expected;
  } cases[] = {
      {"mail@ann", &ann, {}},
      {"(@Ann)", &ann, {}},
      {"@Ann, hi", &ann, {{"u_ann", 0, 4, false}}},
      {"@Annabel", &ann, {}},
      {"@ann lee", &both, {{"u_annlee", 0, 8, true}}},
      {"hi @ANN and\u00a0@ann", &ann, {{"u_ann", 3, 4, false}, {"u_ann", 13, 4, false}}},  // no-break space is white space
      {"@Ann@Ann", &ann, {{"u_ann", 0, 4, false}}},
      {"@Ann\u00e9", &ann, {}},   // a letter beyond ASCII continues the name
      {"@Ann\u0661", &ann, {}},   // so does an Arabic-Indic digit
      {"@Ann\U0001F389", &ann, {{"u_ann", 0, 4, false}}},
      {"@", &ann, {}},
      {"@Ann", nullptr, {}},
  };
  const std::vector<MentionCandidate> none;
  for (const auto& c : cases) {
    const auto got = extract_mentions(c.text, c.candidates ? *c.candidates : none);
    EXPECT_EQ(json::to_json(got), json::to_json(c.expected)) << c.text;
  }
}

TEST(Mentions, CaseSensitiveWhenLowerCasingChangesLength) {
  // "İ" (U+0130) lower-cases to two code points, three bytes instead of two.
  const std::vector<MentionCandidate> ann = {{"u_ann", "Ann", false}};
  EXPECT_TRUE(extract_mentions("\u0130 @ann", ann).empty());
  const auto exact = extract_mentions("\u0130 @Ann", ann);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].start, 3u);
  // A name whose own lower-case form changes length is passed over when case is ignored...
  EXPECT_TRUE(extract_mentions("@i\u0307pek", {{"u_i", "\u0130pek", false}}).empty());
  // ...but matches exactly where the text itself forces exact matching.
  EXPECT_EQ(extract_mentions("@\u0130pek", {{"u_i", "\u0130pek", false}}).size(), 1u);
}

TEST(Mentions, EmptyNamesAndEqualLengthsKeepGivenOrder) {
  const std::vector<MentionCandidate> cands = {{"u_empty", "", false}, {"u_1", "Bo", false}, {"u_2", "bo", true}};
  const auto got = extract_mentions("@bo", cands);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].user, "u_1");
}

}  // namespace
}  // namespace chat
