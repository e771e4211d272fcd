#include "media/jitter_buffer.h"

#include <algorithm>
#include <cmath>

namespace chat {

JitterBuffer::JitterBuffer(Options options) : o_(options), target_(options.min_delay) {}

JitterBuffer::ms JitterBuffer::held() const {
  if (frames_.empty()) return ms{0};
  // Between spurts the frames waiting are the next spurt's, however long the pause was.
  const uint64_t from = playing_ && next_ ? std::min(*next_, frames_.begin()->first) : frames_.begin()->first;
  return o_.frame * static_cast<int64_t>(frames_.rbegin()->first - from + 1);
}

void JitterBuffer::measure(uint64_t index, Clock::time_point at) {
  if (!first_) first_ = {index, at};
  // How much later than the first frame's pace this one came; the earliest of the window is
  // the path's own delay, and what comes on top of it is jitter.
  const double pace = std::chrono::duration<double, std::milli>(o_.frame).count();
  const double since = std::chrono::duration<double, std::milli>(at - first_->second).count();
  lateness_ms_.emplace_back(at, since - (static_cast<double>(index) - static_cast<double>(first_->first)) * pace);
  // What arrives in a stream's first moments is mostly what waited for the connection to
  // come up, all at once: it raises the delay at once, so that none of it is cut, but it
  // says nothing of the path, and is forgotten soon after.
  const bool started = at - first_->second > 2 * o_.max_delay;
  while (lateness_ms_.size() > 100 || at - lateness_ms_.front().first > o_.jitter_window ||
         (started && lateness_ms_.front().first - first_->second < o_.max_delay)) {
    lateness_ms_.pop_front();
  }
  // Every arrival measures again: the minimum and one order statistic, not a whole sort.
  std::vector<double> window;
  window.reserve(lateness_ms_.size());
  for (const auto& [when, late] : lateness_ms_) window.push_back(late);
  const double base = *std::min_element(window.begin(), window.end());
  const auto p95_at = window.begin() + static_cast<ptrdiff_t>(std::floor(0.95 * static_cast<double>(window.size() - 1)));
  std::nth_element(window.begin(), p95_at, window.end());
  const double p95 = *p95_at - base;
  const auto wanted = ms(static_cast<int64_t>(std::ceil(2 * p95))) + ms(20);
  // A frame short of the bound, so that a spurt that starts at the longest delay does not
  // lose its first frame to the next one arriving.
  measured_ = std::clamp(wanted, o_.min_delay, std::max(o_.min_delay, o_.max_delay - o_.frame));
  // Rising at once; falling waits for a pause in the talk (see pull).
  if (measured_ > target_) target_ = measured_;
}

void JitterBuffer::push(uint64_t index, std::vector<uint8_t> payload, Clock::time_point at, bool pause_follows) {
  measure(index, at);
  if (next_ && index < *next_) {
    ++stats_.late;
    return;
  }
  if (pause_follows && (!pause_after_ || index > *pause_after_)) pause_after_ = index;
  if (!frames_.emplace(index, std::move(payload)).second) {
    ++stats_.duplicates;
    return;
  }
  // Never more than the bound: after a stall, a burst plays from its newest part.
  const auto bound = static_cast<uint64_t>(o_.max_delay / o_.frame);
  if (held() > o_.max_delay) {
    while (frames_.rbegin()->first - frames_.begin()->first + 1 > bound) {
      frames_.erase(frames_.begin());
      ++stats_.dropped;
    }
    if (next_) next_ = frames_.begin()->first;
  }
}

bool JitterBuffer::quiet() {
  if (!playing_) return false;
  last_quiet_ = true;
  // A frame at a time: the caller drops the silent frame it has, never one it has not heard.
  if (measured_ > ms(0) && target_ > measured_) target_ = std::max(measured_, target_ - o_.frame);
  return held() >= target_ + o_.frame;
}

JitterBuffer::Frame JitterBuffer::pull() {
  const auto target_frames = static_cast<size_t>((target_ + o_.frame - ms(1)) / o_.frame);
  if (!playing_) {
    // A talk spurt starts once the buffer holds its target: the delay comes down here, if
    // the jitter has, and nowhere else.
    if (measured_ > ms(0)) target_ = measured_;
    if (frames_.empty() || held() < target_) return {};
    playing_ = true;
    next_ = frames_.begin()->first;
    missing_in_row_ = 0;
  }
  // Grown past its target (a burst after a stall): the oldest go, so that the delay does
  // not stay long for the rest of the spurt.
  if (frames_.size() > target_frames + 2) {
    while (frames_.size() > target_frames + 2) {
      frames_.erase(frames_.begin());
      ++stats_.dropped;
    }
    next_ = std::max(*next_, frames_.begin()->first);
  }
  if (const auto it = frames_.find(*next_); it != frames_.end()) {
    Frame f{Frame::Kind::Audio, it->first, std::move(it->second)};
    frames_.erase(it);
    ++*next_;
    missing_in_row_ = 0;
    last_quiet_ = false;
    ++stats_.played;
    return f;
  }
  if ((pause_after_ && *next_ == *pause_after_ + 1) || (frames_.empty() && last_quiet_)) {
    // The sender said it fell silent after the frame just played, or it was silent and
    // nothing follows (the frame that said so is late or lost): there is nothing to make
    // up, and the next spurt starts afresh.
    playing_ = false;
    return {};
  }
  if (frames_.empty()) {
    // Nothing after it either: late, lost, or the talk paused. Made up for a few frames
    // without moving on (so that a late frame still plays and the delay grows by as much),
    // then silence until the next spurt.
    if (++missing_in_row_ > o_.conceal_at_most) {
      playing_ = false;
      return {};
    }
    ++stats_.concealed;
    return {Frame::Kind::Conceal, *next_, {}};
  }
  // Later frames are here and this one is not: lost.
  ++stats_.concealed;
  missing_in_row_ = 0;
  return {Frame::Kind::Conceal, (*next_)++, {}};
}

}  // namespace chat
