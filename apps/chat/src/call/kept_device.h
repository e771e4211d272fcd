#pragma once
// A media device kept open while the call wants it: dropped when its pipeline fails, opened
// again one second later and then less and less often, its failure reported until it works.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace chat {

template <class Pipeline>
struct KeptDevice {
  using Clock = std::chrono::steady_clock;

  explicit KeptDevice(const char* device_name) : name(device_name) {}

  const char* name;  // as reports say it: "Microphone", "Speaker", "Camera"
  std::unique_ptr<Pipeline> open;
  std::optional<std::string> status;
  std::optional<std::string> failure;  // why it is not open, as its pipeline said

  // Opens the device when it is closed and its retry allows; true when it opened just now.
  template <class Start>
  bool keep(Start start, Clock::time_point now) {
    if (open) {
      auto why = open->failure();
      if (!why) return false;
      open.reset();
      failed(*why, now);
    }
    if (now < next_) return false;
    auto opened = start();
    if (!opened) {
      failed(opened.error(), now);
      return false;
    }
    open = std::move(*opened);
    opened_ = now;
    status.reset();
    failure.reset();
    return true;
  }

  void close() {
    open.reset();
    status.reset();
    failure.reset();
    next_ = {};
    delay_ = first_delay;
    opened_ = {};
  }

 private:
  static constexpr std::chrono::milliseconds first_delay{1000};
  // A device that kept working this long starts its backoff again from the beginning.
  static constexpr std::chrono::seconds proven{5};

  void failed(const std::string& why, Clock::time_point now) {
    status = std::string(name) + " unavailable: " + why;
    failure = why;
    if (opened_ != Clock::time_point{} && now - opened_ >= proven) delay_ = first_delay;
    next_ = now + delay_;
    delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, std::chrono::seconds(30));
    opened_ = {};
  }

  Clock::time_point next_{};
  std::chrono::milliseconds delay_ = first_delay;
  Clock::time_point opened_{};
};

}  // namespace chat
