// The pictures of a call with real pipelines and injected cameras: two media threads talk
// through a pair of in-memory transports, so what one captures the other decodes.

#include "call/call_video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "wire.h"

namespace chat {
namespace {

using namespace std::chrono_literals;

CallVideo::Options camera(std::string source, MediaTransport& end) {
  CallVideo::Options o;
  o.sources.camera = std::move(source);
  o.take_media = [&end] { return end.drain(); };
  return o;
}

CallVideo::Wanted in_call(std::string self, std::string other, bool camera_on = true) {
  CallVideo::Wanted w;
  w.in_call = true;
  w.camera = camera_on;
  w.self.id = std::move(self);
  w.people = {std::move(other)};
  return w;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const std::string ball = "videotestsrc is-live=true pattern=ball";
const std::string bars = "videotestsrc is-live=true pattern=smpte";

TEST(CallVideo, TwoPeopleSeeEachOthersCamerasAndTheirOwn) {
  Wire wire;
  CallVideo ada(wire.a, camera(ball, wire.a)), bo(wire.b, camera(bars, wire.b));
  ada.want(in_call("u_ada", "u_bo"));
  bo.want(in_call("u_bo", "u_ada"));
  ASSERT_TRUE(within(5s, [&] { return ada.pictures().cameras.count("u_bo") && bo.pictures().cameras.count("u_ada"); }));
  const CallVideo::Pictures seen_by_bo = bo.pictures();
  ASSERT_TRUE(seen_by_bo.preview);
  EXPECT_EQ(seen_by_bo.cameras.at("u_ada")->width, camera_width);
  EXPECT_EQ(seen_by_bo.cameras.at("u_ada")->height, camera_height);
  // Bo's own preview is the colour bars he sends, not Ada's ball on black.
  const auto& mine = (*seen_by_bo.preview)->rgba;
  EXPECT_GT(mine[0] + mine[1] + mine[2], 300);
  EXPECT_GE(ada.stats().sent, 1u);
  EXPECT_GE(bo.stats().decoded, 1u);

  // Audio-only: the camera closes and the preview goes; leaving clears everything.
  ada.want(in_call("u_ada", "u_bo", false));
  ASSERT_TRUE(within(2s, [&] { return !ada.pictures().preview; }));
  ada.want({});
  ASSERT_TRUE(within(2s, [&] { return ada.pictures().cameras.empty(); }));
}

TEST(CallVideo, WhoeverLosesPartOfACameraAsksForAKeyFrameAndSeesAgain) {
  Wire wire;
  std::atomic<int> to_lose = 0;
  wire.lose = [&](const MediaPacket& p) { return p.kind == MediaKind::Camera && to_lose > 0 && to_lose-- > 0; };
  CallVideo::Options o = camera(ball, wire.a);
  o.key_frame_every = 60s;  // nothing but a request brings one in time
  CallVideo ada(wire.a, o), bo(wire.b, camera(bars, wire.b));
  ada.want(in_call("u_ada", "u_bo"));
  bo.want(in_call("u_bo", "u_ada", false));
  ASSERT_TRUE(within(5s, [&] { return bo.stats().decoded >= 5; }));
  EXPECT_EQ(ada.stats().key_frames_given, 0u);
  to_lose = 2;
  ASSERT_TRUE(within(2s, [&] { return to_lose == 0; }));
  const uint64_t before = bo.stats().decoded;
  ASSERT_TRUE(within(2s, [&] { return bo.stats().decoded > before + 3; }));
  EXPECT_GE(bo.stats().key_frames_asked, 1u);
  EXPECT_GE(ada.stats().key_frames_given, 1u);
}

TEST(CallVideo, AFullPathLowersThePicturesRateAndABacklogSkipsThem) {
  Wire wire;
  CallVideo ada(wire.a, camera(ball, wire.a)), bo(wire.b, camera(bars, wire.b));
  ada.want(in_call("u_ada", "u_bo"));
  bo.want(in_call("u_bo", "u_ada", false));  // takes what Ada sends, so her queue never fills
  ASSERT_TRUE(within(5s, [&] { return ada.stats().sent >= 3; }));
  EXPECT_EQ(ada.stats().rate_share, 1.0);
  wire.report(SendingFigures{.rtt = 320ms, .queued = 300ms});
  ASSERT_TRUE(within(3s, [&] { return ada.stats().rate_share < 0.5; }));
  EXPECT_EQ(ada.stats().skipped, 0u);
  // Two seconds of pictures wait unacknowledged: new ones are not sent, only shown here.
  wire.report(SendingFigures{.rtt = 20ms, .waiting_bytes = 100'000});
  ASSERT_TRUE(within(2s, [&] { return ada.stats().skipped >= 3; }));
  const uint64_t sent = ada.stats().sent;
  const uint64_t captured = ada.stats().captured;
  ASSERT_TRUE(within(2s, [&] { return ada.stats().captured >= captured + 5; }));
  EXPECT_EQ(ada.stats().sent, sent);
}

TEST(CallVideo, APictureOfAnotherShapeKeepsItsShapeBehindBars) {
  Wire wire;
  CallVideo ada(wire.a, camera("videotestsrc is-live=true pattern=white ! video/x-raw,width=1280,height=720", wire.a));
  ada.want(in_call("u_ada", "u_bo"));
  ASSERT_TRUE(within(5s, [&] { return ada.pictures().preview.has_value(); }));
  const auto& f = **ada.pictures().preview;
  auto brightness = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &f.rgba[(size_t{y} * f.width + x) * 4];
    return p[0] + p[1] + p[2];
  };
  // 16:9 in 4:3: 360 rows of picture, 60 of bars above and below.
  EXPECT_LT(brightness(320, 10), 30);
  EXPECT_LT(brightness(320, 470), 30);
  EXPECT_GT(brightness(320, 240), 700);
  EXPECT_GT(brightness(5, 240), 700);  // the full width: not squeezed, not cropped
}

TEST(CallVideo, AScreenOfAnySizeReachesTheOthersAt1280By960) {
  for (const char* size : {"width=1920,height=1080", "width=800,height=1200"}) {
    SCOPED_TRACE(size);
    Wire wire;
    CallVideo ada(wire.a, camera(ball, wire.a)), bo(wire.b, camera(bars, wire.b));
    CallVideo::Wanted presenting = in_call("u_ada", "u_bo", false);
    presenting.screen = std::string("videotestsrc is-live=true pattern=white ! video/x-raw,") + size;
    ada.want(presenting);
    bo.want(in_call("u_bo", "u_ada", false));
    ASSERT_TRUE(within(5s, [&] { return bo.pictures().screens.count("u_ada") > 0; }));
    const Picture screen = bo.pictures().screens.at("u_ada");
    EXPECT_EQ(screen->width, screen_width);
    EXPECT_EQ(screen->height, screen_height);
    EXPECT_TRUE(bo.pictures().cameras.empty());  // the camera stayed off
    // Stopping the presentation stops the stream once the picture on its way is out (on a
    // loaded machine, or under the sanitizer, one encode can take longer than a tick).
    ada.want(in_call("u_ada", "u_bo", false));
    uint64_t sent = ada.stats().screen_sent;
    ASSERT_TRUE(within(2s, [&] {
      std::this_thread::sleep_for(100ms);
      const uint64_t now = ada.stats().screen_sent;
      return std::exchange(sent, now) == now;
    }));
    EXPECT_GT(sent, 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ada.stats().screen_sent, sent);
  }
}

TEST(CallVideo, ACameraThatFailsIsReportedUntilItIsTurnedOff) {
  struct Case {
    std::string source, says;
  };
  const Case cases[] = {
      {"no-such-element-anywhere", "Camera unavailable: "},
      {"videotestsrc is-live=true num-buffers=3", "Camera unavailable: the stream ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Wire wire;
    CallVideo ada(wire.a, camera(c.source, wire.a));
    ada.want(in_call("u_ada", "u_bo"));
    ASSERT_TRUE(within(5s, [&] { return ada.status().has_value(); }));
    EXPECT_EQ(ada.status()->rfind(c.says, 0), 0u) << *ada.status();
    // Turning the camera off takes the complaint with it.
    ada.want(in_call("u_ada", "u_bo", false));
    ASSERT_TRUE(within(2s, [&] { return !ada.status(); }));
  }
}

TEST(CallVideo, AScreenWhoseStreamEndsEndsThePresentationAndIsNotOpenedAgain) {
  Wire wire;
  int opened = 0;
  CallVideo::Options o = camera(ball, wire.a);
  o.opened = [&](std::string_view device, MediaPipeline&) { opened += device == "Screen"; };
  CallVideo ada(wire.a, o);
  CallVideo::Wanted presenting = in_call("u_ada", "u_bo", false);
  presenting.screen = "videotestsrc is-live=true num-buffers=5";
  ada.want(presenting);
  std::optional<std::string> stopped;
  ASSERT_TRUE(within(5s, [&] { return (stopped = ada.take_screen_stopped()).has_value(); }));
  EXPECT_EQ(*stopped, "the stream ended");
  EXPECT_FALSE(ada.status());  // nothing is left failing
  std::this_thread::sleep_for(1500ms);  // past when a camera would be tried again
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(ada.take_screen_stopped());  // said once
}

TEST(CallVideo, TheAutomaticCameraShowingATestPatternIsNoCamera) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    if (e.path().filename().string().starts_with("video")) GTEST_SKIP() << "this machine has a camera";
  }
  auto capture = start_video_capture("autovideosrc", camera_width, camera_height);
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error(), "no camera found");
}

}  // namespace
}  // namespace chat
