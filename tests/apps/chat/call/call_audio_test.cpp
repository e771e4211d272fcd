// The media clock of a call with real pipelines and injected devices: a test tone for the
// microphone, a sink that plays nothing for the speaker. Two engines talk through a pair of
// in-memory transports, so what one captures the other plays.

#include "call/call_audio.h"

#include <gtest/gtest.h>

#include "actions/action_codec.h"
#include "call/call_control.h"
#include "doc/apply.h"
#include "doc/identity.h"
#include "doc/seed.h"
#include "media/shared_transport.h"
#include "wire.h"

#include <gst/gst.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace chat {
namespace {

using namespace std::chrono_literals;

CallAudio::Options devices(std::string source) {
  CallAudio::Options o;
  o.devices.source = std::move(source);
  o.devices.sink = "fakesink sync=true";
  return o;
}

const std::string tone = "audiotestsrc is-live=true wave=sine freq=440 volume=0.5";
const std::string quiet = "audiotestsrc is-live=true wave=silence";

CallAudio::Wanted in_call(std::string self, std::string other, bool capture, bool play) {
  CallAudio::Wanted w;
  w.in_call = true;
  w.capture = capture;
  w.play = play;
  w.self.id = std::move(self);
  w.people = {std::move(other)};
  return w;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CallAudio, WhatOneCapturesTheOtherPlaysAndSeesTalking) {
  Wire wire;
  CallAudio ada(wire.a, devices(tone)), bo(wire.b, devices(quiet));
  ada.want(in_call("u_ada", "u_bo", true, true));
  bo.want(in_call("u_bo", "u_ada", true, true));
  ASSERT_TRUE(eventually([&] { return bo.stats().periods_played >= 50; }));
  // Each sees who talks from what it hears: Bo hears Ada; Ada hears her own microphone.
  const auto heard = bo.report().talking;
  EXPECT_EQ(heard, std::vector<std::string>{"u_ada"});
  EXPECT_EQ(ada.report().talking, std::vector<std::string>{"u_ada"});
  // Nothing is lost on this wire: at most a frame made up while the first ones settle in.
  EXPECT_LE(bo.stats().frames_concealed, 1u);
  EXPECT_FALSE(bo.report().status);
}

TEST(CallAudio, MutingClosesTheMicrophoneOnTheNextTickAndUnmutingOpensANewOne) {
  Wire wire;
  CallAudio ada(wire.a, devices(tone));
  ada.want(in_call("u_ada", "u_bo", true, true));
  ASSERT_TRUE(eventually([&] { return ada.stats().frames_sent >= 5; }));
  ada.want(in_call("u_ada", "u_bo", false, true));
  // One tick is 20 ms; allow for a loaded machine, not for a frame.
  ASSERT_TRUE(eventually([&] { return !ada.stats().microphone_open; }, 200ms));
  const uint64_t sent = ada.stats().frames_sent;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ada.stats().frames_sent, sent);
  EXPECT_TRUE(ada.stats().speaker_open);  // muting is not leaving
  const std::vector<MediaPacket> before = wire.b.drain();
  ASSERT_FALSE(before.empty());
  ada.want(in_call("u_ada", "u_bo", true, true));
  ASSERT_TRUE(eventually([&] { return ada.stats().frames_sent > sent; }));
  EXPECT_EQ(ada.stats().microphone_opened, 2u);
  // The frames numbered after the pause count the time it lasted, so that nobody takes
  // them for frames come late.
  const std::vector<MediaPacket> after = wire.b.drain();
  ASSERT_FALSE(after.empty());
  EXPECT_GE(after.front().sequence, before.back().sequence + 300 / 20);
}

// A microphone that hears nobody goes quiet on the wire after a moment, and the other side
// makes nothing up for the pause.
TEST(CallAudio, AMicrophoneThatHearsNobodySendsNextToNothing) {
  Wire wire;
  CallAudio ada(wire.a, devices(tone)), bo(wire.b, devices(quiet));
  ada.want(in_call("u_ada", "u_bo", true, true));
  bo.want(in_call("u_bo", "u_ada", true, true));
  ASSERT_TRUE(eventually([&] { return ada.stats().frames_sent >= 75 && bo.stats().microphone_open; }));
  EXPECT_GE(bo.stats().frames_sent, 1u);
  EXPECT_LE(bo.stats().frames_sent, 11u) << "ten frames before the pause, and the one that says so";
  EXPECT_EQ(ada.stats().frames_concealed, 0u);
}

// A microphone's frame is sent as it is captured, not at a tick of the media clock: with
// the clock all but stopped once the call is under way, the frames still go out.
TEST(CallAudio, TheMicrophoneSendsAsItCapturesNotAtTheTicks) {
  Wire wire;
  CallAudio::Options o = devices(tone);
  o.tick = 10s;
  CallAudio ada(wire.a, std::move(o));
  ada.want(in_call("u_ada", "u_bo", true, true));  // the first step opens the devices at once
  ASSERT_TRUE(eventually([&] { return ada.stats().frames_sent >= 25; }, 3s)) << ada.stats().frames_sent;
  const std::vector<MediaPacket> sent = wire.b.drain();
  ASSERT_GE(sent.size(), 25u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sender, "u_ada");
    EXPECT_EQ(sent[i].sequence, sent.front().sequence + i);
  }
}

// Deafened, the speaker stays open and plays nobody, yet the rings still show who talks.
TEST(CallAudio, DeafenedTheSpeakerStaysOpenAndPlaysNobody) {
  Wire wire;
  CallAudio ada(wire.a, devices(tone)), bo(wire.b, devices(quiet));
  ada.want(in_call("u_ada", "u_bo", true, true));
  bo.want(in_call("u_bo", "u_ada", false, false));
  ASSERT_TRUE(eventually([&] { return bo.stats().frames_decoded >= 25 && bo.stats().speaker_open; }));
  EXPECT_EQ(bo.stats().periods_played, 0u);
  EXPECT_EQ(bo.report().talking, std::vector<std::string>{"u_ada"});
  bo.want(in_call("u_bo", "u_ada", false, true));
  ASSERT_TRUE(eventually([&] { return bo.stats().periods_played >= 10; }));
  EXPECT_EQ(bo.stats().speaker_opened, 1u);
}

TEST(CallAudio, ADeviceThatFailsAfterStartingIsReportedAndTriedAgain) {
  Wire wire;
  // Starts, then fails on its bus a moment later: the buffers it makes have no format.
  CallAudio ada(wire.a, devices("fakesrc is-live=true"));
  ada.want(in_call("u_ada", "u_bo", true, true));
  ASSERT_TRUE(eventually([&] { return ada.report().status.has_value(); }));
  EXPECT_EQ(ada.report().status->rfind("Microphone unavailable: ", 0), 0u) << *ada.report().status;
  // Tried again after a second, not every tick.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ada.stats().microphone_opened, 1u);
  ASSERT_TRUE(eventually([&] { return ada.stats().microphone_opened >= 2; }, 3s));
  // Leaving clears it all.
  ada.want({});
  ASSERT_TRUE(eventually([&] { return !ada.report().status && !ada.stats().speaker_open; }));
}

// A speaker that fails and comes back has the microphone reopened beside it, for the
// canceller; the microphone's frames, captured right up to the reopening, are numbered on
// forward across it.
TEST(CallAudio, AMicrophoneReopenedBesideANewSpeakerNumbersOnForward) {
  Wire wire;
  CallAudio::Options o = devices(tone);
  int speakers = 0;  // the media thread's
  o.opened = [&](std::string_view device, MediaPipeline& p) {
    if (device != "Speaker") return;
    if (speakers++ > 0) {
      // Slow to open, as a speaker on a sound server may be: the microphone captures on
      // meanwhile, after the media thread's step began.
      std::this_thread::sleep_for(60ms);
      return;
    }
    GstElement* e = p.element("speaker");
    GError* unplugged = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "unplugged");
    gst_element_post_message(e, gst_message_new_error(GST_OBJECT(e), unplugged, nullptr));
    g_error_free(unplugged);
  };
  CallAudio ada(wire.a, std::move(o));
  ada.want(in_call("u_ada", "u_bo", true, true));
  std::vector<MediaPacket> sent;
  size_t reopened_at = 0;
  ASSERT_TRUE(eventually([&] {
    for (MediaPacket& p : wire.b.drain()) sent.push_back(std::move(p));
    if (!reopened_at && ada.stats().microphone_opened >= 2) reopened_at = sent.size();
    return reopened_at && sent.size() >= reopened_at + 25;
  }));
  EXPECT_GE(ada.stats().speaker_opened, 2u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GT(sent[i].sequence, sent[i - 1].sequence) << "frame " << i;
    EXPECT_LE(sent[i].sequence - sent[i - 1].sequence, 5u) << "frame " << i << ": a pause that never was";
  }
}

TEST(CallAudio, OtherMediaIsHandedOnInOrderAndWhatNobodyTakesIsBounded) {
  Wire wire;
  CallAudio bo(wire.b, devices(quiet));
  bo.want(in_call("u_bo", "u_ada", false, true));
  // More than may wait, and nobody takes any until all have passed through.
  for (uint64_t i = 0; i < 300; ++i) {
    const MediaPacket p{"u_ada", {1}, {}, i, MediaKind::Camera};
    ASSERT_TRUE(eventually([&] { return wire.a.send(p); }));
  }
  ASSERT_TRUE(eventually([&] { return wire.empty(); }));
  std::this_thread::sleep_for(50ms);
  const std::vector<MediaPacket> got = bo.take_other_media();
  ASSERT_EQ(got.size(), 256u);  // the oldest went
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, 44 + i);
}

// The call as the window runs it: its switches reach the audio within a tick, and what the
// audio reports (who talks, a device that failed) reaches the call's state and goes when
// the call does.
TEST(CallAudio, TheCallsSwitchesReachItsAudioAndItsNewsReachTheCall) {
  crdt::Document doc;
  {
    auto tx = doc.transaction();
    seed_demo(tx);
  }
  SharedTransport transport(std::make_unique<LoopbackTransport>());
  CallAudio audio(transport, devices("fakesrc is-live=true"));  // a microphone that fails
  CallState s;
  CallDeps d;
  d.self.id = screenshot_identity().id;
  d.dispatch = [&](const ChatAction& a) {
    auto tx = doc.transaction();
    apply_chat_action(a, tx);
  };
  d.transport = &transport;
  d.audio = &audio;
  auto frames_until = [&](const std::function<bool()>& done) {
    return eventually([&] {
      sync_call(s, doc, d);
      return done();
    });
  };

  join_call(s, "c_huddle", d);
  ASSERT_TRUE(frames_until([&] { return s.media_status.has_value(); }));
  EXPECT_EQ(s.media_status->rfind("Microphone unavailable: ", 0), 0u);
  // Muted, the microphone is closed, so its failure no longer stands.
  toggle_mute(s, d);
  ASSERT_TRUE(frames_until([&] { return !s.media_status && !audio.stats().microphone_open; }));
  EXPECT_TRUE(audio.stats().speaker_open);
  // Without the permission the microphone stays closed, muted or not.
  toggle_mute(s, d);
  d.may_capture = false;
  sync_call(s, doc, d);
  std::this_thread::sleep_for(1500ms);  // past the retry of the failed microphone
  sync_call(s, doc, d);
  EXPECT_EQ(audio.stats().microphone_opened, 1u);
  EXPECT_FALSE(s.media_status);

  ASSERT_TRUE(s.heard_talking);
  leave_call(s, d);
  sync_call(s, doc, d);
  EXPECT_FALSE(s.heard_talking);
  ASSERT_TRUE(eventually([&] { return !audio.stats().speaker_open; }));
}

}  // namespace
}  // namespace chat
