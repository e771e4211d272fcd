// The window in a workspace shared between devices: joining with an invite in place of the
// workspace it had, keeping in step in the background, and the presence dots.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "app/launch_description.h"
#include "app/window_fixture.h"
#include "control/socket.h"
#include "doc/apply.h"
#include "doc/data_dir.h"
#include "doc/seed.h"
#include "ruvo_ui/app.h"
#include "scratch_dir.h"
#include "share/joining.h"

namespace chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bo's window over a workspace file of his own, as the program starts it.
struct BoWindow {
  ruvo_ui::App app{"io.ruvo.chat"};
  std::unique_ptr<ChatApp> window;
  fs::path dir;

  explicit BoWindow(fs::path data_dir) : dir(std::move(data_dir)) {
    fs::create_directories(dir);
    app.set_session(open_document_file(dir / document_file_name));
    register_chat_actions(app.action_registry_mut());
    window = std::make_unique<ChatApp>(LocalIdentity{"u_bo", "Bo", "BO", 4}, &app.action_host(), false);
    window->share_through(app, {});
    window->sync(app.doc());
  }
  // What the toolkit does between frames: a tick, and a frame when it says something changed.
  void turn() {
    if (window->tick(app.doc(), ruvo_ui::Clock::now())) window->sync(app.doc());
  }
};

// Turns both sides until `done`, within a generous bound: the network is real.
bool until(const std::function<void()>& turn, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    turn();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool has_message(const std::vector<MessageView>& messages, std::string_view id) {
  return std::any_of(messages.begin(), messages.end(), [&](const MessageView& m) { return m.id == id; });
}

std::optional<PresenceStatus> status_of(const ChatState& s, std::string_view person) {
  for (const PersonView& p : s.people) {
    if (p.id == person) return p.status;
  }
  return std::nullopt;
}

TEST(SharedWindow, AWindowJoinsWithAnInviteAndKeepsInStepWithoutInput) {
  ScratchDir scratch;
  // Ada serves the workspace, as the tool's serve does.
  crdt::Document ada_doc;
  {
    auto tx = ada_doc.transaction();
    seed_demo(tx);
  }
  auto ada = SharedWorkspace::open(ada_doc, scratch.path() / "ada", "u_aria", {});
  ASSERT_TRUE(ada) << ada.error();
  const auto invite = (*ada)->invite(1h);
  ASSERT_TRUE(invite) << invite.error();

  BoWindow bo(scratch.path() / "bo");
  {
    auto tx = bo.app.doc()->transaction();
    apply_chat_action(SendMessage{"c_crit", "m_bo_alone", "u_bo", 1, "written before joining"}, tx);
  }
  bo.app.session()->flush();
  // Pasted as people paste: with spaces and a line end around it.
  ASSERT_TRUE(bo.window->join_with_invite("  " + replica::serialize_invite(*invite) + "\n"));
  bo.window->sync(bo.app.doc());

  // Bo's own workspace is set aside whole, and the join waits in the data directory.
  std::optional<fs::path> aside;
  for (const auto& e : fs::directory_iterator(bo.dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("workspace-before-join-") && name.ends_with(".automerge")) aside = e.path();
  }
  ASSERT_TRUE(aside);
  EXPECT_TRUE(fs::exists(bo.dir / pending_join_file_name));
  {
    auto kept = ruvo_ui::persist::open_migrating({"io.ruvo.chat"}, {}, *aside);
    EXPECT_TRUE(has_message(list_messages(kept->doc(), "c_crit"), "m_bo_alone"));
  }
  EXPECT_TRUE(bo.window->state().joining);
  EXPECT_EQ(bo.app.doc()->change_count(), 0u) << "nothing is seeded into a workspace being joined";

  const auto both = [&] {
    (*ada)->pump();
    bo.turn();
  };
  ASSERT_TRUE(until(both, [&] { return !bo.window->state().joining; }));
  EXPECT_FALSE(fs::exists(bo.dir / pending_join_file_name));
  EXPECT_FALSE(has_message(list_messages(*bo.app.doc(), "c_crit"), "m_bo_alone")) << "never merged";

  // Ada writes and joins a call; bo's window shows both with nobody touching it.
  {
    auto tx = ada_doc.transaction();
    apply_chat_action(SendMessage{"c_crit", "m_from_ada", "u_aria", 2, "hello bo"}, tx);
    apply_chat_action(JoinCall{"c_huddle", "u_aria"}, tx);
  }
  const auto in_huddle = [&] {
    const auto it = bo.window->state().voice_members.find("c_huddle");
    return it != bo.window->state().voice_members.end() &&
           std::any_of(it->second.begin(), it->second.end(), [](const VoiceMemberView& m) { return m.user == "u_aria"; });
  };
  ASSERT_TRUE(until(both, [&] { return has_message(bo.window->state().messages, "m_from_ada") && in_huddle(); }));
  EXPECT_EQ(status_of(bo.window->state(), "u_aria"), PresenceStatus::online);

  // Bo writes in the window; it is signed as his device, so ada takes it.
  ASSERT_TRUE(bo.window->dispatch(SendMessage{"c_crit", "m_from_bo", "u_bo", 3, "hello ada"}, "test"));
  ASSERT_TRUE(until(both, [&] { return has_message(list_messages(ada_doc, "c_crit"), "m_from_bo"); }));

  // Ada's device goes away without leaving the call: her dot goes out, and her place in the
  // call is no longer shown.
  ada->reset();
  ASSERT_TRUE(until([&] { bo.turn(); }, [&] { return status_of(bo.window->state(), "u_aria") == PresenceStatus::offline; }));
  EXPECT_FALSE(in_huddle());
}

// A join the inviter never completes can be given up: the workspace set aside for it comes
// back whole, and nothing of the join is left.
TEST(SharedWindow, AJoinThatNeverCompletesCanBeGivenUp) {
  ScratchDir scratch;
  crdt::Document ada_doc;
  std::optional<replica::Invite> invite;
  {
    auto ada = SharedWorkspace::open(ada_doc, scratch.path() / "ada", "u_aria", {});
    ASSERT_TRUE(ada) << ada.error();
    invite = *(*ada)->invite(1h);
  }  // ada goes away before letting anyone in
  BoWindow bo(scratch.path() / "bo");
  {
    auto tx = bo.app.doc()->transaction();
    apply_chat_action(SendMessage{"c_general", "m_mine", "u_bo", 1, "my own"}, tx);
  }
  bo.app.session()->flush();
  ASSERT_TRUE(bo.window->join_with_invite(replica::serialize_invite(*invite)));
  bo.window->sync(bo.app.doc());
  ASSERT_TRUE(bo.window->state().joining);

  bo.window->cancel_joining();
  bo.window->sync(bo.app.doc());
  EXPECT_FALSE(bo.window->state().joining);
  EXPECT_FALSE(bo.window->shared());
  EXPECT_FALSE(bo.window->state().reach) << "nobody else to be connected to";
  EXPECT_TRUE(has_message(list_messages(*bo.app.doc(), "c_general"), "m_mine")) << "its own workspace is back";
  EXPECT_EQ(bo.window->take_notice(), "You did not join. Your own workspace is back.");
  EXPECT_FALSE(fs::exists(bo.dir / pending_join_file_name));
  for (const auto& e : fs::directory_iterator(bo.dir)) {
    EXPECT_EQ(e.path().filename().string().find("before-join"), std::string::npos) << e.path();
  }
}

TEST(SharedWindow, AnInviteThatDoesNotReadChangesNothing) {
  ScratchDir scratch;
  BoWindow bo(scratch.path() / "bo");
  const crdt::Document* before = bo.app.doc();
  const size_t changes = before->change_count();
  for (const std::string text : {"", "hello", "{\"inviter\":{},\"secret\":\"00\"}",
                                 "{\"inviter\":{\"id\":\"zz\",\"addrs\":[]},\"secret\":\"\"}"}) {
    EXPECT_FALSE(bo.window->join_with_invite(text)) << text;
    EXPECT_TRUE(bo.window->state().popups.join.error) << text;
    EXPECT_EQ(bo.app.doc(), before);
    EXPECT_EQ(bo.app.doc()->change_count(), changes);
  }
  EXPECT_FALSE(fs::exists(bo.dir / pending_join_file_name));
  for (const auto& e : fs::directory_iterator(bo.dir)) {
    EXPECT_EQ(e.path().filename().string().find("before-join"), std::string::npos) << "nothing set aside";
  }
}

// "Invite people" shares a workspace that was not shared yet, and the invite it shows names
// this device's endpoint.
TEST(SharedWindow, InvitingSharesTheWorkspaceAndShowsTheInvite) {
  ScratchDir scratch;
  BoWindow bo(scratch.path() / "bo");
  ASSERT_FALSE(bo.window->shared());
  // The workspace's resource action, as the palette runs it.
  ASSERT_FALSE(bo.window->state().workspaces.empty());
  const auto workspace = bo.window->resource_for_address("chat.workspace:" + bo.window->state().workspaces[0].id);
  ASSERT_TRUE(workspace && workspace->action("invite"));
  const auto built = workspace->action("invite")->build({});
  const auto& op = std::get<ruvo_actions::EncodedAction>(built);
  EXPECT_EQ(bo.window->handle_operation(ruvo_ui::OperationKind::Effect, op.type_key,
                                        std::span(reinterpret_cast<const uint8_t*>(op.json.data()), op.json.size()),
                                        bo.app.doc()),
            ruvo_actions::OperationOutcome::handled());
  ASSERT_TRUE(bo.window->shared());
  EXPECT_TRUE(SharedWorkspace::is_shared(*bo.app.doc()));
  ASSERT_TRUE(bo.window->state().popups.invite);
  const auto invite = replica::parse_invite(bo.window->state().popups.invite->code);
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->inviter.id, bo.window->shared()->ticket().id);
  EXPECT_GT(bo.window->tick_interval().count(), 0) << "a shared workspace keeps in step in the background";
}

// A message that mentions the local person, arriving from another device, becomes a
// notification that opens it; a message that does not, a reaction to one already told of,
// and what the person writes do not; a burst is a few and a count.
TEST(SharedWindow, MentionsFromOthersBecomeNotificationsThatOpenTheMessage) {
  ScratchDir scratch;
  BoWindow bo(scratch.path() / "bo");
  bo.window->invite_people();
  ASSERT_TRUE(bo.window->state().popups.invite);
  const auto invite = replica::parse_invite(bo.window->state().popups.invite->code);
  ASSERT_TRUE(invite) << invite.error();
  crdt::Document ada_doc;
  auto ada = SharedWorkspace::join(ada_doc, scratch.path() / "ada", "u_aria", *invite, {});
  ASSERT_TRUE(ada) << ada.error();
  std::vector<ruvo_ui::Notification> told;
  const auto both = [&] {
    (*ada)->pump();
    bo.turn();
    for (auto& n : bo.window->take_notifications()) told.push_back(std::move(n));
  };
  ASSERT_TRUE(until(both, [&] { return (*ada)->joined() && ada_doc.change_count() > 0; }));
  const auto arrived = [&](std::string_view id) { return has_message(list_messages(*bo.app.doc(), "c_general"), id); };

  const Mention at_bo{"u_bo", 0, 3};
  {
    auto tx = ada_doc.transaction();
    apply_chat_action(SendMessage{"c_general", "m_plain", "u_aria", 10, "nobody in particular"}, tx);
    apply_chat_action(SendMessage{"c_general", "m_ping", "u_aria", 11, "@Bo look <here>", {}, {}, {at_bo}}, tx);
  }
  ASSERT_TRUE(until(both, [&] { return arrived("m_plain") && arrived("m_ping"); }));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "Zavi Rere mentioned you in #general");
  EXPECT_EQ(told[0].body, "@Bo look <here>");
  EXPECT_EQ(told[0].target, "chat.message:m_ping");

  {
    auto tx = ada_doc.transaction();
    apply_chat_action(AddReaction{"c_general", "m_ping", "👍", "u_aria"}, tx);
  }
  ASSERT_TRUE(until(both, [&] {
    const auto m = list_messages(*bo.app.doc(), "c_general");
    return std::any_of(m.begin(), m.end(),
                       [](const MessageView& v) { return v.id == "m_ping" && !v.reactions.empty(); });
  }));
  bo.window->dispatch(SendMessage{"c_general", "m_self", "u_bo", 12, "@Bo note to self", {}, {}, {at_bo}}, "test");
  for (int i = 0; i < 20; ++i) both();
  EXPECT_EQ(told.size(), 1u);

  {
    auto tx = ada_doc.transaction();
    for (int i = 0; i < 5; ++i) {
      apply_chat_action(
          SendMessage{"c_general", "m_burst" + std::to_string(i), "u_aria", 20 + i, "@Bo again", {}, {}, {at_bo}}, tx);
    }
  }
  ASSERT_TRUE(until(both, [&] { return arrived("m_burst4"); }));
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[1].target, "chat.message:m_burst0");
  EXPECT_EQ(told[3].title, "3 more mentions of you");

  bo.window->open_notification(told[0].target);
  EXPECT_EQ(bo.window->state().nav.current_channel, "c_general");
  EXPECT_EQ(bo.window->state().nav.revealed_message, "m_ping");
  bo.window->open_notification("chat.message:m_gone");
  EXPECT_EQ(bo.window->take_notice(), "That message is no longer there.");
}

// A channel nobody has written in, in a workspace not shared yet, offers to share it or to
// join someone else's instead, as a new person first sees it.
TEST(SharedWindow, AnEmptyChannelOffersToInviteOrToJoin) {
  Window w;
  ASSERT_TRUE(w.render());
  EXPECT_FALSE(w.has("chat.open-join")) << "not under a conversation that has begun";
  w.app.dispatch(CreateChannel{"ws_acme", "", "c_new", "new", ChannelKind::Text}, "test");
  w.app.state_mut().nav.current_channel = "c_new";
  w.app.sync(&w.doc);
  ASSERT_TRUE(w.render());
  ASSERT_TRUE(w.has("chat.invite-people"));
  w.click("chat.open-join");
  EXPECT_TRUE(w.app.state().popups.join.open);
  w.app.close_join_dialog();
  ASSERT_TRUE(w.render());
  w.click("chat.invite-people");
  EXPECT_EQ(w.app.take_notice(), "This workspace is not saved, so it cannot be shared.") << "a window over no file";
}

// While the window holds the workspace, the document tool's calls reach it: an action is
// taken as the window takes its own, an invite shares the workspace from this window.
TEST(SharedWindow, TheToolReachesTheOpenWindow) {
  ScratchDir scratch;
  fs::create_directory(scratch.path() / "run");
  fs::permissions(scratch.path() / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (scratch.path() / "run").c_str(), 1);
  BoWindow bo(scratch.path() / "bo");
  std::atomic<bool> woken = false;
  bo.window->set_waker([&] { woken = true; });
  const fs::path file = bo.dir / document_file_name;
  const auto call = [&](std::vector<std::string> args) {
    auto reply = std::async(std::launch::async, [&, args] { return control::call(file, args); });
    EXPECT_TRUE(until([&] { bo.turn(); }, [&] { return reply.wait_for(0s) == std::future_status::ready; }));
    auto r = reply.get();
    EXPECT_TRUE(r && *r) << (r ? "nobody answered" : r.error());
    return r && *r ? **r : control::Reply{-1, "", ""};
  };

  const auto posted = call({"apply", R"({"SendMessage":{"channel":"c_general","id":"m_tool","author":"u_bo","ts":1,)"
                                     R"("text":"from the command line"}})"});
  EXPECT_EQ(posted.status, 0) << posted.err;
  EXPECT_TRUE(woken) << "a call wakes the window";
  EXPECT_TRUE(has_message(list_messages(*bo.app.doc(), "c_general"), "m_tool"));
  EXPECT_NE(call({"view", "messages", "c_general"}).out.find("from the command line"), std::string::npos);

  ASSERT_FALSE(bo.window->shared());
  const auto invite = call({"invite"});
  ASSERT_EQ(invite.status, 0) << invite.err;
  ASSERT_TRUE(bo.window->shared());
  const auto parsed = replica::parse_invite(invite.out.substr(0, invite.out.size() - 1));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->inviter.id, bo.window->shared()->ticket().id);
}

}  // namespace
}  // namespace chat
