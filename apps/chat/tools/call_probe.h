#pragma once
// What the call probe's voice and camera halves share: the options, the join both sides
// are given, and the measures.

#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/shared_transport.h"

namespace probe {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 10;
  double loss_pct = 0;
  double delay_ms = 0;  // one way, added as each side receives
  double rate_kbps = 0;  // what the link into each side carries; 0: no limit
  bool processing = true;
  std::string png;  // camera: where the receiver's last picture goes
  // echo: the near end's real microphone and speaker (pipeline descriptions) instead of the
  // modelled room; the microphone must hear the speaker (a sound server's monitor of it).
  std::string room_mic, room_speaker;
};

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::floor(q * static_cast<double>(v.size() - 1)))];
}

// The processor time used so far by the whole process, or with RUSAGE_THREAD by the
// calling thread alone.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage r{};
  getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// An element of a pipeline the call opened, held for the probe's own threads, and
// replaced when the call opens the device again.
class Held {
 public:
  void set(GstElement* e) {
    std::lock_guard lock(m_);
    if (e_) gst_object_unref(e_);
    e_ = e ? GST_ELEMENT(gst_object_ref(e)) : nullptr;
  }
  GstElement* get() {
    std::lock_guard lock(m_);
    return e_ ? GST_ELEMENT(gst_object_ref(e_)) : nullptr;
  }
  ~Held() { set(nullptr); }

 private:
  std::mutex m_;
  GstElement* e_ = nullptr;
};

// One side's connection: its transport, with its ticket told to the parent, and the other
// side's ticket and the moment both join, as the parent answers.
struct Joined {
  std::unique_ptr<chat::SharedTransport> transport;
  std::string their_ticket;
  Clock::time_point start;
};
std::optional<Joined> join(const Options& o, const std::string& me);

// One side of a call with cameras, or with each side presenting a screen; prints its
// figures, then "end".
int run_video_side(const Options& o, const std::string& me, const std::string& them, bool screen);

}  // namespace probe
