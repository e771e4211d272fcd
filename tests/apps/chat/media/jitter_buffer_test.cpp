// The jitter buffer driven by arrival traces, as a speaker would drive it: one pull every
// 20 ms. Each trace gives when every frame arrives (or that it never does); what comes out
// is checked for order, concealment, what it holds and how late it plays.

#include "media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace chat {
namespace {

using namespace std::chrono_literals;
using Kind = JitterBuffer::Frame::Kind;

struct Outcome {
  std::vector<uint64_t> played;  // indices, in the order played
  size_t concealed = 0;  // frames of the trace made up
  std::chrono::milliseconds most_held{0};
  std::chrono::milliseconds worst_delay{0};  // from a frame's being spoken to its being played
  std::chrono::milliseconds last_delay{0};   // the same for the last frame played
  JitterBuffer::Stats stats;
  std::chrono::milliseconds target_at_end{0};
};

// Frame i is spoken at i × 20 ms and arrives at `arrival(i)` ms, or never; the sender falls
// silent after the frames `pause_after` names.
Outcome run(size_t frames, const std::function<std::optional<double>(int)>& arrival, int extra_ms = 400,
            const std::function<bool(int)>& pause_after = {}) {
  JitterBuffer buffer;
  const auto t0 = JitterBuffer::Clock::time_point{};
  std::vector<std::pair<double, uint64_t>> arrivals;
  for (uint64_t i = 0; i < frames; ++i) {
    if (auto at = arrival(static_cast<int>(i))) arrivals.emplace_back(*at, i);
  }
  std::stable_sort(arrivals.begin(), arrivals.end());
  Outcome out;
  size_t next = 0;
  for (int now = 0; now <= static_cast<int>(frames) * 20 + extra_ms; now += 20) {
    for (; next < arrivals.size() && arrivals[next].first <= now; ++next) {
      const uint64_t i = arrivals[next].second;
      buffer.push(i, {static_cast<uint8_t>(i)}, t0 + std::chrono::microseconds(static_cast<int64_t>(arrivals[next].first * 1000)),
                  pause_after && pause_after(static_cast<int>(i)));
      out.most_held = std::max(out.most_held, buffer.held());
    }
    const JitterBuffer::Frame f = buffer.pull();
    if (f.kind == Kind::Audio) {
      EXPECT_EQ(f.payload, std::vector<uint8_t>{static_cast<uint8_t>(f.index)});
      out.played.push_back(f.index);
      out.last_delay = std::chrono::milliseconds(now - static_cast<int>(f.index) * 20);
      out.worst_delay = std::max(out.worst_delay, out.last_delay);
    }
    // The last spurt's end is made up for a moment like any other pause: not counted.
    if (f.kind == Kind::Conceal && f.index < frames) ++out.concealed;
  }
  out.stats = buffer.stats();
  out.target_at_end = buffer.target_delay();
  return out;
}

bool in_order(const std::vector<uint64_t>& v) { return std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end(); }

TEST(JitterBuffer, ASteadyPathPlaysEveryFrameSoon) {
  const Outcome o = run(250, [](int i) { return i * 20.0 + 15; });
  EXPECT_EQ(o.played.size(), 250u);
  EXPECT_TRUE(in_order(o.played));
  EXPECT_EQ(o.concealed, 0u);
  EXPECT_EQ(o.target_at_end, 40ms);
  EXPECT_LE(o.worst_delay, 80ms);
}

TEST(JitterBuffer, ReorderedFramesPlayInOrder) {
  // Each pair arrives swapped, the second 8 ms before the first.
  const Outcome o = run(250, [](int i) { return i * 20.0 + 15 + (i % 2 == 0 ? 20 : -8); });
  EXPECT_EQ(o.played.size(), 250u);
  EXPECT_TRUE(in_order(o.played));
  EXPECT_EQ(o.concealed, 0u);
  EXPECT_EQ(o.stats.late, 0u);
}

TEST(JitterBuffer, BurstsRaiseTheDelayAtOnceAndLoseNothing) {
  // Held back and let through three at a time: up to 40 ms of jitter.
  const Outcome o = run(300, [](int i) { return (i / 3 + 1) * 60.0 + 10; });
  EXPECT_TRUE(in_order(o.played));
  EXPECT_GE(o.played.size(), 297u) << "at most a frame or two while it learns the path";
  EXPECT_LE(o.concealed, 3u);
  EXPECT_GE(o.target_at_end, 90ms);
  EXPECT_LE(o.target_at_end, 120ms);
}

TEST(JitterBuffer, LostFramesAreConcealedOneForOne) {
  const Outcome o = run(400, [](int i) -> std::optional<double> {
    if (i % 20 == 7) return std::nullopt;  // 5 % lost
    return i * 20.0 + 15 + (i * 7 % 5);
  });
  EXPECT_TRUE(in_order(o.played));
  EXPECT_EQ(o.played.size(), 380u);
  EXPECT_EQ(o.concealed, 20u);
}

TEST(JitterBuffer, AStallIsBridgedThenCaughtUpWithoutHoldingMoreThanItsBound) {
  // 300 ms without anything, then the frames of the stall arrive at once.
  const Outcome o = run(300, [](int i) {
    const double sent = i * 20.0 + 15;
    return i >= 100 && i < 115 ? 115 * 20.0 + 15 : sent;
  });
  EXPECT_TRUE(in_order(o.played));
  EXPECT_LE(o.most_held, 200ms);
  EXPECT_LE(o.concealed, 3u) << "made up for a moment, then silence";
  // Afterwards it plays within its bound: the backlog went, not the present. (The delay
  // stays up until a pause in the talk: the stall counts as jitter.)
  EXPECT_TRUE(std::find(o.played.begin(), o.played.end(), 299u) != o.played.end());
  EXPECT_LE(o.last_delay, 220ms);
  EXPECT_GE(o.stats.dropped + o.stats.late, 1u);
  EXPECT_LT(o.played.size(), 300u);
}

TEST(JitterBuffer, TheDelayComesDownInAPauseInTheTalk) {
  // Bursty for four seconds, a second of silence, then a steady path.
  const Outcome o = run(350, [](int i) -> std::optional<double> {
    if (i < 200) return (i / 3 + 1) * 60.0 + 10;
    if (i < 250) return std::nullopt;
    return i * 20.0 + 15;
  }, 2000);
  EXPECT_TRUE(in_order(o.played));
  EXPECT_EQ(o.target_at_end, 40ms);
}

// A sender whose numbering did not count the time it sent nothing (a microphone that
// stalled, or one muted and opened again) comes back seemingly five seconds late. That is
// no jitter: after it, the path is as steady as before and so is the delay.
TEST(JitterBuffer, ASenderThatPausedWithoutCountingThePauseKeepsItsDelay) {
  const Outcome o = run(200, [](int i) { return i < 100 ? i * 20.0 + 15 : i * 20.0 + 5000 + 15; }, 5400);
  EXPECT_EQ(o.played.size(), 200u);
  EXPECT_EQ(o.target_at_end, 40ms);
  EXPECT_LE(o.last_delay, 5000ms + 80ms);
}

// A sender that falls silent sends nothing through its pauses, and says so with the last
// frame before each: nothing is made up, and each spurt plays as soon as the last.
TEST(JitterBuffer, PausesASenderAnnouncedAreSilenceNotLoss) {
  auto talking = [](int i) { return i % 25 < 10; };  // 200 ms of talk, 300 ms of pause
  const Outcome o = run(500, [&](int i) -> std::optional<double> {
    if (!talking(i)) return std::nullopt;
    return i * 20.0 + 15 + (i * 7 % 5);
  }, 400, [](int i) { return i % 25 == 9; });
  EXPECT_TRUE(in_order(o.played));
  EXPECT_EQ(o.played.size(), 200u);
  EXPECT_EQ(o.concealed, 0u);
  EXPECT_EQ(o.stats.concealed, 0u);
  EXPECT_LE(o.worst_delay, 80ms);
  EXPECT_EQ(o.target_at_end, 40ms);
}

// The frames that waited for the connection arrive at once: the delay rises for them, so
// that the first words are heard, and comes down again with the first pause, as that burst
// said nothing of the path.
TEST(JitterBuffer, WhatWaitedForTheConnectionRaisesTheDelayOnlyForAMoment) {
  const Outcome o = run(120, [](int i) -> std::optional<double> {
    if (i < 9) return 9 * 20.0;  // 180 ms of voice, all at once
    if (i < 30) return i * 20.0 + 15;
    if (i < 80) return std::nullopt;
    return i * 20.0 + 15;
  }, 400, [](int i) { return i == 29; });
  ASSERT_FALSE(o.played.empty());
  EXPECT_EQ(o.played.front(), 0u) << "the first frame is heard";
  EXPECT_EQ(o.played.size(), 70u);
  EXPECT_EQ(o.concealed, 0u);
  EXPECT_LE(o.last_delay, 80ms) << "the next spurt plays at the path's own delay";
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// What a sender gone wrong sends: the same frame twice, and one from far ahead. Neither
// grows the buffer past its bound nor plays twice.
TEST(JitterBuffer, DuplicatesAndFarJumpsStayWithinTheBound) {
  JitterBuffer buffer;
  const auto t = JitterBuffer::Clock::time_point{};
  for (uint64_t i = 0; i < 5; ++i) buffer.push(i, {1}, t + i * 20ms);
  buffer.push(3, {1}, t + 100ms);
  EXPECT_EQ(buffer.stats().duplicates, 1u);
  buffer.push(uint64_t{1} << 40, {2}, t + 120ms);
  EXPECT_LE(buffer.held(), 200ms);
  buffer.push(7, {1}, t + 140ms);
  EXPECT_LE(buffer.held(), 200ms);
  for (int i = 0; i < 20; ++i) buffer.pull();
  EXPECT_LE(buffer.stats().played, 2u);
}

}  // namespace
}  // namespace chat
