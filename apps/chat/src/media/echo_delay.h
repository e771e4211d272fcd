#pragma once
// How long after the speaker plays a sound the microphone hears it, found by comparing the
// two while the far end talks. The echo canceller only finds an echo that comes back within
// a few tens of milliseconds of where it looks; how long a sound server buffers the
// microphone's sound differs from stream to stream by as much as that, so the delay is
// measured during the call rather than assumed.
//
// Both sides are kept as their loudness over each millisecond, for the last two seconds,
// and compared on the fine grain of that loudness (its slow swell is alike at every lag
// near the right one and would blur where it is). A delay is taken once two comparisons
// in a row agree on it clearly.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace chat {

class EchoDelay {
 public:
  // Samples at 48 kHz, the first stamped `at_ns` (the pipelines' running time): what the
  // speaker plays, stamped with when it is heard, and what the microphone heard. Either may
  // be called from any thread.
  void played(uint64_t at_ns, std::span<const int16_t> samples);
  void heard(uint64_t at_ns, std::span<const int16_t> samples);
  // How long after it is played a sound comes back, once found; it may be negative, when
  // either side's stamps are off.
  std::optional<int64_t> delay_ns() const;

  // The delays looked for, in milliseconds.
  static constexpr int shortest_ms = -40, longest_ms = 200;

 private:
  static constexpr int64_t ring = 2048;    // milliseconds kept a side
  static constexpr int64_t window = 1000;  // compared at once
  static constexpr int64_t every = 500;    // compared this often, in milliseconds heard
  struct Millisecond {
    int64_t index = -1;
    float loudness = 0;  // the sum of the samples' magnitudes
  };
  using Side = std::array<Millisecond, ring>;
  static void add(Side& side, uint64_t at_ns, std::span<const int16_t> samples);
  std::optional<int> compare(int64_t last) const;

  mutable std::mutex m_;
  Side played_{}, heard_{};
  int64_t compared_at_ = -1;      // the last millisecond heard when last compared
  std::optional<int> candidate_;  // the last comparison's clear answer, in milliseconds
  std::optional<int64_t> delay_;
};

}  // namespace chat
