// Two windows in one call, each with its own network endpoint on 127.0.0.1: what one sends
// reaches the other through the real transport, once, in order, and only from the person
// whose ticket proved the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "media/peer_transport.h"
#include "window_fixture.h"

namespace chat {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PeerTransport> loopback_peer() {
  auto t = PeerTransport::create(p2p::EndpointOptions{.host = "127.0.0.1"});
  EXPECT_TRUE(t.ok()) << t.error();
  return std::move(*t);
}

struct TwoWindows {
  Window a;  // "u_me"
  ChatApp b{LocalIdentity{"u_aria", "Aria", "AR", 1}, &a.host, false};
  PeerTransport* a_net;
  PeerTransport* b_net;
  std::vector<MediaPacket> heard_by_a, heard_by_b;

  TwoWindows() {
    auto ta = loopback_peer();
    auto tb = loopback_peer();
    a_net = ta.get();
    b_net = tb.get();
    a.app.use_transport(std::move(ta));
    b.use_transport(std::move(tb));
    a.app.on_media = [this](const MediaPacket& p) { heard_by_a.push_back(p); };
    b.on_media = [this](const MediaPacket& p) { heard_by_b.push_back(p); };
    b.sync(&a.doc);
  }
  void join_both(std::string_view channel) {
    a.render();
    a.click("chat.voice-channel:" + std::string(channel));
    // b is drawn once, so that its controls are there to press.
    ruvo_ui::OffscreenRenderer renderer(1280, 800);
    ASSERT_TRUE(renderer.render_resilient(b, a.theme, a.text, ruvo_ui::PermissionContext::permissive(), ruvo_ui::PresenceCtx{}).ok());
    ruvo_ui::EventCtx ctx{&a.doc, a.text, a.theme, a.size, ruvo_ui::Clock::now()};
    ASSERT_TRUE(b.perform_semantic_action("chat.voice-channel:" + std::string(channel), ctx));
  }
  // Frames of both windows until `done`, within a generous bound: the network is real.
  bool frames_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      a.app.sync(&a.doc);
      b.sync(&a.doc);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

std::vector<uint64_t> sequences(const std::vector<MediaPacket>& ps) {
  std::vector<uint64_t> out;
  for (const MediaPacket& p : ps) out.push_back(p.sequence);
  return out;
}

TEST(PeerCall, TwoWindowsInACallReceiveEachOthersMediaOverTheNetwork) {
  TwoWindows w;
  w.join_both("c_huddle");
  ASSERT_TRUE(w.a.s().call.in_call);
  ASSERT_TRUE(w.b.state().call.in_call);
  // Both published networked tickets, which the other reads from the call's records.
  EXPECT_NE(w.a_net->local_ticket(), "sim://local");

  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.a.app.send_media(MediaKind::Microphone, {uint8_t(i), 1, 2}));
    ASSERT_TRUE(w.b.send_media(MediaKind::Camera, {uint8_t(i), 9}));
  }
  // Packets sent before a connection is up wait in its queue; packets sent before anyone
  // was connected went nowhere. Keep sending until both have heard a few: how many were
  // queued when a connection came up depends on the timing.
  ASSERT_TRUE(w.frames_until([&] {
    w.a.app.send_media(MediaKind::Microphone, {7});
    w.b.send_media(MediaKind::Camera, {8});
    return w.heard_by_a.size() >= 3 && w.heard_by_b.size() >= 3;
  }));
  for (const MediaPacket& p : w.heard_by_b) {
    EXPECT_EQ(p.sender, "u_me");
    EXPECT_EQ(p.kind, MediaKind::Microphone);
  }
  for (const MediaPacket& p : w.heard_by_a) EXPECT_EQ(p.sender, "u_aria");
  const auto seq = sequences(w.heard_by_b);
  EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
  EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end()), seq.end());  // each once
}

// A packet whose sender is not the person whose ticket proved the key never arrives,
// however well-formed it is.
TEST(PeerCall, APacketClaimingAnotherSenderIsDropped) {
  TwoWindows w;
  w.join_both("c_huddle");
  ASSERT_TRUE(w.frames_until([&] {
    w.a.app.send_media(MediaKind::Microphone, {1});
    return !w.heard_by_b.empty();
  }));
  // Sent on a's connection to b, but claiming to be someone else in the call; then a marked
  // packet behind it on the same stream, so that once the mark is heard the claim was read.
  w.a_net->send(MediaPacket{"u_zori", {1, 2, 3}, std::chrono::milliseconds(0), 999999, MediaKind::Microphone});
  w.a.app.send_media(MediaKind::Microphone, {0xee});
  ASSERT_TRUE(w.frames_until([&] {
    return std::any_of(w.heard_by_b.begin(), w.heard_by_b.end(),
                       [](const MediaPacket& p) { return p.payload == std::vector<uint8_t>{0xee}; });
  }));
  for (const MediaPacket& p : w.heard_by_b) EXPECT_EQ(p.sender, "u_me");
}

// Someone who publishes another person's ticket as their own takes nobody's packets: a key
// that two people claim counts for neither, until only its owner claims it.
TEST(PeerCall, AKeyTwoPeopleClaimCountsForNeither) {
  auto a = loopback_peer();
  auto b = loopback_peer();
  const std::string a_ticket = *a->local_ticket();
  const std::string b_ticket = *b->local_ticket();
  a->set_call_peers({{"u_b", b_ticket}});
  b->set_call_peers({{"u_a", a_ticket}, {"u_x", a_ticket}});
  auto exchange = [&](int frames) {
    std::vector<MediaPacket> heard;
    for (int i = 0; i < frames; ++i) {
      a->connect(b_ticket);
      a->send(MediaPacket{"u_a", {1}, std::chrono::milliseconds(0), 1, MediaKind::Microphone});
      for (auto& p : b->drain()) heard.push_back(std::move(p));
      std::this_thread::sleep_for(2ms);
    }
    return heard;
  };
  EXPECT_TRUE(exchange(100).empty());
  b->set_call_peers({{"u_a", a_ticket}});
  // a's refused attempt backs off for a second before it dials again.
  std::vector<MediaPacket> heard;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (heard.empty() && std::chrono::steady_clock::now() < until) heard = exchange(10);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().sender, "u_a");
}

// Leaving closes what was open to the one who left: nothing more reaches a call you left.
TEST(PeerCall, LeavingStopsTheMediaBothWays) {
  TwoWindows w;
  w.join_both("c_huddle");
  ASSERT_TRUE(w.frames_until([&] {
    w.a.app.send_media(MediaKind::Microphone, {1});
    w.b.send_media(MediaKind::Microphone, {1});
    return !w.heard_by_a.empty() && !w.heard_by_b.empty();
  }));
  ASSERT_TRUE(w.a.semantic("chat.call-leave"));
  ASSERT_FALSE(w.a.s().call.in_call);
  // Neither endpoint keeps a connection once both have seen the leave: a admits and dials
  // nobody, and b no longer finds a in the call.
  ASSERT_TRUE(w.frames_until([&] {
    return w.a_net->endpoint().stats().connections == 0 && w.b_net->endpoint().stats().connections == 0;
  }));
  const size_t heard = w.heard_by_a.size();
  for (int i = 0; i < 20; ++i) {
    w.b.send_media(MediaKind::Microphone, {2});
    w.a.app.sync(&w.a.doc);
    w.b.sync(&w.a.doc);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(w.heard_by_a.size(), heard);
}

}  // namespace
}  // namespace chat
