// What each chat action does to the document, and what it refuses to do.
#include <gtest/gtest.h>

#include <random>

#include "doc/records.h"
#include "doc/view.h"
#include "doc_fixture.h"
#include "model/json_codec.h"

namespace chat {
namespace {

using testing::add_small_workspace;
using testing::DocFixture;
using testing::message;

// Sixty-four lowercase hex digits, the blob reference that the attachment cases treat as well
// formed.
std::string hex64() { return std::string(64, 'a'); }

// Each case starts from a fresh small workspace, replays `before`, then checks whether the action
// records one change (stored) or none (refused). The limits pinned here: ids of 128 bytes pass and
// 129 fail, text of 65536 bytes passes and 65537 fails, an id used in any channel is taken, and a
// reply may not answer a reply in the same channel, while a missing parent or a reply in another
// channel's thread is accepted.
TEST(ApplySendMessage, StoresOrRefuses) {
  // One byte over the 65536-byte text limit that the "text at the limit" case accepts.
  const std::string long_text(65537, 'x');
  const struct {
    const char* name;
    std::vector<ChatAction> before;
    ChatAction action;
    bool stored;
  } cases[] = {
      {"plain", {}, message("c_t", "m_1"), true},
      {"missing channel", {}, message("c_nope", "m_1"), false},
      {"id taken in another channel", {message("c_v", "m_1")}, message("c_t", "m_1"), false},
      {"id too long", {}, message("c_t", std::string(129, 'a')), false},
      {"id with a dot", {}, message("c_t", "m.1"), false},
      {"empty id", {}, message("c_t", ""), false},
      {"longest id", {}, message("c_t", std::string(128, 'a')), true},
      {"text too long", {}, message("c_t", "m_1", long_text), false},
      {"text at the limit", {}, message("c_t", "m_1", std::string(65536, 'x')), true},
      {"reply to a reply", {message("c_t", "m_r"), message("c_t", "m_rr", "x", "m_r")}, message("c_t", "m_1", "x", "m_rr"), false},
      {"reply to a missing parent", {}, message("c_t", "m_1", "x", "m_gone"), true},
      {"reply in another channel's thread", {message("c_v", "m_r"), message("c_v", "m_rr", "x", "m_r")},
       message("c_t", "m_1", "x", "m_rr"), true},
  };
  // A new fixture per case, so ids stored by earlier cases cannot make later ones collide.
  for (const auto& c : cases) {
    DocFixture f;
    add_small_workspace(f);
    f.apply(c.before);
    // A refused action leaves the document's change count where it was, so the difference is 0 or
    // 1.
    const size_t made = f.apply(c.action);
    EXPECT_EQ(made, c.stored ? 1u : 0u) << c.name;
  }
}

// Images need width and height from 1 to 16384 and a blob of exactly 64 hex digits (either case),
// so demo paths, a "demo:" prefix or one non-hex digit fail. Names must be non-empty, shorter than
// 256 bytes and free of control characters, including the C1 one, while other non-ASCII text
// passes. Video sizes run from 1 to 33554432 and a width of 16385 fails, though 0 by 0 passes.
// File sizes run from 1 to 33554432.
TEST(ApplySendMessage, AttachmentLimits) {
  const struct {
    Attachment attachment;
    bool ok;
  } cases[] = {
      {Image{"a.png", hex64(), 1, 16384}, true},
      {Image{"a.png", hex64(), 0, 10}, false},
      {Image{"a.png", hex64(), 10, 16385}, false},
      {Image{"a.png", "ruvo-demo://call-grid", 10, 10}, false},
      {Image{"a.png", "demo:x", 10, 10}, false},
      {Image{"a.png", std::string(63, 'a') + "G", 10, 10}, false},
      {Image{"a.png", std::string(32, 'A') + std::string(32, 'f'), 10, 10}, true},
      {Image{"", hex64(), 10, 10}, false},
      {Image{std::string(256, 'n'), hex64(), 10, 10}, false},
      {Image{"tab\there", hex64(), 10, 10}, false},
      {Image{"c1\u0085", hex64(), 10, 10}, false},
      {Image{"caf\u00e9 \U0001F389.png", hex64(), 10, 10}, true},
      {Video{"v.webm", hex64(), 0, 0, 1}, true},
      {Video{"v.webm", hex64(), 0, 0, 0}, false},
      {Video{"v.webm", hex64(), 16385, 0, 5}, false},
      {Video{"v.webm", hex64(), 0, 0, 33554432}, true},
      {File{"f", hex64(), 33554433}, false},
      {File{"f", hex64(), 33554432}, true},
      {File{"f", hex64(), 0}, false},
  };
  for (const auto& c : cases) {
    DocFixture f;
    add_small_workspace(f);
    // Empty text, so the attachment alone makes the message.
    SendMessage m = message("c_t", "m_1", "");
    m.attachment = c.attachment;
    // The JSON form of the attachment labels a failing case.
    EXPECT_EQ(f.apply(m), c.ok ? 1u : 0u) << json::to_json(c.attachment);
    if (c.ok) {
      // Even empty text is stored as a text object, not as a plain string.
      EXPECT_EQ(f.at({"messages", "c_t"}).find(R"("text":{"$text":""})") != std::string::npos, true);
      // Reading the message back yields an attachment equal to the one sent.
      EXPECT_EQ(list_messages(f.doc, "c_t").at(0).attachment, c.attachment);
    }
  }
}

// The dump lists keys alphabetically, so the expected string fixes every stored field. An absent
// parent is stored as an empty string, new messages start unedited with empty history and
// reactions, and the reference is kept as a JSON string nested inside the record, hence the
// escaped quotes.
TEST(ApplySendMessage, WritesTheWholeRecord) {
  DocFixture f;
  add_small_workspace(f);
  // Fields in order: channel, id, author, timestamp, text, parent, attachment, mentions,
  // reference. The mention covers "@Ann" in "hi @Ann": start 3, length 4.
  SendMessage m{"c_t", "m_1", "u_a", 42, "hi @Ann", std::nullopt, Video{"v", hex64(), 640, 360, 9},
                {Mention{"u_ann", 3, 4, true}}, ResourceRef{"file", "f", "notes", Span{0, 2, SpanUnit::Chars}}};
  f.apply(m);
  EXPECT_EQ(f.at({"messages", "c_t"}),
            R"([{"attachment":{"blob":")" + hex64() +
                R"(","h":360,"kind":"video","name":"v","size":9,"w":640},"author":"u_a","edited":false,"history":[],)"
                R"("id":"m_1","mentions":[{"agent":true,"len":4,"start":3,"user":"u_ann"}],"parent":"","reactions":[],)"
                R"("reference":"{\"kind\":\"file\",\"id\":\"f\",\"label\":\"notes\",\"span\":{\"start\":0,\"end\":2,\"unit\":\"Chars\"}}",)"
                R"("text":{"$text":"hi @Ann"},"ts":42}])");
  // The view decodes the nested reference string and the mentions back to values equal to those
  // sent.
  const MessageView v = list_messages(f.doc, "c_t").at(0);
  EXPECT_EQ(v.reference, m.reference);
  EXPECT_EQ(v.mentions, m.mentions);
}

// An edit that repeats the current text, or names a missing message, records nothing. Each real
// edit pushes the text it replaced with the edit's timestamp: "one" to "two" at 6 gives {6,
// "one"}, then "two" to "three" at 7 gives {7, "two"}.
TEST(ApplyEdits, HistoryKeepsEachReplacedText) {
  DocFixture f;
  add_small_workspace(f);
  f.apply(message("c_t", "m_1", "one"));
  EXPECT_EQ(f.apply(EditMessage{"c_t", "m_1", "one", 5}), 0u);
  EXPECT_EQ(f.apply(EditMessage{"c_t", "m_missing", "x", 5}), 0u);
  f.apply({EditMessage{"c_t", "m_1", "two", 6}, EditMessage{"c_t", "m_1", "three", 7}});
  const MessageView v = list_messages(f.doc, "c_t").at(0);
  EXPECT_EQ(v.text, "three");
  EXPECT_TRUE(v.edited);
  EXPECT_EQ(v.history, (std::vector<EditRecord>{{6, "one"}, {7, "two"}}));
}

// A person reacting twice with the same emoji is stored once (one change for two actions).
// Removing an entry nobody made, or reacting to a missing message, records nothing.
TEST(ApplyReactions, OneEntryPerPersonAndEmoji) {
  DocFixture f;
  add_small_workspace(f);
  f.apply(message("c_t", "m_1"));
  EXPECT_EQ(f.apply({AddReaction{"c_t", "m_1", "👍", "u_a"}, AddReaction{"c_t", "m_1", "👍", "u_a"}}), 1u);
  EXPECT_EQ(f.apply(RemoveReaction{"c_t", "m_1", "👍", "u_b"}), 0u);
  EXPECT_EQ(f.apply(AddReaction{"c_t", "m_nope", "👍", "u_a"}), 0u);
  EXPECT_EQ(list_messages(f.doc, "c_t")[0].reactions, (std::vector<ReactionView>{{"👍", {"u_a"}}}));
  EXPECT_EQ(f.apply(RemoveReaction{"c_t", "m_1", "👍", "u_a"}), 1u);
  EXPECT_TRUE(list_messages(f.doc, "c_t")[0].reactions.empty());
}

// Pinning to the value already held records nothing: the first unpin, and the second of two pins.
// Deleting a parent leaves its reply in place, still naming the deleted id.
TEST(ApplyMessages, PinAndDeleteCompareFirst) {
  DocFixture f;
  add_small_workspace(f);
  f.apply({message("c_t", "m_1"), message("c_t", "m_2", "reply", "m_1")});
  EXPECT_EQ(f.apply(PinMessage{"c_t", "m_1", false}), 0u);
  EXPECT_EQ(f.apply({PinMessage{"c_t", "m_1", true}, PinMessage{"c_t", "m_1", true}}), 1u);
  EXPECT_TRUE(list_messages(f.doc, "c_t")[0].pinned);
  EXPECT_EQ(f.apply(DeleteMessage{"c_t", "m_1"}), 1u);
  const auto left = list_messages(f.doc, "c_t");
  ASSERT_EQ(left.size(), 1u);  // the reply stays
  EXPECT_EQ(left[0].parent, "m_1");
  // The id is free again once its message is gone.
  EXPECT_EQ(f.apply(message("c_v", "m_1")), 1u);
}

// Renders each channel of one category as "id=order", in list_channels order, so a test checks
// both the sequence and the stored numbers.
std::vector<std::string> channel_order(const DocFixture& f, std::string_view category) {
  std::vector<std::string> out;
  for (const auto& c : list_channels(f.doc)) {
    if (c.category == category) out.push_back(c.id + "=" + std::to_string(c.order));
  }
  return out;
}

// Creating an existing channel again gives it an order one above the largest (c_a 0, c_b 1 becomes
// c_a 2). Moving the first channel up, the last down or a missing one records nothing; a real move
// swaps the order numbers of the two neighbours.
TEST(ApplyChannels, CreateReorderDeleteCategory) {
  DocFixture f;
  f.apply({CreateChannel{"ws", "k", "c_a", "a", ChannelKind::Text}, CreateChannel{"ws", "k", "c_b", "b", ChannelKind::Text}});
  EXPECT_EQ(channel_order(f, "k"), (std::vector<std::string>{"c_a=0", "c_b=1"}));
  f.apply(CreateChannel{"ws", "k", "c_a", "a", ChannelKind::Text});  // again: moves to the end
  EXPECT_EQ(channel_order(f, "k"), (std::vector<std::string>{"c_b=1", "c_a=2"}));
  // c_b is first and c_a last, so neither move is possible.
  EXPECT_EQ(f.apply(ReorderChannel{"c_b", true}), 0u);
  EXPECT_EQ(f.apply(ReorderChannel{"c_a", false}), 0u);
  EXPECT_EQ(f.apply(ReorderChannel{"c_zz", false}), 0u);
  // c_a (2) and c_b (1) exchange numbers: c_a=1, c_b=2.
  f.apply(ReorderChannel{"c_a", true});
  EXPECT_EQ(channel_order(f, "k"), (std::vector<std::string>{"c_a=1", "c_b=2"}));

  // Equal orders swapped: nothing visible moves.
  DocFixture g;
  // c_b is created first (order 0), c_a second (order 1); the write then sets c_a to 0 as well,
  // and equal orders list by id.
  g.apply({CreateChannel{"ws", "k", "c_b", "b", ChannelKind::Text}, CreateChannel{"ws", "k", "c_a", "a", ChannelKind::Text}});
  g.write([](Transaction& tx) { put_int(tx, *get_map(tx, *get_map(tx, crdt::root, "channels"), "c_a"), "order", 0); });
  EXPECT_EQ(channel_order(g, "k"), (std::vector<std::string>{"c_a=0", "c_b=0"}));
  // Swapping two equal numbers leaves both at 0, so the listing is unchanged.
  g.apply(ReorderChannel{"c_b", true});
  EXPECT_EQ(channel_order(g, "k"), (std::vector<std::string>{"c_a=0", "c_b=0"}));

  // Deleting a category moves its channels to no category, after the ones already there.
  DocFixture h;
  // c_loose already holds 0 in no category; c_0 and c_1 (0 and 1 in k) are renumbered after it to
  // 1 and 2, and the category record is removed.
  h.apply({CreateCategory{"ws", "k", "K"}, CreateChannel{"ws", "", "c_loose", "l", ChannelKind::Text},
           CreateChannel{"ws", "k", "c_0", "0", ChannelKind::Text}, CreateChannel{"ws", "k", "c_1", "1", ChannelKind::Text},
           DeleteCategory{"k"}});
  EXPECT_EQ(channel_order(h, ""), (std::vector<std::string>{"c_loose=0", "c_0=1", "c_1=2"}));
  EXPECT_EQ(h.at({"categories", "k"}), "null");
}

// Creating category b again resets it: collapsed goes back to false and its order becomes 2, one
// more than the largest, its own 1 included. Renaming a missing category records nothing, while an
// empty name is accepted.
TEST(ApplyChannels, CategoriesRenameArchiveDelete) {
  DocFixture f;
  f.apply({CreateCategory{"ws", "a", "A"}, CreateCategory{"ws", "b", "B"}, SetCategoryCollapsed{"b", true},
           CreateCategory{"ws", "b", "B again"}});
  const auto cats = list_categories(f.doc);
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[1].order, 2u);  // one more than the largest, itself included
  EXPECT_FALSE(cats[1].collapsed);
  EXPECT_EQ(f.apply(RenameCategory{"missing", "x"}), 0u);
  f.apply(RenameCategory{"a", ""});
  EXPECT_EQ(list_categories(f.doc)[0].name, "");

  add_small_workspace(f);
  // Unarchiving a channel that is not archived records nothing.
  EXPECT_EQ(f.apply(ArchiveChannel{"c_t", false}), 0u);
  f.apply({ArchiveChannel{"c_t", true}, RenameChannel{"c_t", "renamed"}});
  EXPECT_EQ(f.apply(RenameChannel{"c_missing", "x"}), 0u);
  // Drafts are keyed by channel id and by a longer thread key. Deleting the channel removes its
  // record, its message list and its own draft, but not the thread draft or the other channel's
  // voice entry.
  f.write([](Transaction& tx) { set_draft(tx, "c_t", "draft"); set_draft(tx, "c_t::t::m_1", "thread draft"); });
  f.apply({message("c_t", "m_1"), DeleteChannel{"c_t"}});
  EXPECT_EQ(f.at({"channels", "c_t"}), "null");
  EXPECT_EQ(f.at({"messages", "c_t"}), "null");
  EXPECT_EQ(f.at({"drafts", "c_t"}), "null");
  EXPECT_EQ(f.at({"drafts", "c_t::t::m_1"}), R"({"$text":"thread draft"})");
  EXPECT_EQ(f.at({"voice", "c_v"}), "{}");
}

// A second JoinCall records nothing and keeps the flags SetCallState set. Repeating the same
// ticket, or turning off a screen share that is already off, records nothing. Turning a share on
// for someone absent adds them, and leaving a call in an unknown channel records nothing.
TEST(ApplyCalls, JoinKeepsFlagsLeaveRemoves) {
  DocFixture f;
  add_small_workspace(f);
  f.apply({JoinCall{"c_v", "u_a"}, SetCallState{"c_v", "u_a", false, true, false, true}, SetCallTicket{"c_v", "u_a", "t1"}});
  EXPECT_EQ(f.apply(JoinCall{"c_v", "u_a"}), 0u);
  EXPECT_EQ(f.apply(SetCallTicket{"c_v", "u_a", "t1"}), 0u);
  EXPECT_EQ(f.apply(SetScreenShare{"c_v", "u_a", false}), 0u);
  f.apply(SetScreenShare{"c_v", "u_b", true});  // makes u_b a participant
  const auto members = list_voice_members(f.doc, "c_v");
  ASSERT_EQ(members.size(), 2u);
  // The four flags from SetCallState and the ticket survive the repeated JoinCall.
  EXPECT_EQ(members[0], (VoiceMemberView{"u_a", "t1", false, true, false, true, false}));
  EXPECT_EQ(members[1].user, "u_b");
  EXPECT_TRUE(members[1].sharing);
  f.apply(LeaveCall{"c_v", "u_a"});
  EXPECT_EQ(list_voice_members(f.doc, "c_v").size(), 1u);
  EXPECT_EQ(f.apply(LeaveCall{"c_nowhere", "u_a"}), 0u);
}

// A lower read count replaces a higher one instead of being ignored, and repeating the stored
// value records nothing.
TEST(ApplyReadMarkers, StoredAsGivenEvenWhenLower) {
  DocFixture f;
  add_small_workspace(f);
  f.apply({MarkRead{"c_t", "u_a", 5}, MarkRead{"c_t", "u_a", 2}});
  EXPECT_EQ(read_count(f.doc, "c_t", "u_a"), 2);
  EXPECT_EQ(f.apply(MarkRead{"c_t", "u_a", 2}), 0u);
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// Whatever mix of actions runs, lookups by id and counts agree with a plain scan.
TEST(ApplyIndex, LookupsAgreeWithTheDocument) {
  testing::DocFixture f;
  testing::add_small_workspace(f);
  // A fixed seed makes the 400 steps the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int step = 0; step < 400; ++step) {
    // Ids drawn from only 60 values make reuse, collisions and deletes of missing ids common.
    const std::string channel = rng() % 2 ? "c_t" : "c_v";
    const std::string id = "m_" + std::to_string(rng() % 60);
    // Cases 0 and 1 both send, so sends come twice as often as each other action.
    switch (rng() % 6) {
      case 0:
      case 1: {
        std::optional<std::string> parent;
        // About a third of sends are replies to a random id, which may be missing, deleted or
        // itself a reply, so some are refused.
        if (rng() % 3 == 0) parent = "m_" + std::to_string(rng() % 60);
        f.apply(testing::message(channel, id, "x", parent));
        break;
      }
      case 2: f.apply(DeleteMessage{channel, id}); break;
      case 3: f.apply(AddReaction{channel, id, "👍", "u_a"}); break;
      // Draft writes and unrelated root keys change the document without touching messages; the
      // lookups must stay correct across them.
      case 4: f.write([&](Transaction& tx) { set_draft(tx, channel, id); }); break;
      case 5: f.write([&](Transaction& tx) { (void)tx.put(crdt::root, "other", int64_t(step)); }); break;
    }
    // The stored top-level count must match a scan counting messages without a parent.
    for (const char* ch : {"c_t", "c_v"}) {
      uint64_t top = 0;
      for (const auto& m : list_messages(f.doc, ch)) top += !m.parent;
      ASSERT_EQ(top_level_count(f.doc, ch), top) << "step " << step;
    }
    // For every possible id, find_message must agree with a linear scan of each channel, including
    // the position, and message_exists must be true exactly when the id is in either channel.
    for (int k = 0; k < 60; ++k) {
      const std::string probe = "m_" + std::to_string(k);
      bool seen = false;
      for (const char* ch : {"c_t", "c_v"}) {
        const auto msgs = list_messages(f.doc, ch);
        const auto it = std::find_if(msgs.begin(), msgs.end(), [&](const auto& m) { return m.id == probe; });
        const auto found = find_message(f.doc, ch, probe);
        ASSERT_EQ(found.has_value(), it != msgs.end()) << "step " << step << " " << probe;
        if (found) {
          ASSERT_EQ(found->index, static_cast<size_t>(it - msgs.begin()));
        }
        seen |= it != msgs.end();
      }
      ASSERT_EQ(message_exists(f.doc, probe), seen) << "step " << step << " " << probe;
    }
  }
}

}  // namespace
}  // namespace chat
