#include "media/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace chat {
namespace {

constexpr int64_t samples_a_ms = 48;
constexpr int smoothing = 4;  // the swell is the mean over this many milliseconds each side

}  // namespace

void EchoDelay::add(Side& side, uint64_t at_ns, std::span<const int16_t> samples) {
  const int64_t first = static_cast<int64_t>(at_ns * samples_a_ms / 1'000'000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const int64_t ms = (first + static_cast<int64_t>(i)) / samples_a_ms;
    Millisecond& slot = side[static_cast<size_t>(ms % ring)];
    if (slot.index != ms) slot = {ms, 0};
    slot.loudness += static_cast<float>(std::abs(static_cast<int>(samples[i])));
  }
}

void EchoDelay::played(uint64_t at_ns, std::span<const int16_t> samples) {
  std::lock_guard lock(m_);
  add(played_, at_ns, samples);
}

void EchoDelay::heard(uint64_t at_ns, std::span<const int16_t> samples) {
  std::lock_guard lock(m_);
  add(heard_, at_ns, samples);
  // The last whole millisecond heard.
  const int64_t last = static_cast<int64_t>((at_ns * samples_a_ms / 1'000'000 + samples.size())) / samples_a_ms - 1;
  if (compared_at_ >= 0 && last > compared_at_ && last - compared_at_ < every) return;
  compared_at_ = last;
  const std::optional<int> found = compare(last);
  if (found && candidate_ && std::abs(*found - *candidate_) <= 2) {
    delay_ = static_cast<int64_t>(*found + *candidate_) * 500'000;  // their mean, in nanoseconds
  }
  candidate_ = found;
}

std::optional<int64_t> EchoDelay::delay_ns() const {
  std::lock_guard lock(m_);
  return delay_;
}

std::optional<int> EchoDelay::compare(int64_t last) const {
  constexpr int64_t lags = longest_ms - shortest_ms + 1;
  // The fine grain of a side's loudness over [from, from + n): each millisecond less the
  // mean of those around it; a millisecond not kept counts as silence.
  auto fine = [](const Side& side, int64_t from, int64_t n, double* loudness) {
    std::vector<double> raw(static_cast<size_t>(n + 2 * smoothing));
    for (int64_t i = 0; i < static_cast<int64_t>(raw.size()); ++i) {
      const int64_t ms = from - smoothing + i;
      const Millisecond& slot = side[static_cast<size_t>(((ms % ring) + ring) % ring)];
      raw[static_cast<size_t>(i)] = slot.index == ms ? slot.loudness : 0.0;
    }
    std::vector<double> out(static_cast<size_t>(n));
    double sum = 0, total = 0;
    for (int i = 0; i < 2 * smoothing + 1; ++i) sum += raw[static_cast<size_t>(i)];
    for (int64_t i = 0; i < n; ++i) {
      const double centre = raw[static_cast<size_t>(i + smoothing)];
      out[static_cast<size_t>(i)] = centre - sum / (2 * smoothing + 1);
      total += centre;
      if (i + 1 < n) sum += raw[static_cast<size_t>(i + 2 * smoothing + 1)] - raw[static_cast<size_t>(i)];
    }
    *loudness = total / static_cast<double>(n * samples_a_ms);  // mean magnitude a sample
    return out;
  };
  double near_loudness = 0, far_loudness = 0;
  const int64_t from = last - window + 1;
  const std::vector<double> near = fine(heard_, from, window, &near_loudness);
  // far[j] is the millisecond played at from - longest_ms + j.
  const std::vector<double> far = fine(played_, from - longest_ms, window + lags - 1, &far_loudness);
  // Below this the far end is not talking (about -56 dBFS), or the microphone hears nothing.
  constexpr double quiet = 50;
  if (far_loudness < quiet || near_loudness < 1) return std::nullopt;

  std::vector<double> far_energy(far.size() + 1, 0.0);  // running sums of far's squares
  for (size_t j = 0; j < far.size(); ++j) far_energy[j + 1] = far_energy[j] + far[j] * far[j];
  double near_energy = 0;
  for (double x : near) near_energy += x * x;
  if (near_energy <= 0) return std::nullopt;

  std::vector<double> score(static_cast<size_t>(lags), 0.0);
  for (int64_t lag = 0; lag < lags; ++lag) {
    // A delay of longest_ms - lag: near[k] set beside far[k + lag].
    const double* f = far.data() + lag;
    double dot = 0;
    for (int64_t k = 0; k < window; ++k) dot += near[static_cast<size_t>(k)] * f[k];
    const double fe = far_energy[static_cast<size_t>(lag + window)] - far_energy[static_cast<size_t>(lag)];
    score[static_cast<size_t>(lag)] = fe > 0 ? dot / std::sqrt(near_energy * fe) : 0.0;
  }
  const auto best = std::max_element(score.begin(), score.end());
  const int64_t at = best - score.begin();
  // Clear: a peak, not the end of the delays looked at, alike enough, and well above any
  // other delay that is not the same one.
  if (at < 2 || at > lags - 3) return std::nullopt;
  double rival = 0;
  for (int64_t lag = 0; lag < lags; ++lag) {
    if (std::abs(lag - at) > 5) rival = std::max(rival, score[static_cast<size_t>(lag)]);
  }
  if (*best < 0.25 || rival > 0.8 * *best) return std::nullopt;
  return static_cast<int>(longest_ms - at);
}

}  // namespace chat
