// The speaker's stream as the sink and the echo canceller see it: frames stamped by when
// they are due, one exactly after another, however late or early each was pushed.

#include "media/audio_io.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace chat
