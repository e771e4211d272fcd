// The binary form of a change: round trips, canonical bytes, and strict refusal.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/utf8.h"
#include "crdt/change.h"
#include "crdt/document.h"

namespace crdt {
namespace {

Change sample() {
  Document doc;
  {
    auto tx = doc.transaction();
    const ObjId text = *tx.put_object(root, "t", ObjType::Text);
    EXPECT_TRUE(tx.splice_text(text, 0, 0, "héllo 👋"));
    const ObjId list = *tx.put_object(root, "l", ObjType::List);
    EXPECT_TRUE(tx.insert(list, 0, 2.5));
    EXPECT_TRUE(tx.insert(list, 1, Counter{3}));
    EXPECT_TRUE(tx.put(root, "when", Timestamp{-5}));
    EXPECT_TRUE(tx.put(root, "n", std::monostate{}));
    EXPECT_TRUE(tx.put(root, "u", uint64_t{1} << 40));
    tx.set_message("seed");
  }
  {
    auto tx = doc.transaction();
    EXPECT_TRUE(tx.put(root, "n", false));
    EXPECT_TRUE(tx.remove(root, "when"));
  }
  auto changes = doc.changes_since({});
  return changes.back();
}

// Every text a change or a file carries is checked to be UTF-8, ASCII eight bytes at a time:
// a bad sequence must be found wherever it falls against those eight.
TEST(Utf8, BadSequencesAreFoundWhereverTheyFall) {
  const std::string bad[] = {"\xff", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
  const std::string good[] = {"é", "€", "👋"};
  for (size_t at = 0; at <= 17; ++at) {
    const std::string before(at, 'a'), after(17 - at, 'b');
    for (const auto& b : bad) EXPECT_FALSE(base::utf8::valid(before + b + after)) << at << " " << b;
    for (const auto& g : good) EXPECT_TRUE(base::utf8::valid(before + g + after)) << at << " " << g;
  }
  EXPECT_FALSE(base::utf8::valid(std::string(16, 'a') + "\xe2\x82"));  // cut short at the very end
}

TEST(ChangeCodec, RoundTripsToTheSameBytes) {
  const Change c = sample();
  ASSERT_EQ(c.deps.size(), 1u);
  const auto bytes = encode_change(c);
  auto back = decode_change(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(encode_change(*back), bytes);
  EXPECT_EQ(hash_of(encode_change(*back)), hash_of(bytes));
}

TEST(ChangeCodec, RefusesEveryTruncationAndTrailingBytes) {
  Document doc;
  {
    auto tx = doc.transaction();
    const ObjId text = *tx.put_object(root, "t", ObjType::Text);
    EXPECT_TRUE(tx.splice_text(text, 0, 0, "héllo"));
    EXPECT_TRUE(tx.put(root, "x", 1.5));
  }
  const auto bytes = encode_change(doc.changes_since({}).front());
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_change(std::span(bytes).first(n))) << n;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_change(longer));
}

TEST(ChangeCodec, RefusesNewerVersionsBadKeysAndNonCanonicalForms) {
  auto bytes = encode_change(sample());
  auto newer = bytes;
  newer[3] = 3;  // 2 is a signed change
  const auto r = decode_change(newer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "change from a newer version");

  // A key that is not UTF-8.
  const std::string when = "when";
  auto bad_key = bytes;
  const auto at = std::search(bad_key.begin(), bad_key.end(), when.begin(), when.end());
  ASSERT_NE(at, bad_key.end());
  at[1] = 0xff;
  const auto refused = decode_change(bad_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "truncated or malformed change");

  // The sequence number right after the actor: pad it to two bytes.
  auto padded = bytes;
  const size_t seq_at = 4 + 16;
  padded[seq_at] |= 0x80;
  padded.insert(padded.begin() + seq_at + 1, 0x00);
  EXPECT_FALSE(decode_change(padded));
}

}  // namespace
}  // namespace crdt
