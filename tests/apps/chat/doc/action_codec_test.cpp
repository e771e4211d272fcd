// Chat actions and operations in and out of JSON, as peers and outside callers see them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "actions/action_codec.h"

namespace chat {
namespace {

// Covers each reasoning and step field, and two different step outcomes, so they are part of the
// round trip.
AgentWork sample_work() {
  return AgentWork{Doing{"read the thread", "design-crit"},
                   1782475000,
                   AgentReasoning{AgentRoute::Floor, "a person asked"},
                   {AgentStep{"s1", 1, "chat.message:m_x", "Read", Applied{}},
                    AgentStep{"s2", 2, "chat.channel:c_x", "Post", RefusedStep{"no permission"}}}};
}

// At least one value of every ChatAction alternative, with edge values along the way. These
// include a negative timestamp, an empty text, a missing parent, each attachment kind, and a span
// that is or is not present. Other tests here count the destructive ones among these.
std::vector<ChatAction> every_action() {
  return {
      SendMessage{"c_a", "m_1", "u_a", 1782477600, "hi @Ann", "m_0", Image{"a.png", std::string(64, 'a'), 2, 3},
                  {Mention{"u_ann", 3, 4, false}}, ResourceRef{"file", "f1", "notes", Span{1, 5, SpanUnit::Bytes}}},
      SendMessage{"c_a", "m_2", "u_a", -5, "", std::nullopt, Video{"v.webm", "b", 0, 0, 9}, {}, std::nullopt},
      SendMessage{"c_a", "m_3", "u_a", 0, "f", std::nullopt, File{"n.txt", "b", 1}, {}, ResourceRef{"k", "i", "l", std::nullopt}},
      EditMessage{"c_a", "m_1", "new \"text\"\n", 7},
      DeleteMessage{"c_a", "m_1"},
      AddReaction{"c_a", "m_1", "🎉", "u_a"},
      RemoveReaction{"c_a", "m_1", "🎉", "u_a"},
      PinMessage{"c_a", "m_1", true},
      CreateChannel{"ws", "cat", "c_new", "name", ChannelKind::Voice},
      CreateCategory{"ws", "cat_new", "Stuff"},
      RenameCategory{"cat", "Renamed"},
      DeleteCategory{"cat"},
      SetCategoryCollapsed{"cat", true},
      ReorderChannel{"c_a", false},
      RenameChannel{"c_a", "b"},
      DeleteChannel{"c_a"},
      ArchiveChannel{"c_a", true},
      MarkRead{"c_a", "u_a", -1},
      SetAgentWork{"c_a", "m_1", sample_work(), "On it"},
      SetAgentWork{"c_a", "m_1", AgentWork{Taken{}, 0, std::nullopt, {}}, std::nullopt},
      JoinCall{"c_v", "u_a"},
      LeaveCall{"c_v", "u_a"},
      SetCallState{"c_v", "u_a", true, false, true, false},
      SetScreenShare{"c_v", "u_a", true},
      SetCallTicket{"c_v", "u_a", "ticket-bytes"},
  };
}

// For each action, encoding and then decoding must give back an equal value. Encoding that value
// again must give the same JSON byte for byte, so the encoding is stable.
TEST(ActionCodec, EveryVariantRoundTrips) {
  std::set<size_t> seen;
  for (const ChatAction& a : every_action()) {
    // The variant index is kept so the check after the loop can prove no alternative was left out
    // of every_action.
    seen.insert(a.index());
    const auto encoded = encode_action(a);
    EXPECT_EQ(encoded.type_key, "chat.action");
    auto back = decode_action(encoded.json);
    ASSERT_TRUE(back) << encoded.json << ": " << back.error();
    EXPECT_EQ(*back, a) << encoded.json;
    // A second encode matching the first means the field order and number formatting do not depend
    // on how the value was built.
    EXPECT_EQ(encode_action(*back).json, encoded.json);
  }
  // If a ChatAction alternative is added without a sample in every_action, this count falls short
  // and the test fails.
  EXPECT_EQ(seen.size(), std::variant_size_v<ChatAction>);

  // Operations go through their own codec with the "chat.operation" key. RevealMessage appears
  // with and without a parent, and the import path contains a space.
  const std::vector<ChatOperation> ops = {OpenWorkspace{"ws"}, OpenChannel{"ws", "c"}, OpenCategory{"ws", "cat"},
                                          RevealMessage{"ws", "c", "m", "p"}, RevealMessage{"ws", "c", "m", std::nullopt},
                                          OpenPerson{"u"}, ImportAttachment{"c", "/tmp/a b.png"}, InvitePeople{"ws"}};
  for (const ChatOperation& o : ops) {
    const auto encoded = encode_operation(o);
    EXPECT_EQ(encoded.type_key, "chat.operation");
    auto back = decode_operation(encoded.json);
    ASSERT_TRUE(back) << encoded.json << ": " << back.error();
    EXPECT_EQ(*back, o);
  }
}

// Pins the wire format that peers and outside callers rely on. An action is an object whose one
// key is the variant name. Fields follow declaration order, and an empty optional is written as
// null, not left out. Enums are written as their names, and every optional and list field is
// present.
TEST(ActionCodec, ExactJsonForms) {
  const struct {
    ChatAction action;
    std::string json;
  } cases[] = {
      {SendMessage{"c", "m", "u", 5, "t", std::nullopt, std::nullopt, {}, std::nullopt},
       R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":5,"text":"t","parent":null,"attachment":null,"mentions":[],"reference":null}})"},
      {CreateChannel{"w", "k", "c", "n", ChannelKind::Voice},
       R"({"CreateChannel":{"workspace":"w","category":"k","id":"c","name":"n","kind":"Voice"}})"},
      {PinMessage{"c", "m", false}, R"({"PinMessage":{"channel":"c","msg":"m","pinned":false}})"},
      {MarkRead{"c", "u", -3}, R"({"MarkRead":{"channel":"c","user":"u","count":-3}})"},
      {SendMessage{"c", "m", "u", 0, "a\"\\\x01\t", std::nullopt, File{"f", "b", 2}, {Mention{"u", 0, 2, true}},
                   ResourceRef{"k", "i", "l", Span{0, 1, SpanUnit::Chars}}},
       R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":0,"text":"a\"\\\u0001\t","parent":null,"attachment":{"File":{"name":"f","blob":"b","size":2}},"mentions":[{"user":"u","start":0,"len":2,"is_agent":true}],"reference":{"kind":"k","id":"i","label":"l","span":{"start":0,"end":1,"unit":"Chars"}}}})"},
      {SetAgentWork{"c", "m", AgentWork{Doing{"d", "a"}, 3, std::nullopt, {AgentStep{"s", 1, "r", "l", Asked{}}}}, std::nullopt},
       R"({"SetAgentWork":{"channel":"c","msg":"m","work":{"state":{"state":"doing","did":"d","about":"a"},"since":3,"reasoning":null,"trace":[{"id":"s","sequence":1,"resource":"r","label":"l","outcome":{"outcome":"asked"}}]},"say":null}})"},
  };
  // The exact JSON text is compared, so any change in field order, spacing or escaping breaks the
  // format and fails here.
  for (const auto& c : cases) EXPECT_EQ(encode_action(c.action).json, c.json);
  EXPECT_EQ(encode_operation(RevealMessage{"w", "c", "m", std::nullopt}).json,
            R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m","parent":null}})");
}

// The decoder matches fields by name, not by position. Fields it treats as optional (parent,
// attachment, mentions, reference, reasoning, say) may be absent and then read as empty.
TEST(ActionCodec, ReadsAnyOrderAndOptionalFields) {
  auto minimal = decode_action(R"({"SendMessage":{"text":"hi","ts":9,"author":"u","id":"m","channel":"c"}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, ChatAction(SendMessage{"c", "m", "u", 9, "hi", std::nullopt, std::nullopt, {}, std::nullopt}));

  // Neither "reasoning" nor "say" is given, and both read as absent.
  auto work = decode_action(R"({"SetAgentWork":{"channel":"c","msg":"m","work":{"state":{"state":"taken"},"since":1,"trace":[]}}})");
  ASSERT_TRUE(work) << work.error();
  EXPECT_FALSE(std::get<SetAgentWork>(*work).say);
  EXPECT_FALSE(std::get<SetAgentWork>(*work).work.reasoning);

  // A RevealMessage without "parent" decodes, with its fields out of order.
  auto reveal = decode_operation(R"({"RevealMessage":{"message":"m","channel":"c","workspace":"w"}})");
  ASSERT_TRUE(reveal) << reveal.error();
  EXPECT_FALSE(std::get<RevealMessage>(*reveal).parent);

  // Members nobody knows are passed over.
  EXPECT_TRUE(decode_action(R"({"DeleteChannel":{"id":"c","extra":[1,{"x":null}]}})"));
}

// Each error message is compared in full. Missing and duplicate fields are named. An unknown
// variant lists every accepted name in declaration order. Wrong JSON types are named, and integers
// are checked against the range of their field's type.
TEST(ActionCodec, ErrorsNameWhatIsWrong) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"SendMessage":{"channel":"c","id":"m","author":"u","text":"t"}})", "missing field `ts`"},
      {R"({"PinMessage":{"channel":"c","msg":"m","msg":"n","pinned":true}})", "duplicate field `msg`"},
      {R"({"Shout":{"text":"x"}})",
       "unknown variant `Shout`, expected one of `SendMessage`, `EditMessage`, `DeleteMessage`, `AddReaction`, "
       "`RemoveReaction`, `PinMessage`, `CreateChannel`, `CreateCategory`, `RenameCategory`, `DeleteCategory`, "
       "`SetCategoryCollapsed`, `ReorderChannel`, `RenameChannel`, `DeleteChannel`, `ArchiveChannel`, `MarkRead`, "
       "`SetAgentWork`, `JoinCall`, `LeaveCall`, `SetCallState`, `SetScreenShare`, `SetCallTicket`"},
      {R"({"CreateChannel":{"workspace":"w","category":"k","id":"c","name":"n","kind":"voice"}})",
       "unknown variant `voice`, expected `Text` or `Voice`"},
      {R"({"PinMessage":{"channel":"c","msg":"m","pinned":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"MarkRead":{"channel":"c","user":"u","count":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"MarkRead":{"channel":"c","user":"u","count":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":1,"text":"t","mentions":[{"user":"u","start":-1,"len":1,"is_agent":false}]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":1,"text":"t","attachment":{"Image":{"name":"a","blob":"b","w":4294967296,"h":1}}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"SetAgentWork":{"channel":"c","msg":"m","work":{"state":{"state":"napping"},"since":1,"trace":[]}}})",
       "unknown variant `napping`, expected one of `taken`, `waiting`, `doing`, `done`, `refused`"},
      {R"({"DeleteChannel":{"id":null}})", "invalid type: null, expected a string"},
      {R"({"DeleteChannel":{"id":"c"},"DeleteMessage":{"channel":"c","id":"m"}})",
       "invalid value: map with 2 entries, expected map with a single key"},
      {R"(["DeleteChannel"])", "invalid type: sequence, expected enum ChatAction"},
  };
  // The exact message text is compared, so changing the decoder's wording fails this test.
  for (const auto& c : cases) {
    auto r = decode_action(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // Broken JSON, bad UTF-8 and absurd nesting are refused with the reader's own words.
  for (std::string bad : {std::string("{\"DeleteChannel\":{\"id\":\"c\"}"), std::string("{\"DeleteChannel\":{\"id\":\"\xff\"}}"),
                          std::string(100000, '[') + std::string(100000, ']'), std::string(""),
                          std::string("{\"DeleteChannel\":{\"id\":\"c\"}} trailing")}) {
    // These inputs are an unclosed brace, a 0xff byte that is not valid UTF-8, 100,000 levels of
    // nesting, an empty input and trailing text. Each must be refused with some message, but its
    // wording is not fixed.
    auto r = decode_action(bad);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_FALSE(r.error().empty());
  }
  // Operations report a missing field in the same words as actions.
  EXPECT_EQ(decode_operation(R"({"OpenChannel":{"workspace":"w"}})").error(), "missing field `channel`");
}

// The debug form is TypeName { field: value, ... }. Strings are quoted with escapes, optionals
// print as None or Some(...), enums print as bare names and lists print in brackets.
TEST(ActionCodec, DebugTextNamesEveryField) {
  EXPECT_EQ(debug_string(ChatAction(PinMessage{"c", "m\"1", true})),
            R"(PinMessage { channel: "c", msg: "m\"1", pinned: true })");
  EXPECT_EQ(debug_string(ChatAction(SendMessage{"c", "m", "u", -1, "a\nb", std::nullopt, File{"f", "b", 3},
                                                {Mention{"u", 0, 2, false}}, std::nullopt})),
            R"(SendMessage { channel: "c", id: "m", author: "u", ts: -1, text: "a\nb", parent: None, )"
            R"(attachment: Some(File { name: "f", blob: "b", size: 3 }), mentions: [Mention { user: "u", start: 0, )"
            R"(len: 2, is_agent: false }], reference: None })");
  EXPECT_EQ(debug_string(ChatAction(SetAgentWork{"c", "m", AgentWork{Taken{}, 1, AgentReasoning{AgentRoute::Model, "w"}, {}}, "s"})),
            R"(SetAgentWork { channel: "c", msg: "m", work: AgentWork { state: Taken, since: 1, reasoning: )"
            R"(Some(AgentReasoning { route: Model, why: "w" }), trace: [] }, say: Some("s") })");
  EXPECT_EQ(debug_string(ChatOperation(OpenPerson{"u"})), R"(OpenPerson { user: "u" })");
}

// Exactly three of the values in every_action count as destructive. Adding one to that list, or
// changing is_destructive, changes this count.
TEST(ActionCodec, DestructiveActions) {
  int destructive = 0;
  for (const ChatAction& a : every_action()) destructive += is_destructive(a);
  EXPECT_EQ(destructive, 3);
  // DeleteCategory is destructive even when built on its own here.
  EXPECT_TRUE(is_destructive(DeleteCategory{"x"}));
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// Inputs that once broke the decoder: each must decode to something that survives a round
// trip, or be refused.
TEST(ActionCodec, KnownBadInputsStayHandled) {
  // Every file in the fixtures directory is one input. An input may decode as an action, an
  // operation, both or neither.
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RUVO_FIXTURES "/chat")) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The whole file is read in binary mode, so bytes that are not valid UTF-8 reach the decoder
    // unchanged.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ++seen;
    // Being refused is a pass. An input that does decode must come back equal after re-encoding;
    // value() throws if the re-encoded JSON fails to decode.
    if (auto a = decode_action(text)) {
      EXPECT_EQ(decode_action(encode_action(*a).json).value(), *a) << entry.path();
    }
    if (auto o = decode_operation(text)) {
      EXPECT_EQ(decode_operation(encode_operation(*o).json).value(), *o) << entry.path();
    }
  }
  // Fails if the directory is empty, so the loop cannot pass without checking anything.
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace chat
