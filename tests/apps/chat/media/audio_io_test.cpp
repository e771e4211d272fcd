// The speaker's stream as the sink and the echo canceller see it: frames stamped by when
// they are due, one exactly after another, however late or early each was pushed; and, on
// a real sound server, played back to back, with the canceller following how late their
// echo comes back.

#include "media/audio_io.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>

namespace chat {
namespace {

using namespace std::chrono_literals;

struct Played {
  uint64_t pts;
  bool discont;
};

std::vector<Played> played(AudioPlayback& speaker, size_t n) {
  std::vector<Played> out;
  auto* ear = GST_APP_SINK(speaker.pipeline().element("ear"));
  while (out.size() < n) {
    GstSample* sample = gst_app_sink_try_pull_sample(ear, 2 * GST_SECOND);
    if (!sample) break;
    GstBuffer* b = gst_sample_get_buffer(sample);
    out.push_back({GST_BUFFER_PTS(b), GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT)});
    gst_sample_unref(sample);
  }
  return out;
}

TEST(Speaker, FramesAreStampedByWhenTheyAreDueNotWhenTheyArePushed) {
  AudioDevices devices;
  devices.sink = "appsink name=ear sync=false";
  auto speaker = start_playback(devices);
  ASSERT_TRUE(speaker) << speaker.error();
  const VoiceFrame frame{};
  const auto t0 = std::chrono::steady_clock::now();
  play_frame(**speaker, frame, t0);
  std::this_thread::sleep_for(7ms);
  play_frame(**speaker, frame, t0 + 20ms);  // pushed late
  play_frame(**speaker, frame, t0 + 40ms);  // pushed early
  play_frame(**speaker, frame, t0 + 500ms);  // after a stall: a new stretch
  play_frame(**speaker, frame, t0 + 520ms);

  const std::vector<Played> p = played(**speaker, 5);
  ASSERT_EQ(p.size(), 5u);
  const uint64_t period = 20'000'000;
  EXPECT_EQ(p[1].pts - p[0].pts, period);
  EXPECT_EQ(p[2].pts - p[1].pts, period);
  EXPECT_NEAR(static_cast<double>(p[3].pts - p[0].pts), 500e6, 1e6);
  EXPECT_EQ(p[4].pts - p[3].pts, period);
  EXPECT_FALSE(p[1].discont || p[2].discont || p[4].discont);
  EXPECT_TRUE(p[3].discont);
}

GstPadProbeReturn note_stamp(GstPad*, GstPadProbeInfo* info, gpointer stamp) {
  static_cast<std::atomic<int64_t>*>(stamp)->store(static_cast<int64_t>(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))));
  return GST_PAD_PROBE_OK;
}

// Run beside a sound server (the suite starts one of its own for it), with the devices a
// call opens, whose microphone hears the speaker: the automatic speaker does not skew
// against the shared clock, and what the microphone hears reaches the canceller stamped
// 15 ms ahead until the echo's delay is measured, then so that the echo sits where the
// canceller finds it best.
TEST(SoundServer, TheSpeakerPlaysBackToBackAndTheCancellerFollowsTheEcho) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native")) {
    GTEST_SKIP() << "no sound server here";
  }
  AudioDevices devices;
  auto speaker = start_playback(devices);
  ASSERT_TRUE(speaker) << speaker.error();
  ASSERT_TRUE((*speaker)->pipeline().contains("pulsesink"));
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; ++i) play_frame(**speaker, VoiceFrame{}, now + i * 20ms);

  GstElement* sink = nullptr;
  GstElement* pipeline = GST_ELEMENT(gst_object_get_parent(GST_OBJECT((*speaker)->pipeline().element("speaker"))));
  for_each_element(pipeline, [&](GstElement* e) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "slave-method")) sink = GST_ELEMENT(gst_object_ref(e));
    return !sink;
  });
  ASSERT_NE(sink, nullptr);
  int method = -1;
  g_object_get(sink, "slave-method", &method, nullptr);
  GEnumClass* methods = G_ENUM_CLASS(g_type_class_ref(G_PARAM_SPEC_VALUE_TYPE(g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "slave-method"))));
  EXPECT_EQ(std::string_view(g_enum_get_value(methods, method)->value_nick), "none");
  g_type_class_unref(methods);
  gst_object_unref(sink);

  auto mic = start_mic_capture(devices, speaker->get());
  ASSERT_TRUE(mic) << mic.error();
  // The same buffer's stamp as it leaves the element before the canceller and as the
  // canceller takes it.
  struct Stamps {
    std::atomic<int64_t> before{-1}, into{-1};
  } stamps;
  GstPad* into = gst_element_get_static_pad((*mic)->pipeline().element("processing"), "sink");
  GstPad* before = gst_pad_get_peer(into);
  gst_pad_add_probe(before, GST_PAD_PROBE_TYPE_BUFFER, note_stamp, &stamps.before, nullptr);
  gst_pad_add_probe(into, GST_PAD_PROBE_TYPE_BUFFER, note_stamp, &stamps.into, nullptr);
  auto ahead = [&] {
    const int64_t b = stamps.before, i = stamps.into;
    return b >= 0 && i >= 0 ? i - b : INT64_MIN;
  };
  // While the speaker is silent the echo's delay is not known.
  for (int tries = 0; tries < 100 && ahead() != 15'000'000; ++tries) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ahead(), 15'000'000);
  EXPECT_FALSE((*speaker)->echo_delay_ns());

  // The far end talks, and the microphone hears it come back through the sound server.
  std::minstd_rand rng(7);
  std::uniform_int_distribution<int> noise(-8000, 8000);
  const auto from = std::chrono::steady_clock::now() + 100ms;
  for (int i = 0; i < 250 && !(*speaker)->echo_delay_ns(); ++i) {
    VoiceFrame f;
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<int16_t>((i / 15) % 2 ? noise(rng) : noise(rng) / 8);
    play_frame(**speaker, f, from + i * 20ms);
    std::this_thread::sleep_until(from + i * 20ms - 60ms);
  }
  const std::optional<int64_t> delay = (*speaker)->echo_delay_ns();
  ASSERT_TRUE(delay) << "the echo was not found";
  EXPECT_GE(*delay, 0);
  EXPECT_LE(*delay, 100'000'000);
  // The echo is put 30 ms behind what the canceller is handed, to within the 10 ms the
  // stamps may be off before they move, as far as the speaker holds enough.
  GstQuery* latency = gst_query_new_latency();
  ASSERT_TRUE(gst_element_query(pipeline, latency));
  GstClockTime held = 0;
  gst_query_parse_latency(latency, nullptr, &held, nullptr);
  gst_query_unref(latency);
  const int64_t wanted = std::min<int64_t>(30'000'000 - *delay, static_cast<int64_t>(held / 4));
  for (int tries = 0; tries < 100 && std::abs(ahead() - wanted) > 10'000'000; ++tries) std::this_thread::sleep_for(20ms);
  EXPECT_LE(std::abs(ahead() - wanted), 10'000'000) << "stamped " << ahead() << " ns ahead, the echo " << *delay << " ns late";
  gst_object_unref(before);
  gst_object_unref(into);
  gst_object_unref(pipeline);
  EXPECT_FALSE((*speaker)->failure());
  EXPECT_FALSE((*mic)->failure());
}

}  // namespace
}  // namespace chat
