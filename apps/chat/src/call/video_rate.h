#pragma once
// How much of their best the call's pictures may send, from how sending goes: a share that
// falls at once when packets queue on the way or are turned away here, and climbs back
// slowly once the queues have drained. The camera's and the screen's bitrates are their best
// times the share; the voice is never cut.

#include <chrono>
#include <cstdint>
#include <optional>

#include "media/transport.h"

namespace chat {

// How long what waits unacknowledged takes to send at `sending_bps`.
std::chrono::microseconds waiting_time(const SendingFigures& f, uint64_t sending_bps);
// Whether a picture should be skipped rather than queued: what waits would keep it more
// than 200 ms beyond a round trip. A picture late by seconds is worth nothing, and the
// stream delivers every one in order.
bool too_far_behind(const std::optional<SendingFigures>& f, uint64_t sending_bps);

class VideoRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double least = 0.25;

  // Whether `update` would look now: it looks at most every 250 ms.
  bool due(Clock::time_point now) const;
  // The transport's figures (none where nothing is measured) and the bits a second sent
  // now; the share to send at.
  double update(const std::optional<SendingFigures>& figures, uint64_t sending_bps, Clock::time_point now);
  double share() const { return share_; }

 private:
  bool congested(const SendingFigures& f, uint64_t sending_bps);

  double share_ = 1.0;
  double full_at_ = 1.0;  // the share sent at when the path last filled
  Clock::time_point looked_{}, cut_{}, congested_{};
  std::optional<uint64_t> refused_;  // as the transport counted them when last looked
  int backlogged_ = 0;               // looks in a row that found a backlog
};

}  // namespace chat
