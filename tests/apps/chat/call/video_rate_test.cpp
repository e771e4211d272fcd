// The share of their best the pictures may send, driven by the transport's figures as a
// path fills, drains and recovers.

#include "call/video_rate.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

using namespace std::chrono_literals;
using Clock = VideoRate::Clock;

constexpr uint64_t bps = 632'000;  // a camera at its best and a voice

SendingFigures clear() { return {.rtt = 20ms, .queued = 2ms}; }
SendingFigures queued(std::chrono::milliseconds q) { return {.rtt = 20ms + q, .queued = q}; }

// Feeds `f` every 50 ms for `d`, as the media thread would each tick it has figures.
double run(VideoRate& r, Clock::time_point& t, const std::optional<SendingFigures>& f, std::chrono::milliseconds d) {
  for (const auto end = t + d; t < end; t += 50ms) r.update(f, bps, t);
  return r.share();
}

TEST(VideoRate, AClearPathOrNoFiguresKeepEverything) {
  for (const std::optional<SendingFigures>& f : {std::optional(clear()), std::optional<SendingFigures>()}) {
    VideoRate r;
    Clock::time_point t{};
    EXPECT_EQ(run(r, t, f, 10s), 1.0);
  }
}

TEST(VideoRate, AFullPathCutsAtOnceAndThenEveryHalfSecondToTheLeast) {
  VideoRate r;
  Clock::time_point t{};
  run(r, t, clear(), 1s);
  EXPECT_NEAR(run(r, t, queued(150ms), 250ms), 0.7, 1e-9);
  EXPECT_NEAR(run(r, t, queued(150ms), 500ms), 0.49, 1e-9);
  EXPECT_EQ(run(r, t, queued(150ms), 5s), VideoRate::least);
  // A queue within a busy network's jitter is no reason.
  VideoRate calm;
  Clock::time_point u{};
  EXPECT_EQ(run(calm, u, queued(60ms), 5s), 1.0);
}

TEST(VideoRate, PacketsTurnedAwayCutButOnlyThoseSinceTheFirstLook) {
  VideoRate r;
  Clock::time_point t{};
  SendingFigures f = clear();
  f.refused = 500;  // before this call: no reason now
  EXPECT_EQ(run(r, t, f, 1s), 1.0);
  f.refused = 501;
  EXPECT_NEAR(run(r, t, f, 300ms), 0.7, 1e-9);
  EXPECT_NEAR(run(r, t, f, 1s), 0.7, 1e-9);  // no more were turned away
}

TEST(VideoRate, ABacklogCountsWhenItStaysNotForOneKeyFrame) {
  VideoRate r;
  Clock::time_point t{};
  SendingFigures backlog = clear();
  backlog.waiting_bytes = 79'000;  // a second's worth at this rate
  // A key frame waiting at one look, gone at the next, again and again.
  for (int i = 0; i < 10; ++i) {
    r.update(backlog, bps, t);
    t += 250ms;
    r.update(clear(), bps, t);
    t += 250ms;
  }
  EXPECT_EQ(r.share(), 1.0);
  EXPECT_NEAR(run(r, t, backlog, 500ms), 0.7, 1e-9);
}

TEST(VideoRate, OnceClearItHoldsTwoSecondsThenClimbsBackToAllCarefullyPastWhereItFilled) {
  VideoRate r;
  Clock::time_point t{};
  run(r, t, queued(300ms), 5s);
  ASSERT_EQ(r.share(), VideoRate::least);
  EXPECT_EQ(run(r, t, clear(), 1700ms), VideoRate::least);  // the last bad look was 250 ms before
  EXPECT_GT(run(r, t, clear(), 1s), VideoRate::least);
  EXPECT_LT(r.share(), 1.0);
  EXPECT_EQ(run(r, t, clear(), 6s), 1.0);

  // Near where the path last filled, it climbs a quarter as fast.
  VideoRate once;
  Clock::time_point u = Clock::time_point{} + 1s;
  run(once, u, queued(150ms), 250ms);
  ASSERT_NEAR(once.share(), 0.7, 1e-9);
  const double near = run(once, u, clear(), 3s);  // 0.04 a look up to 0.85
  EXPECT_GE(near, 0.85);
  EXPECT_LE(near, 0.88);
  EXPECT_NEAR(run(once, u, clear(), 1s) - near, 0.04, 1e-9);  // then 0.01 a look
  EXPECT_EQ(run(once, u, clear(), 4s), 1.0);
}

}  // namespace
}  // namespace chat
