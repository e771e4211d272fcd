// How chat actions are described and run, and how operations are checked.
#include <gtest/gtest.h>

#include "actions/action_codec.h"
#include "actions/dispatch.h"
#include "doc/seed.h"
#include "doc_fixture.h"

namespace chat {
namespace {

using ruvo_actions::OperationKind;
using ruvo_actions::OperationOutcome;

// The label depends on the action's flag (pin or unpin, collapse or expand, up or down); message
// actions address the message and have the target label "Message", while the others use their own
// id as the label.
TEST(Dispatch, Descriptions) {
  const struct {
    ChatAction action;
    std::string label, address, target_label;
  } cases[] = {
      {PinMessage{"c", "m_1", false}, "Unpin message", "chat.message:m_1", "Message"},
      {PinMessage{"c", "m_1", true}, "Pin message", "chat.message:m_1", "Message"},
      {MarkRead{"c_x", "u", 3}, "Mark channel read", "chat.channel:c_x", "c_x"},
      {SetCategoryCollapsed{"k", true}, "Collapse category", "chat.category:k", "k"},
      {SetCategoryCollapsed{"k", false}, "Expand category", "chat.category:k", "k"},
      {ReorderChannel{"c", true}, "Move channel up", "chat.channel:c", "c"},
      {ReorderChannel{"c", false}, "Move channel down", "chat.channel:c", "c"},
      {ArchiveChannel{"c", false}, "Unarchive channel", "chat.channel:c", "c"},
      {SetScreenShare{"v", "u", true}, "Start presenting", "chat.call:v", "v"},
      {SetScreenShare{"v", "u", false}, "Stop presenting", "chat.call:v", "v"},
      {SetCallTicket{"v", "u", "t"}, "Update call connection", "chat.call:v", "v"},
      {AddReaction{"c", "m", "e", "u"}, "Add reaction", "chat.message:m", "Message"},
      {SetAgentWork{"c", "m", {}, std::nullopt}, "Update agent work", "chat.message:m", "Message"},
      {CreateCategory{"w", "k", "n"}, "Create category", "chat.category:k", "k"},
  };
  for (const auto& c : cases) {
    const auto d = describe_action(c.action);
    EXPECT_EQ(d.label, c.label);
    EXPECT_EQ(d.target_address, c.address);
    EXPECT_EQ(d.target_label, c.target_label);
    EXPECT_EQ(d.provider_name, "Chat");
    // Only the length and ending of the provider id are pinned down here, not its full value.
    EXPECT_EQ(d.provider_id.size(), 13u);
    EXPECT_TRUE(d.provider_id.ends_with("Chat"));
  }
}

TEST(Dispatch, RunsThroughTheHostOrWarns) {
  testing::DocFixture f;
  testing::add_small_workspace(f);
  ruvo_actions::ActionRegistry registry;
  register_chat_actions(registry);
  crdt::Document* open = &f.doc;
  ruvo_actions::ActionHost host(registry, [&] { return open; });

  dispatch_chat_action(host, {"composer"}, testing::message("c_t", "m_1"));
  EXPECT_EQ(list_messages(f.doc, "c_t").size(), 1u);
  ASSERT_EQ(host.reports().size(), 1u);
  EXPECT_EQ(host.reports()[0].description.label, "Send message");
  // Each report records the document heads before and after, and sending a message moves them.
  EXPECT_NE(host.reports()[0].heads_before, host.reports()[0].heads_after);

  // The framework's own road: an encoded payload decoded by the registered decoder.
  EXPECT_FALSE(host.run_encoded({"menu"}, encode_action(testing::message("c_t", "m_2")), {}));
  EXPECT_EQ(list_messages(f.doc, "c_t").size(), 2u);
  const auto bad = host.run_encoded({"menu"}, {"chat.action", R"({"PinMessage":{}})"}, {});
  ASSERT_TRUE(bad);
  // The decoder's message names the first required field it found missing.
  EXPECT_EQ(bad->message, "missing field `channel`");

  open = nullptr;
  ::testing::internal::CaptureStderr();
  // Without an open document, dispatch_chat_action does not fail the call; the failure only shows
  // up as a line on stderr.
  dispatch_chat_action(host, {"composer"}, testing::message("c_t", "m_3"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("action dispatch failed"), std::string::npos);
}

struct FakeWindow : OperationTarget {
  std::vector<WorkspaceView> ws = {{"ws_a", "A", "A", 0, 0}};
  std::vector<CategoryView> cats = {{"cat_a", "ws_a", "Cat", 0, false}};
  std::vector<ChannelView> chans = {{"c_a", "ws_a", "cat_a", "a", "", 0, 0, false, false}};
  std::vector<PersonView> ppl = {{"u_a", "Ann", "AN", 0, false, PresenceStatus::online}};
  bool accept_import = true;
  std::vector<std::string> done;

  const std::vector<WorkspaceView>& workspaces() const override { return ws; }
  const std::vector<CategoryView>& categories() const override { return cats; }
  const std::vector<ChannelView>& channels() const override { return chans; }
  const std::vector<PersonView>& people() const override { return ppl; }
  // Only message m_1 in channel c_a exists.
  bool channel_has_message(std::string_view c, std::string_view m) const override { return c == "c_a" && m == "m_1"; }
  bool start_attachment_import(std::string_view c, std::string_view p) override {
    done.push_back("import " + std::string(c) + " " + std::string(p));
    return accept_import;
  }
  void open_workspace(const OpenWorkspace& o) override { done.push_back("workspace " + o.workspace); }
  void open_channel(const OpenChannel& o) override { done.push_back("channel " + o.channel); }
  void open_category(const OpenCategory& o) override { done.push_back("category " + o.category); }
  void reveal_message(const RevealMessage& o) override { done.push_back("message " + o.message); }
  void open_person(const OpenPerson& o) override { done.push_back("person " + o.user); }
  bool invite_people() override {
    done.push_back("invite");
    return can_invite;
  }
  bool can_invite = true;
};

TEST(Dispatch, OperationChecksInOrder) {
  // Short names for the kinds and outcomes, so each row of the table fits on one line.
  const auto View = OperationKind::View, Effect = OperationKind::Effect, Other = OperationKind::Other;
  const auto ok = OperationOutcome::handled();
  const auto no = OperationOutcome::not_handled();
  auto err = [](std::string t) { return OperationOutcome::failed(std::move(t)); };
  const struct {
    OperationKind kind;
    std::string type_key;
    ChatOperation op;
    OperationOutcome expected;
  } cases[] = {
      {View, "chat.action", OpenWorkspace{"ws_a"}, no},
      {View, "chat.operation", ImportAttachment{"c_gone", ""}, err("attachment import requires an Effect operation")},
      {Effect, "chat.operation", ImportAttachment{"c_gone", ""}, err("attachment path is empty")},
      {Effect, "chat.operation", ImportAttachment{"c_gone", "/x"}, err("conversation no longer exists")},
      {Effect, "chat.operation", ImportAttachment{"c_a", "/x"}, ok},
      {Effect, "chat.operation", OpenWorkspace{"ws_a"}, err("Chat navigation requires a View operation")},
      {Other, "chat.operation", OpenWorkspace{"ws_a"}, no},
      {View, "chat.operation", OpenWorkspace{"ws_gone"}, err("workspace no longer exists")},
      {View, "chat.operation", OpenWorkspace{"ws_a"}, ok},
      {View, "chat.operation", OpenChannel{"ws_other", "c_a"}, err("conversation no longer exists")},
      {View, "chat.operation", OpenChannel{"ws_a", "c_a"}, ok},
      {View, "chat.operation", OpenCategory{"ws_other", "cat_a"}, err("category no longer exists")},
      {View, "chat.operation", OpenCategory{"ws_a", "cat_a"}, ok},
      {View, "chat.operation", RevealMessage{"ws_a", "c_b", "m_1", std::nullopt}, err("conversation no longer exists")},
      {View, "chat.operation", RevealMessage{"ws_a", "c_a", "m_2", std::nullopt}, err("message no longer exists")},
      {View, "chat.operation", RevealMessage{"ws_a", "c_a", "m_1", "m_0"}, ok},
      {View, "chat.operation", OpenPerson{"u_b"}, err("person no longer exists")},
      {View, "chat.operation", OpenPerson{"u_a"}, ok},
      {View, "chat.operation", InvitePeople{"ws_a"}, err("inviting people requires an Effect operation")},
      {Effect, "chat.operation", InvitePeople{"ws_gone"}, err("workspace no longer exists")},
      {Effect, "chat.operation", InvitePeople{"ws_a"}, ok},
  };
  FakeWindow w;
  for (const auto& c : cases) {
    // Every operation goes through its JSON form, as it would from outside the window.
    const auto json = encode_operation(c.op).json;
    EXPECT_EQ(handle_chat_operation(c.kind, c.type_key, json, w), c.expected) << json;
  }
  // Only the seven accepted operations reach the window, in table order, so every failing check
  // runs before the window is called.
  EXPECT_EQ(w.done, (std::vector<std::string>{"import c_a /x", "workspace ws_a", "channel c_a", "category cat_a",
                                              "message m_1", "person u_a", "invite"}));
  // The window is still asked, but its refusal becomes a failure.
  w.accept_import = false;
  EXPECT_EQ(handle_chat_operation(Effect, "chat.operation", encode_operation(ImportAttachment{"c_a", "/y"}).json, w),
            err("attachment import was not accepted"));
  // Malformed JSON fails with the decoder's message for the missing field.
  EXPECT_EQ(handle_chat_operation(View, "chat.operation", R"({"OpenPerson":{}})", w), err("missing field `user`"));
  w.can_invite = false;
  EXPECT_EQ(handle_chat_operation(Effect, "chat.operation", encode_operation(InvitePeople{"ws_a"}).json, w),
            err("no invite could be made"));
}

}  // namespace
}  // namespace chat
