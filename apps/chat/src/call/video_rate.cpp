#include "call/video_rate.h"

#include <algorithm>

namespace chat {

using namespace std::chrono_literals;

namespace {
constexpr auto look_every = 250ms;
// Time in queues on the way that says the path is full: beyond the jitter of a busy network.
constexpr auto too_queued = 100ms;
// What waits here unacknowledged, in time at the present rate beyond a round trip: pictures
// are skipped past it, and a backlog seen twice in a row (not one key frame's moment) is
// a full path.
constexpr auto too_late = 200ms;
// A cut takes a round trip or two to empty the queues: none again before this.
constexpr auto cut_at_most_every = 500ms;
constexpr double cut_to = 0.7;
// The way back up starts once the path has been clear this long, a step each look (from the
// least to all in about five seconds), a quarter step within 15 % of where it last filled.
constexpr auto climb_after = 2s;
constexpr double climb_step = 0.04;
constexpr double near_full = 0.15;
}  // namespace

std::chrono::microseconds waiting_time(const SendingFigures& f, uint64_t sending_bps) {
  return std::chrono::microseconds(f.waiting_bytes * 8 * 1'000'000 / std::max<uint64_t>(sending_bps, 1));
}

bool too_far_behind(const std::optional<SendingFigures>& f, uint64_t sending_bps) {
  return f && waiting_time(*f, sending_bps) > f->rtt + too_late;
}

bool VideoRate::congested(const SendingFigures& f, uint64_t sending_bps) {
  const bool refused = refused_ && f.refused > *refused_;
  refused_ = f.refused;
  backlogged_ = too_far_behind(f, sending_bps) ? backlogged_ + 1 : 0;
  return refused || f.queued > too_queued || backlogged_ >= 2;
}

bool VideoRate::due(Clock::time_point now) const { return now - looked_ >= look_every; }

double VideoRate::update(const std::optional<SendingFigures>& figures, uint64_t sending_bps, Clock::time_point now) {
  if (!due(now)) return share_;
  looked_ = now;
  if (figures && congested(*figures, sending_bps)) {
    congested_ = now;
    if (now - cut_ >= cut_at_most_every) {
      full_at_ = share_;
      share_ = std::max(least, share_ * cut_to);
      cut_ = now;
    }
  } else if (now - congested_ >= climb_after) {
    // Quickly back to near where the path filled last, carefully past it, and quickly again
    // once well beyond: the path has room.
    const bool near = share_ >= full_at_ * (1 - near_full) && share_ < full_at_ * (1 + near_full);
    share_ = std::min(1.0, share_ + (near ? climb_step / 4 : climb_step));
  }
  return share_;
}

}  // namespace chat
