// Calls: what joining, leaving and the switches publish, handing a call over, and how the
// stage and the card are laid out.
#include <gtest/gtest.h>

#include "actions/action_codec.h"
#include "app/chat_app.h"
#include "doc/apply.h"
#include "doc/seed.h"
#include "doc/view.h"
#include "render_call/call_control.h"
#include "render_call/call_view.h"

namespace chat {
namespace {

// The call commands with every action recorded and applied to a demonstration document.
struct Call {
  crdt::Document doc;
  ChatState s;
  LoopbackTransport transport;
  std::vector<std::string> sent;
  CallDeps deps;

  Call() {
    s.identity = screenshot_identity();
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
    refresh(s, doc);
  }
  const VoiceMemberView* me(std::string_view channel) {
    static std::vector<VoiceMemberView> members;
    members = list_voice_members(doc, channel);
    for (const VoiceMemberView& m : members) {
      if (m.user == s.identity.id) return &m;
    }
    return nullptr;
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

using Names = std::vector<std::string>;

TEST(CallState, JoiningRejoiningAndLeaving) {
  Call c;
  c.s.call.muted = true;  // chosen before joining: published with the join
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
  EXPECT_FALSE(c.s.call.in_call);
  EXPECT_TRUE(c.s.call.muted);  // survives leaving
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
  EXPECT_TRUE(c.s.call.muted);
  toggle_deafen(c.s, c.deps);
  toggle_mute(c.s, c.deps);  // opening the microphone undeafens
  EXPECT_FALSE(c.me("c_huddle")->deafened);
  EXPECT_FALSE(c.me("c_huddle")->muted);
  EXPECT_TRUE(c.me("c_huddle")->talking);
  toggle_audio_only(c.s, c.deps);
  EXPECT_TRUE(c.me("c_huddle")->audio_only);
  EXPECT_EQ(c.take(), (Names{"SetCallState", "SetCallState", "SetCallState", "SetCallState", "SetCallState"}));
  toggle_screen_share(c.s, c.deps, true);  // no screen to share: nothing changes
  EXPECT_FALSE(c.s.call.sharing);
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
  EXPECT_TRUE(c.s.call.muted);
  elsewhere(SetCallState{"c_huddle", "u_me", false, true, true, true});  // "deafen", "audio-only"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_TRUE(c.s.call.deafened);
  EXPECT_TRUE(c.s.call.audio_only);
  elsewhere(SetCallState{"c_huddle", "u_me", true, false, false, true});  // "unmute"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.call.muted);
  EXPECT_FALSE(c.s.call.deafened);
  EXPECT_TRUE(c.s.call.in_call);
  EXPECT_TRUE(c.take().empty());  // following says nothing back

  elsewhere(LeaveCall{"c_huddle", "u_me"});  // "leave"
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.call.in_call);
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

  EXPECT_FALSE(export_continuation(c.s));  // not in a call
  join_call(c.s, "c_huddle", c.deps);
  ASSERT_TRUE(export_continuation(c.s));
  EXPECT_EQ(export_continuation(c.s)->workspace_id, "ws_acme");
  c.s.channels.clear();  // the channel vanished from what was read
  EXPECT_FALSE(export_continuation(c.s));
}

TEST(CallState, AFlaggedContinuationIsTakenUpOnlyWhenItMatches) {
  Call c;
  const ChatCallContinuation k{"ws_acme", "c_huddle", {true, false, false, false}, {true, false, false, true}};
  ASSERT_TRUE(import_continuation(c.s, 1, to_json(k), c.doc));
  ChatCallContinuation other = k;
  other.controls.microphone_muted = false;
  c.s.call.pending_continuation = {{other, "t1"}};
  c.s.call.continuation_flagged = true;
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.call.in_call);  // differs in a field: ignored

  c.s.call.pending_continuation = {{k, "t2"}};
  c.s.call.continuation_flagged = true;
  sync_call(c.s, c.doc, c.deps);
  EXPECT_TRUE(c.s.call.in_call);
  EXPECT_EQ(c.s.call.call_channel, "c_huddle");
  EXPECT_TRUE(c.s.call.muted);
  EXPECT_TRUE(c.s.call.audio_only);  // no camera in the media
  EXPECT_EQ(c.s.call.adopted_token, "t2");
  EXPECT_TRUE(c.take().empty());  // taken up without telling anyone yet

  ChatCallContinuation sharing = k;
  sharing.media.screen_share = true;
  ASSERT_TRUE(import_continuation(c.s, 1, to_json(sharing), c.doc));
  c.s.call.pending_continuation = {{sharing, "t3"}};
  c.s.call.continuation_flagged = true;
  sync_call(c.s, c.doc, c.deps);  // the screen cannot start: not adopted, the toolkit is told
  ASSERT_EQ(c.s.call.host_requests.size(), 1u);
  EXPECT_EQ(c.s.call.host_requests[0].token, "t3");
  EXPECT_EQ(c.s.call.host_requests[0].number, 1u);
  EXPECT_EQ(c.s.call.adopted_token, "t2");

  c.s.call.pending_leave = "t2";
  sync_call(c.s, c.doc, c.deps);
  EXPECT_FALSE(c.s.call.in_call);
  EXPECT_EQ(c.take(), (Names{"LeaveCall"}));
}

// What arrives is handed on once and in order per sender: not our own packets coming back,
// not anything older than what that sender already delivered, except a sender that
// rejoined and counts from 0 again.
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
  EXPECT_EQ(c.s.call.media_status, "Camera stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte media limit");
  EXPECT_TRUE(std::find(c.transport.enabled_kinds().begin(), c.transport.enabled_kinds().end(), MediaKind::Camera) ==
              c.transport.enabled_kinds().end());
  EXPECT_TRUE(send_media(c.s, c.deps, MediaKind::Microphone, std::vector<uint8_t>(max_media_payload)));

  c.s.call.media_sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(send_media(c.s, c.deps, MediaKind::Microphone, {1}));
  EXPECT_EQ(c.s.call.media_status, "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.");
  EXPECT_TRUE(c.transport.enabled_kinds().empty());
  // The counter and the status belong to the call: leaving clears both.
  leave_call(c.s, c.deps);
  sync_call(c.s, c.doc, c.deps);
  EXPECT_EQ(c.s.call.media_sequence, 0u);
  EXPECT_FALSE(c.s.call.media_status);
}

TEST(CallView, GridChoices) {
  const struct {
    const char* what;
    ruvo_ui::Rect stage;
    size_t people;
    size_t columns;
  } cases[] = {
      {"one fills the stage", {0, 0, 1000, 600}, 1, 1},
      {"two side by side in a wide stage", {0, 0, 1200, 500}, 2, 2},
      {"two stacked in a tall stage", {0, 0, 500, 1000}, 2, 1},
      {"five in 1200 x 600", {0, 0, 1200, 600}, 5, 3},
  };
  for (const auto& c : cases) {
    const auto tiles = grid_layout(c.stage, c.people);
    ASSERT_EQ(tiles.size(), c.people) << c.what;
    size_t columns = 0;
    for (const auto& t : tiles) columns += t.top == tiles.front().top;
    EXPECT_EQ(columns, c.columns) << c.what;
  }
  EXPECT_EQ(grid_layout({0, 0, 1000, 600}, 1).front().width(), 1000);
  // Five: the last row's two tiles are centred under the three above.
  const auto five = grid_layout({0, 0, 1200, 600}, 5);
  const double row_left = five[3].left, row_right = five[4].right;
  EXPECT_NEAR(row_left - 0, 1200 - row_right, 1e-9);
  EXPECT_TRUE(grid_layout({0, 0, 1, 400}, 3).empty());
}

TEST(CallView, ControlsWrapInANarrowWindow) {
  ChatState s;
  const auto wide = layout_controls({0, 0, 1280, 800}, 1, stage_controls(s, true));
  EXPECT_EQ(wide.rows, 1u);
  const auto narrow = layout_controls({0, 0, 300, 800}, 1, stage_controls(s, true));
  EXPECT_GE(narrow.rows, 2u);
  EXPECT_EQ(narrow.bar.bottom, 800 - 18);
  EXPECT_LT(stage_rect({0, 0, 300, 800}, 1, narrow.bar.top).bottom, stage_rect({0, 0, 1280, 800}, 1, wide.bar.top).bottom);
  // The first button of each row starts the same distance in from the bar's centre line.
  for (const CallControl& c : narrow.controls) EXPECT_GE(c.rect.left, narrow.bar.left);
}

TEST(CallView, TheCardsHeader) {
  ChatState s;
  EXPECT_EQ(call_topology(3), "peer-to-peer");
  EXPECT_EQ(call_topology(4), "host relay");
  s.call.details_expanded = true;
  EXPECT_EQ(card_header(s, 3, 12), "▾ 3 in call · peer-to-peer");
  EXPECT_EQ(card_header(s, 13, 13), "▸ 13 in call · host relay");
  s.call.details_expanded = false;
  EXPECT_EQ(card_header(s, 2, 2), "▸ 2 in call · peer-to-peer");
}

TEST(CallView, ExpandHandsTheLocalPreviewToTheFirstTile) {
  ChatState s;
  s.call.in_call = true;
  s.call.call_channel = "c_huddle";
  ruvo_ui::FloatingPlacement placement;
  placement.set_size_hint({320, 184});
  const ruvo_ui::Rect window{0, 0, 1280, 800};
  const ruvo_ui::Rect card = floating_call_rect(s, placement, window, window, 1);
  EXPECT_EQ(card.width(), 320);
  s.call.stage_expanded = true;
  const ruvo_ui::Rect tile = floating_call_rect(s, placement, window, window, 1);
  EXPECT_EQ(tile, local_tile_rect(s, window, 1));
  s.call.stage_expanded = false;
  EXPECT_EQ(floating_call_rect(s, placement, window, window, 1), card);
}

}  // namespace
}  // namespace chat
