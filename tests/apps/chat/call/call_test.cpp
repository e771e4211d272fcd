// Calls: what joining, leaving and the switches publish, handing a call over, and the media
// going out and coming in.
#include <gtest/gtest.h>

#include <limits>

#include "actions/action_codec.h"
#include "call/call_control.h"
#include "doc/apply.h"
#include "doc/identity.h"
#include "doc/seed.h"
#include "doc/view.h"
#include "media/transport.h"

namespace chat {
namespace {

// The call commands with every action recorded and applied to a demonstration document.
struct Call {
  crdt::Document doc;
  CallState s;
  LoopbackTransport transport;
  std::vector<std::string> sent;
  CallDeps deps;

  Call() {
    deps.self.id = screenshot_identity().id;
    {
      auto tx = doc.transaction();
      seed_demo(tx);
    }
    deps.dispatch = [this](const ChatAction& a) {
      sent.push_back(std::string(variant_name(a)));
      auto tx = doc.transaction();
      apply_chat_action(a, tx);
    };
    deps.transport = &transport;
  }
  const VoiceMemberView* me(std::string_view channel) {
    static std::vector<VoiceMemberView> members;
    members = list_voice_members(doc, channel);
    for (const VoiceMemberView& m : members) {
      if (m.user == deps.self.id) return &m;
    }
    return nullptr;
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

using Names = std::vector<std::string>;

TEST(CallState, JoiningRejoiningAndLeaving) {
  Call c;
  c.s.muted = true;  // chosen before joining: published with the join
  join_call(c.s, "c_huddle", c.deps);
  EXPECT_EQ(c.take(), (Names{"JoinCall", "SetCallTicket", "SetCallState"}));
  ASSERT_TRUE(c.me("c_huddle"));
  EXPECT_TRUE(c.me("c_huddle")->muted);
  EXPECT_FALSE(c.me("c_huddle")->talking);
  EXPECT_EQ(c.me("c_huddle")->ticket, "sim://local");

  join_call(c.s, "c_huddle", c.deps);  // the same channel again: no leave
  EXPECT_EQ(c.take(), (Names{"JoinCall", "SetCallTicket", "SetCallState"}));

  join_call(c.s, "c_standup", c.deps);  // another channel: leave the old one first
  EXPECT_EQ(c.take(), (Names{"LeaveCall", "JoinCall", "SetCallTicket", "SetCallState"}));
  EXPECT_FALSE(c.me("c_huddle"));
  EXPECT_TRUE(c.me("c_standup"));

  leave_call(c.s, c.deps);
  EXPECT_EQ(c.take(), (Names{"LeaveCall"}));
  EXPECT_FALSE(c.me("c_standup"));
  EXPECT_FALSE(c.s.in_call);
  EXPECT_TRUE(c.s.muted);  // survives leaving
  leave_call(c.s, c.deps);
  EXPECT_TRUE(c.take().empty());
}

TEST(CallState, TheSwitchesAndTheirCoupling) {
  Call c;
  join_call(c.s, "c_huddle", c.deps);
  c.take();
  toggle_deafen(c.s, c.deps);
  EXPECT_TRUE(c.me("c_huddle")->deafened);
  EXPECT_TRUE(c.me("c_huddle")->muted);
  EXPECT_FALSE(c.me("c_huddle")->talking);
  toggle_deafen(c.s, c.deps);  // undeafening leaves the microphone closed
  EXPECT_TRUE(c.s.muted);
  toggle_deafen(c.s, c.deps);
  toggle_mute(c.s, c.deps);  // opening the microphone undeafens
  EXPECT_FALSE(c.me("c_huddle")->deafened);
  EXPECT_FALSE(c.me("c_huddle")->muted);
  EXPECT_TRUE(c.me("c_huddle")->talking);
  toggle_audio_only(c.s, c.deps);
  EXPECT_TRUE(c.me("c_huddle")->audio_only);
  EXPECT_EQ(c.take(), (Names{"SetCallState", "SetCallState", "SetCallState", "SetCallState", "SetCallState"}));
  toggle_screen_share(c.s, c.deps, true);  // no screen to share: nothing changes
  EXPECT_FALSE(c.s.sharing);
  EXPECT_TRUE(c.take().empty());
}

// What the call's resource does for an outside caller (or another window) lands in the
// document; the window follows it, so that it never sends for someone everyone sees muted
// or gone.
TEST(CallState, TheWindowFollowsChangesMadeElsewhere) {
  Call c;
  join_call(c.s, "c_huddle", c.deps);
  sync_call(c.s, c.doc, c.deps);
  c.take();
  auto elsewhere = [&](const ChatAction& a) {
    auto tx = c.doc.transaction();
    apply_chat_action(a, tx);
  };
  elsewhere(SetCallState{"c_huddle", "u_me", false, true, false, false});  // "mute"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_TRUE(c.s.muted);
  elsewhere(SetCallState{"c_huddle", "u_me", false, true, true, true});  // "deafen", "audio-only"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_TRUE(c.s.deafened);
  EXPECT_TRUE(c.s.audio_only);
  elsewhere(SetCallState{"c_huddle", "u_me", true, false, false, true});  // "unmute"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.muted);
  EXPECT_FALSE(c.s.deafened);
  EXPECT_TRUE(c.s.in_call);
  EXPECT_TRUE(c.take().empty());  // following says nothing back

  elsewhere(LeaveCall{"c_huddle", "u_me"});  // "leave"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.in_call);
  EXPECT_TRUE(c.transport.enabled_kinds().empty());  // the microphone no longer sends
  EXPECT_TRUE(c.take().empty());
}

TEST(CallState, ContinuationsAreCheckedBothWays) {
  const ChatCallContinuation good{"ws_acme", "c_huddle", {true, true, false, false}, {false, false, false, true}};
  const struct {
    const char* what;
    ChatCallContinuation k;
    bool ok;
  } cases[] = {
      {"sound", good, true},
      {"shared audio", {"ws_acme", "c_huddle", {true, true, false, true}, {}}, false},
      {"no microphone", {"ws_acme", "c_huddle", {false, true, false, false}, {}}, false},
      {"a space in an id", {"ws acme", "c_huddle", {true, false, false, false}, {}}, false},
      {"an empty id", {"ws_acme", "", {true, false, false, false}, {}}, false},
      {"a 257-byte id", {std::string(257, 'a'), "c_huddle", {true, false, false, false}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.k), c.ok) << c.what;
  EXPECT_EQ(to_json(good),
            R"({"workspace_id":"ws_acme","channel_id":"c_huddle","media":{"microphone":true,"camera":true,)"
            R"("screen_share":false,"share_audio":false},"controls":{"microphone_muted":false,"camera_muted":false,)"
            R"("screen_share_paused":false,"share_audio_muted":true}})");

  Call c;
  EXPECT_TRUE(import_continuation(c.s, 1, to_json(good), c.doc));
  EXPECT_FALSE(import_continuation(c.s, 2, to_json(good), c.doc));  // not JSON
  EXPECT_FALSE(import_continuation(c.s, 1, "{\"workspace_id\":", c.doc));
  ChatCallContinuation text_channel = good;
  text_channel.channel_id = "c_crit";
  EXPECT_FALSE(import_continuation(c.s, 1, to_json(text_channel), c.doc));

  EXPECT_FALSE(export_continuation(c.s, c.doc));  // not in a call
  join_call(c.s, "c_huddle", c.deps);
  ASSERT_TRUE(export_continuation(c.s, c.doc));
  EXPECT_EQ(export_continuation(c.s, c.doc)->workspace_id, "ws_acme");
  c.deps.dispatch(DeleteChannel{"c_huddle"});  // the channel is gone
  EXPECT_FALSE(export_continuation(c.s, c.doc));
}

TEST(CallState, AFlaggedContinuationIsTakenUpOnlyWhenItMatches) {
  Call c;
  const ChatCallContinuation k{"ws_acme", "c_huddle", {true, false, false, false}, {true, false, false, true}};
  ASSERT_TRUE(import_continuation(c.s, 1, to_json(k), c.doc));
  ChatCallContinuation other = k;
  other.controls.microphone_muted = false;
  c.s.pending_continuation = {{other, "t1"}};
  c.s.continuation_flagged = true;
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.in_call);  // differs in a field: ignored

  c.s.pending_continuation = {{k, "t2"}};
  c.s.continuation_flagged = true;
  sync_call(c.s, c.doc, c.deps);
  EXPECT_TRUE(c.s.in_call);
  EXPECT_EQ(c.s.call_channel, "c_huddle");
  EXPECT_TRUE(c.s.muted);
  EXPECT_TRUE(c.s.audio_only);  // no camera in the media
  EXPECT_EQ(c.s.adopted_token, "t2");
  EXPECT_TRUE(c.take().empty());  // taken up without telling anyone yet

  ChatCallContinuation sharing = k;
  sharing.media.screen_share = true;
  ASSERT_TRUE(import_continuation(c.s, 1, to_json(sharing), c.doc));
  c.s.pending_continuation = {{sharing, "t3"}};
  c.s.continuation_flagged = true;
  sync_call(c.s, c.doc, c.deps);  // the screen cannot start: not adopted, the toolkit is told
  ASSERT_EQ(c.s.host_requests.size(), 1u);
  EXPECT_EQ(c.s.host_requests[0].token, "t3");
  EXPECT_EQ(c.s.host_requests[0].number, 1u);
  EXPECT_EQ(c.s.adopted_token, "t2");

  c.s.pending_leave = "t2";
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.in_call);
  EXPECT_EQ(c.take(), (Names{"LeaveCall"}));
}

// What arrives is handed on once and in order per sender: not our own packets coming back,
// not anything older than what that sender already delivered, except a sender that
// rejoined and counts from 0 again.
// A screen source whose answer the test gives.
struct AskedScreen : ScreenSource {
  int asked = 0, stopped = 0;
  bool start() override { return ++asked, true; }
  void stop() override { ++stopped; }
  std::optional<std::string> capture() const override { return "videotestsrc"; }
};

TEST(CallState, PresentingStartsOnlyOnceTheDesktopAnswers) {
  Call c;
  AskedScreen screen;
  c.deps.screen = &screen;
  join_call(c.s, "c_huddle", c.deps);
  c.take();
  toggle_screen_share(c.s, c.deps, true);
  EXPECT_EQ(screen.asked, 1);
  EXPECT_FALSE(c.s.sharing) << "not while the person is still choosing";
  EXPECT_TRUE(c.take().empty());

  // Cancelled: nothing is said; refused: the reason is.
  screen_answered(c.s, c.deps, std::string());
  EXPECT_FALSE(c.s.sharing);
  EXPECT_FALSE(c.s.media_status);
  screen_answered(c.s, c.deps, std::string("Screen sharing unavailable: no screen was chosen"));
  EXPECT_EQ(c.s.media_status, "Screen sharing unavailable: no screen was chosen");
  EXPECT_TRUE(c.take().empty());

  screen_answered(c.s, c.deps, std::nullopt);
  EXPECT_TRUE(c.s.sharing);
  EXPECT_EQ(c.take(), (Names{"SetScreenShare"}));
  // Leaving the call ends the presentation with it.
  leave_call(c.s, c.deps);
  EXPECT_FALSE(c.s.sharing);
  EXPECT_EQ(screen.stopped, 1);
  // An answer that comes after the call was left starts nothing and lets the screen go.
  screen_answered(c.s, c.deps, std::nullopt);
  EXPECT_FALSE(c.s.sharing);
  EXPECT_EQ(screen.stopped, 2);
}

TEST(CallMedia, ReceivedPacketsDropEchoesAndStaleOnes) {
  Call c;
  std::vector<std::pair<std::string, uint64_t>> heard;
  c.deps.on_media = [&](const MediaPacket& p) { heard.emplace_back(p.sender, p.sequence); };
  join_call(c.s, "c_huddle", c.deps);
  auto packet = [](std::string sender, uint64_t seq) {
    return MediaPacket{std::move(sender), {1}, packet_timestamp(MediaKind::Microphone, seq), seq, MediaKind::Microphone};
  };
  for (uint64_t seq : {5, 7, 6, 7}) c.transport.send(packet("u_zori", seq));
  c.transport.send(packet("u_me", 9));     // our own, looped back
  c.transport.send(packet("u_diro", 3));   // senders are counted apart
  c.transport.send(packet("u_zori", 0));   // rejoined: history starts again
  c.transport.send(packet("u_zori", 1));
  sync_call(c.s, c.doc, c.deps);
  using Heard = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(heard, (Heard{{"u_zori", 5}, {"u_zori", 7}, {"u_diro", 3}, {"u_zori", 0}, {"u_zori", 1}}));

  // Leaving forgets every sender: after a rejoin, low numbers count again.
  heard.clear();
  leave_call(c.s, c.deps);
  sync_call(c.s, c.doc, c.deps);
  join_call(c.s, "c_huddle", c.deps);
  c.transport.send(packet("u_diro", 2));
  sync_call(c.s, c.doc, c.deps);
  EXPECT_EQ(heard, (Heard{{"u_diro", 2}}));
}

TEST(CallMedia, SendingNumbersPacketsAndStopsAtTheLimits) {
  Call c;
  join_call(c.s, "c_huddle", c.deps);
  ASSERT_TRUE(send_media(c.s, c.deps, MediaKind::Microphone, {1, 2}));
  ASSERT_TRUE(send_media(c.s, c.deps, MediaKind::Camera, {3}));
  const auto sent = c.transport.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].sequence, 0u);
  EXPECT_EQ(sent[1].sequence, 1u);
  EXPECT_EQ(sent[1].timestamp, std::chrono::milliseconds(33));
  EXPECT_EQ(sent[0].sender, "u_me");

  c.transport.enable_kind(MediaKind::Camera);
  EXPECT_FALSE(send_media(c.s, c.deps, MediaKind::Camera, std::vector<uint8_t>(max_media_payload + 1)));
  EXPECT_EQ(c.s.media_status, "Camera stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte media limit");
  EXPECT_TRUE(std::find(c.transport.enabled_kinds().begin(), c.transport.enabled_kinds().end(), MediaKind::Camera) ==
              c.transport.enabled_kinds().end());
  EXPECT_TRUE(send_media(c.s, c.deps, MediaKind::Microphone, std::vector<uint8_t>(max_media_payload)));

  c.s.media_sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(send_media(c.s, c.deps, MediaKind::Microphone, {1}));
  EXPECT_EQ(c.s.media_status, "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.");
  EXPECT_TRUE(c.transport.enabled_kinds().empty());
  // The counter and the status belong to the call: leaving clears both.
  leave_call(c.s, c.deps);
  sync_call(c.s, c.doc, c.deps);
  EXPECT_EQ(c.s.media_sequence, 0u);
  EXPECT_FALSE(c.s.media_status);
}

}  // namespace
}  // namespace chat
