#pragma once
// The loop of a call's media thread: a step every tick while the window wants a call (or
// the last one is still winding down), asleep otherwise until the window wants one again.
// A step that overran is not made up. The window's wishes are a latest value; `want` never
// waits on a step.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace chat {

template <class Wanted>
class MediaLoop {
 public:
  using Clock = std::chrono::steady_clock;

  MediaLoop() = default;
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;
  ~MediaLoop() { stop(); }

  // `step(wanted, now)` runs on the loop's thread, as do `busy()` (a call still winding
  // down) and `finish()` (once, as the loop ends).
  // `name` (at most 15 characters) is what the system's tools show for the thread.
  void start(const char* name, std::chrono::milliseconds tick,
             std::function<void(const Wanted&, Clock::time_point)> step, std::function<bool()> busy,
             std::function<void()> finish) {
    thread_ = std::thread([this, name, tick, step = std::move(step), busy = std::move(busy), finish = std::move(finish)] {
      pthread_setname_np(pthread_self(), name);
      run(tick, step, busy);
      finish();
    });
  }

  // The owner stops the loop before anything the steps use goes.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void want(Wanted wanted) {
    {
      std::lock_guard lock(m_);
      if (wanted == wanted_) return;
      wanted_ = std::move(wanted);
    }
    changed_.notify_all();
  }

 private:
  void run(std::chrono::milliseconds tick, const std::function<void(const Wanted&, Clock::time_point)>& step,
           const std::function<bool()>& busy) {
    auto next = Clock::now();
    std::unique_lock lock(m_);
    while (!stopping_) {
      if (!wanted_.in_call && !busy()) {
        changed_.wait(lock, [&] { return stopping_ || wanted_.in_call; });
        next = Clock::now();
        continue;
      }
      const Wanted w = wanted_;
      lock.unlock();
      const auto now = Clock::now();
      step(w, now);
      next += tick;
      if (next < now) next = now + tick;
      lock.lock();
      changed_.wait_until(lock, next, [&] { return stopping_; });
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Wanted wanted_;
  std::thread thread_;
};

}  // namespace chat
