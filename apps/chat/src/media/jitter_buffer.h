#pragma once
// One sender's voice frames, put back in order and played out at a steady pace.
//
// Frames arrive over the network early, late, out of order or not at all; the speaker takes
// one every frame period. The buffer holds enough to ride out the jitter it has measured
// (about twice its 95th percentile and a little more, within bounds): it rises at once when
// the jitter grows, and comes down only between talk spurts (a sender that falls silent
// says so with the last frame it sends), where shortening the delay
// cuts nothing anyone said (a sender that keeps sending through a pause says so with
// `quiet`). A frame that is missing when its turn comes is concealed (the
// decoder makes up a plausible one); one that arrives after its turn is dropped; a buffer
// grown past its target drops its oldest frames, and it never holds more than its bound.
//
// The caller numbers each sender's frames one after another (a frame index, not a shared
// packet counter) and calls `pull` once every frame period, on the media clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace chat {

class JitterBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  struct Options {
    ms frame{20};
    ms min_delay{40};
    ms max_delay{200};  // also the most it ever holds
    // The jitter is measured over the arrivals of this long (at most 100 of them): a time, not
    // a count, as a sender sends nothing through its pauses.
    ms jitter_window{2000};
    int conceal_at_most = 3;  // frames made up in a row before a gap counts as silence
  };

  struct Frame {
    enum class Kind { Audio, Conceal, Silence } kind = Kind::Silence;
    uint64_t index = 0;
    std::vector<uint8_t> payload;  // Audio only
  };

  struct Stats {
    uint64_t played = 0, concealed = 0, late = 0, dropped = 0, duplicates = 0;
  };

  JitterBuffer() : JitterBuffer(Options{}) {}
  explicit JitterBuffer(Options options);

  // A frame that arrived at `at`. `pause_follows`: the sender falls silent after it and sends
  // nothing until it speaks again, so the frames missing after it are silence, not loss.
  void push(uint64_t index, std::vector<uint8_t> payload, Clock::time_point at, bool pause_follows = false);
  // The frame for the speaker's next period.
  Frame pull();
  // The frame just pulled turned out to be silence, a moment where shortening the delay cuts
  // nothing anyone said, even while frames keep coming: the delay may come down to what
  // the jitter asks for now. True when the buffer holds a frame or more beyond that, so that
  // the caller may drop the silent frame and pull the next one in its place. Should nothing
  // follow a silent frame, the gap is taken for a pause, not made up.
  bool quiet();

  // The delay the buffer aims for now, and the frames it holds.
  ms target_delay() const { return target_; }
  ms held() const;
  const Stats& stats() const { return stats_; }

 private:
  void measure(uint64_t index, Clock::time_point at);

  Options o_;
  std::map<uint64_t, std::vector<uint8_t>> frames_;
  std::optional<uint64_t> pause_after_;  // the newest frame a pause followed
  std::optional<uint64_t> next_;  // the index the speaker takes next, once playing
  bool playing_ = false;
  bool last_quiet_ = false;  // the frame played last was silence (see quiet)
  int missing_in_row_ = 0;
  // Arrivals, as how much later than the first frame's pace each came.
  std::optional<std::pair<uint64_t, Clock::time_point>> first_;
  std::deque<std::pair<Clock::time_point, double>> lateness_ms_;  // by arrival
  ms measured_{0};  // the target the jitter asks for now
  ms target_;
  Stats stats_;
};

}  // namespace chat
