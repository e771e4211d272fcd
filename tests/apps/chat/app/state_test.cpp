// The window's state rules: what sync selects and repairs, what operations do, how the
// panes open, and the colour helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "actions/action_codec.h"
#include "app/chat_app.h"
#include "app/colors.h"
#include "app/reading.h"
#include "app/shell_draw.h"
#include "doc/records.h"
#include "doc/seed.h"
#include "doc/view.h"
#include "ruvo_ui/contrast.h"

namespace chat {
namespace {

using Clock = FlapState::Clock;
using ruvo_ui::Color;

// A window over a document, with a real action host.
struct Window {
  crdt::Document doc;
  ruvo_actions::ActionRegistry registry;
  // The host finds its document through a lambda capturing `this`, so every action it runs writes
  // to this window's `doc`; the lambda is called later, after `doc` exists.
  ruvo_actions::ActionHost host{registry, [this] { return &doc; }};
  // Declared last so the `&host` passed in the constructor points at a member that is already
  // built.
  ChatApp app;

  // Tests pass true to get a fresh home workspace on the first sync and false to get the
  // demonstration channels; actions are registered after the app is built but before any dispatch.
  explicit Window(bool live, LocalIdentity me = screenshot_identity()) : app(std::move(me), &host, live) {
    register_chat_actions(registry);
  }
  // Encodes the operation to JSON and hands its bytes to the app under "chat.operation", as an
  // outside caller would; the kind defaults to View because navigation is refused under Effect.
  ruvo_ui::OperationOutcome op(const ChatOperation& o, ruvo_ui::OperationKind kind = ruvo_ui::OperationKind::View) {
    const auto json = encode_operation(o).json;
    // The span views `json` in place, so it is valid only for the duration of this call.
    return app.handle_operation(kind, "chat.operation", std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()),
                                &doc);
  }
  const ChatState& s() const { return app.state(); }
};

TEST(State, FreshLiveDocumentSelectsHome) {
  // Colour index 3 comes from the identity, not from the seeded document.
  Window w(true, LocalIdentity{"u_1234", "Jane", "JA", 3});
  w.app.sync(&w.doc);
  EXPECT_EQ(w.s().nav.current_workspace, "ws_home");
  EXPECT_EQ(w.s().nav.context_workspace, "ws_home");
  EXPECT_EQ(w.s().nav.current_channel, "c_general");
  EXPECT_FALSE(w.s().nav.thread_parent);
  const auto people = list_people(w.doc);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].color_idx, 3);  // the seed wrote 0; the person record follows the identity
  ASSERT_EQ(w.s().people.size(), 1u);
}

TEST(State, DemoDefaultsAndMarkRead) {
  Window w(false);
  w.app.sync(&w.doc);
  EXPECT_EQ(w.s().nav.current_channel, "c_crit");
  EXPECT_EQ(w.s().nav.thread_parent, "m_concept");
  EXPECT_EQ(w.s().messages.size(), 11u);
  // Opening the channel on sync stored the read count for the local user.
  EXPECT_EQ(read_count(w.doc, "c_crit", "u_me"), 8);  // top-level messages only
  // c_crit reads 0 unread because it is the channel the sync opened, while c_general keeps its one
  // unread.
  EXPECT_EQ(w.s().channel("c_general")->unread, 1u);
  EXPECT_EQ(w.s().channel("c_crit")->unread, 0u);
  EXPECT_EQ(w.s().voice_members.at("c_huddle").size(), 3u);
  EXPECT_EQ(w.s().people.size(), 6u);

  // Nothing more while the count is already stored, for a reply alone, or while not following.
  const size_t changes = w.doc.change_count();
  // A second sync with nothing new must leave the change count as it was, so marking read is not
  // written again.
  w.app.sync(&w.doc);
  EXPECT_EQ(w.doc.change_count(), changes);
  // A reply (parent m_open) does not change the top-level count, so the next sync writes nothing.
  w.app.dispatch(SendMessage{"c_crit", "m_reply", "u_aria", 1, "re", "m_open", std::nullopt, {}, std::nullopt}, "test");
  const size_t after_reply = w.doc.change_count();
  w.app.sync(&w.doc);
  EXPECT_EQ(w.doc.change_count(), after_reply);
  // While not following the latest, a new top-level message is not counted as read: the count
  // stays at 8.
  w.app.state_mut().nav.follow_latest = false;
  w.app.dispatch(SendMessage{"c_crit", "m_new", "u_aria", 1, "new", std::nullopt, std::nullopt, {}, std::nullopt}, "test");
  w.app.sync(&w.doc);
  EXPECT_EQ(read_count(w.doc, "c_crit", "u_me"), 8);
  // Following again, the next sync records the message sent meanwhile, 8 → 9.
  w.app.state_mut().nav.follow_latest = true;
  w.app.sync(&w.doc);
  EXPECT_EQ(read_count(w.doc, "c_crit", "u_me"), 9);
}

TEST(State, SelectionRepair) {
  Window w(false);
  w.app.sync(&w.doc);
  // Deleting the open thread's parent makes the next sync drop both the thread and its focus.
  w.app.dispatch(DeleteMessage{"c_crit", "m_concept"}, "test");
  w.app.sync(&w.doc);
  EXPECT_FALSE(w.s().nav.thread_parent);
  EXPECT_FALSE(w.s().nav.thread_focus);

  // An unknown workspace falls back to ws_acme, and the channel to that workspace's first channel,
  // c_general.
  w.app.state_mut().nav.current_workspace = "ws_gone";
  w.app.sync(&w.doc);
  EXPECT_EQ(w.s().nav.current_workspace, "ws_acme");
  EXPECT_EQ(w.s().nav.current_channel, "c_general");

  // An archived first channel is passed over.
  w.app.dispatch(ArchiveChannel{"c_general", true}, "test");
  w.app.state_mut().nav.current_channel = "c_kernel";  // belongs to another workspace
  // With c_general archived and c_kernel outside the current workspace, the sync picks the next
  // open channel, c_crit.
  w.app.sync(&w.doc);
  EXPECT_EQ(w.s().nav.current_channel, "c_crit");
}

TEST(State, Operations) {
  using K = ruvo_ui::OperationKind;
  Window w(false);
  w.app.sync(&w.doc);

  // A category holding only voice channels leaves no text channel selected until the next sync
  // repairs it.
  EXPECT_EQ(w.op(OpenCategory{"ws_acme", "cat_acme_voice"}), ruvo_ui::OperationOutcome::handled());
  EXPECT_EQ(w.s().nav.current_channel, "");  // only voice channels there
  w.app.sync(&w.doc);
  EXPECT_EQ(w.s().nav.current_channel, "c_general");

  // Fails because c_crit is not in ws_ruvo; the reason string is returned to the caller.
  EXPECT_EQ(w.op(OpenChannel{"ws_ruvo", "c_crit"}), ruvo_ui::OperationOutcome::failed("conversation no longer exists"));
  // Navigation is accepted only as a View operation.
  EXPECT_EQ(w.op(OpenWorkspace{"ws_jam"}, K::Effect),
            ruvo_ui::OperationOutcome::failed("Chat navigation requires a View operation"));
  // The first import is accepted even though the path does not exist; a second one while it is
  // pending is refused.
  EXPECT_EQ(w.op(ImportAttachment{"c_crit", "/nonexistent/x.png"}, K::Effect), ruvo_ui::OperationOutcome::handled());
  EXPECT_EQ(w.op(ImportAttachment{"c_crit", "/nonexistent/y.png"}, K::Effect),
            ruvo_ui::OperationOutcome::failed("attachment import was not accepted"));  // one at a time

  // The right pane is forced closed so the reveal below can be seen to reopen it.
  w.app.state_mut().right.override_choice = FlapState::closed;
  // A reveal opens the channel and the thread, marks m_me1 as revealed and pending, stops
  // following the latest so the list does not jump away, and sets the right pane open.
  EXPECT_EQ(w.op(RevealMessage{"ws_acme", "c_crit", "m_me1", "m_concept"}), ruvo_ui::OperationOutcome::handled());
  EXPECT_EQ(w.s().nav.current_channel, "c_crit");
  EXPECT_EQ(w.s().nav.thread_parent, "m_concept");
  EXPECT_EQ(w.s().nav.revealed_message, "m_me1");
  EXPECT_TRUE(w.s().nav.reveal_pending && w.s().nav.thread_focus && !w.s().nav.follow_latest);
  EXPECT_EQ(w.s().right.override_choice, FlapState::open);
  // An id not in the channel fails the whole reveal.
  EXPECT_EQ(w.op(RevealMessage{"ws_acme", "c_crit", "m_nope", std::nullopt}),
            ruvo_ui::OperationOutcome::failed("message no longer exists"));

  // Someone who only reacted in another workspace's channel: that channel opens.
  w.app.dispatch(SendMessage{"c_ideas", "m_jam", "u_aria", 1, "jam", std::nullopt, std::nullopt, {}, std::nullopt}, "t");
  w.app.dispatch(AddReaction{"c_ideas", "m_jam", "🎸", "u_solo"}, "t");
  w.app.dispatch(CreateChannel{"ws_jam", "cat_jam_main", "c_x", "x", ChannelKind::Text}, "t");
  {
    // The person record is written directly, and this block ends `tx` before the sync below reads
    // the document.
    auto tx = w.doc.transaction();
    put_person(tx, "u_solo", "Solo", "SO", 4, PresenceStatus::online);
  }
  w.app.sync(&w.doc);
  // Opening a person moves to the workspace and channel where they appear, selects them and closes
  // any thread.
  EXPECT_EQ(w.op(OpenPerson{"u_solo"}), ruvo_ui::OperationOutcome::handled());
  EXPECT_EQ(w.s().nav.current_workspace, "ws_jam");
  EXPECT_EQ(w.s().nav.current_channel, "c_ideas");
  EXPECT_EQ(w.s().nav.selected_person, "u_solo");
  EXPECT_FALSE(w.s().nav.thread_parent);

  // Changing workspace clears the selected person and resumes following; the channel itself,
  // c_kernel, is chosen by the next sync.
  EXPECT_EQ(w.op(OpenWorkspace{"ws_ruvo"}), ruvo_ui::OperationOutcome::handled());
  EXPECT_FALSE(w.s().nav.selected_person);
  EXPECT_TRUE(w.s().nav.follow_latest);
  w.app.sync(&w.doc);
  EXPECT_EQ(w.s().nav.current_channel, "c_kernel");
}

// What a screen reader is told unasked: messages as they arrive in the open conversation
// (never those read on opening one), another conversation opened, a burst as a count.
TEST(Reading, MessagesArriving) {
  Window w(false);
  w.app.sync(&w.doc);
  EXPECT_TRUE(w.app.take_announcements().empty());  // the first look says nothing
  // Every message goes into c_crit with timestamp 1; only id, author, text, parent and mentions
  // vary.
  const auto send = [&](std::string id, std::string author, std::string text, std::optional<std::string> parent = {},
                        std::vector<Mention> mentions = {}) {
    w.app.dispatch(SendMessage{"c_crit", std::move(id), std::move(author), 1, std::move(text), std::move(parent),
                               std::nullopt, std::move(mentions), std::nullopt},
                   "test");
  };
  // The display name is taken from the state, so expectations do not hard-code it.
  const std::string aria = author_name(w.s(), "u_aria");
  // Each case pairs one action with exactly the announcements the following sync must produce.
  struct Case {
    std::function<void()> act;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {[&] { send("m_a", "u_aria", "Ship it"); }, {aria + ": Ship it"}},
      {[&] { send("m_b", "u_aria", "Agreed", "m_concept"); }, {aria + " replied in a thread: Agreed"}},
      {[&] { send("m_c", "u_aria", "@me look", std::nullopt, {{"u_me", 0, 3, false}}); }, {aria + " mentioned you: @me look"}},
      {[&] { send("m_d", "u_me", "On it"); }, {"Message sent."}},
      {[&] { send("m_e", "u_aria", "one"); send("m_f", "u_aria", "two"); }, {aria + ": one", aria + ": two"}},
      {[&] { for (int i = 0; i < 5; ++i) send("m_burst" + std::to_string(i), "u_aria", "x"); }, {"5 new messages."}},
      {[&] { w.app.dispatch(AddReaction{"c_crit", "m_a", "👍", "u_aria"}, "test"); }, {}},  // not a new message
      {[&] { send("m_far", "u_aria", "elsewhere"); w.op(OpenChannel{"ws_acme", "c_general"}); }, {"Opened #general."}},
  };
  // Cases run in order on one window; each take must return only that case's lines, so nothing may
  // carry over from the case before.
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].act();
    w.app.sync(&w.doc);
    EXPECT_EQ(w.app.take_announcements(), cases[i].said) << "case " << i;
  }
}

// The call's comings and goings, the switches, and a refused send.
TEST(Reading, CallAndRefusals) {
  Window w(false);
  w.app.sync(&w.doc);
  // A copy of the state, edited by hand; the Announcer compares each look with the previous one.
  ChatState s = w.s();
  Announcer heard;
  // A first look at any state says nothing.
  EXPECT_TRUE(heard.look(s).empty());
  s.call.in_call = true;
  s.call.call_channel = "c_huddle";
  // Kept so the members can be restored later to read as someone rejoining.
  const std::vector<VoiceMemberView> members = s.voice_members.at("c_huddle");
  ASSERT_GE(members.size(), 2u);
  EXPECT_EQ(heard.look(s), std::vector<std::string>{"Joined the call in 🔊 " + s.channel("c_huddle")->name + "."});
  // The first member is removed; together with muting, one look yields both lines, the departure
  // first.
  const std::string leaver = author_name(s, s.voice_members.at("c_huddle").front().user);
  s.voice_members.at("c_huddle").erase(s.voice_members.at("c_huddle").begin());
  s.call.muted = true;
  EXPECT_EQ(heard.look(s), (std::vector<std::string>{leaver + " left the call.", "Microphone off."}));
  s.voice_members.at("c_huddle") = members;
  s.call.deafened = true;
  EXPECT_EQ(heard.look(s), (std::vector<std::string>{leaver + " joined the call.", "Sound off."}));
  // An unchanged state repeats nothing.
  EXPECT_TRUE(heard.look(s).empty());  // said once
  // A composer notice and leaving the call arrive in one look, the call first.
  s.editors.composer_notice = ChatState::ComposerNotice{"c_crit", false, "You can't post here.", true};
  s.call.in_call = false;
  EXPECT_EQ(heard.look(s), (std::vector<std::string>{"Left the call.", "You can't post here."}));
  EXPECT_TRUE(heard.look(s).empty());
}

// A message read whole: what hangs on it comes after its text, each as a sentence.
TEST(Reading, MessageAsWords) {
  Window w(false);
  w.app.sync(&w.doc);
  MessageView m;
  m.author = "u_aria";
  // One hour after the reference day start; the head is built with the same day and time helpers
  // the reading uses.
  m.ts = day_reference + 3600;
  m.text = "Plan attached";
  const std::string head = author_name(w.s(), "u_aria") + ", " + day_label(day_reference, m.ts) + " " + time_of_day(m.ts);
  EXPECT_EQ(message_reading(w.s(), m, 0), head + ": Plan attached");
  m.attachment = Image{"plan.png", "b", 10, 10};
  m.edited = true;
  m.reactions = {{"👍", {"u_me", "u_aria"}}, {"🎉", {"u_me"}}};
  m.pinned = true;
  // Order after the text: attachment, edited, reactions with counts in their given order, replies,
  // pinned, each closed as a sentence.
  EXPECT_EQ(message_reading(w.s(), m, 3),
            head + ": Plan attached. Picture: plan.png. Edited. Reactions: 👍 2, 🎉 1. 3 replies. Pinned");
  m.text = "Done!";
  m.reactions.clear();
  m.edited = m.pinned = false;
  m.attachment = File{"notes.txt", "b", 10};
  // One reply is read in the singular.
  EXPECT_EQ(message_reading(w.s(), m, 1), head + ": Done! File: notes.txt. 1 reply");
  m.text.clear();
  // With no text the head is followed directly by the first attachment sentence.
  EXPECT_EQ(message_reading(w.s(), m, 0), head + ". File: notes.txt");
}

TEST(Flaps, BreakpointsEasingAndToggles) {
  const auto t0 = Clock::now();
  // update's first argument is true here for a narrow window, per the comment below.
  FlapState left = FlapState::make(true, t0);
  EXPECT_FALSE(left.update(true, t0));  // first sight of a narrow window: closed at once
  EXPECT_EQ(left.value, 0);
  left.toggle(true);
  EXPECT_EQ(left.override_choice, FlapState::open);
  EXPECT_TRUE(left.update(true, t0 + std::chrono::milliseconds(16)));
  // One 16 ms step at rate 14: 1 − e^(−0.224) ≈ 0.2007.
  EXPECT_NEAR(left.value, 1 - std::exp(-14 * 0.016), 1e-9);
  EXPECT_TRUE(left.update(false, t0 + std::chrono::milliseconds(32)));  // crossing drops the choice
  EXPECT_EQ(left.override_choice, FlapState::automatic);
  auto t = t0 + std::chrono::milliseconds(32);
  // Stops once update reports nothing more to animate, capped at 100 steps.
  for (int i = 0; i < 100 && left.update(false, t); ++i) t += std::chrono::milliseconds(500);  // steps of at most 0.1 s
  EXPECT_EQ(left.value, 1);
  EXPECT_EQ(left.eased(), 1);
  left.value = 0.5;
  // Matches 1 − (1 − 0.5)³ = 0.875 at this value.
  EXPECT_DOUBLE_EQ(left.eased(), 0.875);

  FlapState right = FlapState::make(false, t0);
  EXPECT_FALSE(right.effective_open(false));
  right.toggle(false);
  // The toggle sets an explicit choice, which wins over the width argument.
  EXPECT_TRUE(right.effective_open(true));  // an explicit choice holds at any width
}

TEST(Colors, MixContrastAndCutting) {
  // Half of 0 to 255 is 127.5, which comes out as 128 per channel.
  EXPECT_EQ(mix(Color::hex(0x000000), Color::hex(0xffffff), 0.5), Color::rgba8(128, 128, 128));
  // A factor above 1 gives the second colour unchanged.
  EXPECT_EQ(mix(Color::hex(0x102030), Color::hex(0xffffff), 7), Color::hex(0xffffff));
  const Color bg = Color::hex(0xffffff);
  const Color readable = Color::hex(0x1a4fa0);
  // A colour already at the ratio is returned as it is.
  EXPECT_EQ(ensure_contrast(readable, bg, Color::hex(0), 4.5), readable);
  const Color pale = Color::hex(0xffe680);
  const Color fixed = ensure_contrast(pale, bg, Color::hex(0), 4.5);
  EXPECT_GE(ruvo_ui::a11y::contrast_ratio(fixed, bg), 4.5);
  EXPECT_LT(fixed.r + fixed.g + fixed.b, pale.r + pale.g + pale.b);  // darkened, toward black first
  // The first step that reaches the ratio, not a later one.
  int steps = 0;
  while (mix(pale, Color::hex(0), steps / 24.0) != fixed) ++steps;
  EXPECT_LT(ruvo_ui::a11y::contrast_ratio(mix(pale, Color::hex(0), (steps - 1) / 24.0), bg), 4.5);
  // Mixing toward a given colour instead of black also reaches the requested ratio of 3.
  EXPECT_GE(ruvo_ui::a11y::contrast_ratio(mix_toward_contrast(pale, Color::hex(0x6a1b9a), bg, 3), bg), 3);

  // Counts UTF-8 code points by skipping continuation bytes (top bits 10), at 10 units each.
  const MeasureText per_char = [](std::string_view s) {
    double n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n * 10;
  };
  // Seven letters at 10 each fit 70 exactly.
  EXPECT_EQ(cut_to_width("general", 70, per_char), "general");
  // At 69, five letters plus the ellipsis (60) fit and six plus it (70) do not.
  EXPECT_EQ(cut_to_width("general", 69, per_char), "gener\u2026");
  // Below one character's width only the ellipsis remains; at 0 nothing does.
  EXPECT_EQ(cut_to_width("general", 5, per_char), "\u2026");
  EXPECT_EQ(cut_to_width("general", 0, per_char), "");
  // The two-byte é counts as one character, so h, é and the ellipsis make 30.
  EXPECT_EQ(cut_to_width("h\u00e9llo", 30, per_char), "h\u00e9\u2026");
}

}  // namespace
}  // namespace chat
