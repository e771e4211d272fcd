// The speaker's stream as the sink and the echo canceller see it: frames stamped by when
// they are due, one exactly after another, however late or early each was pushed; and, on
// a real sound server, heard soon after.

#include "media/audio_io.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

// Run beside a sound server (the suite starts one of its own for it): the automatic choice
// of speaker is what people hear a call through, and its buffer is most of the delay.
TEST(SoundServer, TheAutomaticSpeakerIsHeardSoonAfterAFrameIsDue) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native")) {
    GTEST_SKIP() << "no sound server here";
  }
  AudioDevices devices;
  devices.processing = false;
  auto speaker = start_playback(devices);
  ASSERT_TRUE(speaker) << speaker.error();
  ASSERT_TRUE((*speaker)->pipeline().contains("pulsesink"));
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) play_frame(**speaker, VoiceFrame{}, now + i * 20ms);
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT((*speaker)->pipeline().element("speaker")));
  GstClockTime latency = GST_CLOCK_TIME_NONE;
  for (int tries = 0; tries < 100 && latency == GST_CLOCK_TIME_NONE; ++tries) {
    GstQuery* q = gst_query_new_latency();
    gboolean live = false;
    GstClockTime min = 0;
    if (gst_element_query(GST_ELEMENT(pipeline), q)) gst_query_parse_latency(q, &live, &min, nullptr);
    if (live && min > 0) latency = min;
    gst_query_unref(q);
    if (latency == GST_CLOCK_TIME_NONE) std::this_thread::sleep_for(20ms);
  }
  gst_object_unref(pipeline);
  ASSERT_NE(latency, GST_CLOCK_TIME_NONE) << "the speaker never told its latency";
  // A sound server's default buffer would make this 100 ms and more.
  EXPECT_LE(latency, 60 * GST_MSECOND);
  EXPECT_FALSE((*speaker)->failure());
}

}  // namespace
}  // namespace chat
