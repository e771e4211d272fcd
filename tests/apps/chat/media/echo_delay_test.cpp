// Finding how long after it is played the far end's voice comes back in the microphone:
// through a room with reflections, under noise and under the near end's own voice, and
// nothing found where the far end is silent or the microphone hears something else.

#include "media/echo_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace chat {
namespace {

constexpr int rate = 48000;
constexpr uint64_t start_ns = 5'000'000'000;  // the call's running time when the test starts

// Noise shaped into syllables, three a second.
std::vector<double> syllables(size_t n, unsigned seed, double amplitude) {
  std::minstd_rand rng(seed);
  std::uniform_real_distribution<double> noise(-1, 1);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = amplitude * std::max(0.0, std::sin(2 * M_PI * 1.5 * t + seed)) * noise(rng);
  }
  return out;
}

// A voiced sound: a pitch between 100 and 140 Hz with its harmonics, in words of a quarter
// to half a second.
std::vector<double> voiced(size_t n, double amplitude) {
  std::vector<double> out(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * (120 + 20 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    double x = 0;
    for (int h = 1; h <= 20; ++h) x += std::sin(h * phase) / h;
    const double word = std::sin(2 * M_PI * (t / (0.3 + 0.2 * std::sin(t))));
    out[i] = amplitude * std::max(0.0, word) * x / 2;
  }
  return out;
}

struct Reflection {
  int delay_ms;
  double gain;
};

struct Case {
  std::string name;
  bool voice;                    // the far end's sound: voiced, or syllables of noise
  std::vector<Reflection> room;  // how the far end reaches the microphone
  double noise = 30;             // the room's hiss, peak
  double near_talk = 0;          // the near end talking over it, peak
  bool far_silent = false;
  std::optional<int> expected_ms;  // nothing to be found
};

std::optional<int64_t> run(const Case& c) {
  const size_t seconds = 4, n = seconds * rate, margin = rate / 2;
  std::vector<double> far = c.voice ? voiced(n + 2 * margin, 8000) : syllables(n + 2 * margin, 7, 8000);
  if (c.far_silent) std::fill(far.begin(), far.end(), 0.0);
  const std::vector<double> talk = syllables(n, 11, c.near_talk);
  std::minstd_rand rng(3);
  std::uniform_real_distribution<double> hiss(-c.noise, c.noise);
  // far[j] is played at start + (j - margin) samples.
  std::vector<int16_t> played(far.begin(), far.end()), heard(n);
  for (size_t i = 0; i < n; ++i) {
    double x = talk[i] + hiss(rng);
    for (const Reflection& r : c.room) x += r.gain * far[i + margin - static_cast<size_t>(r.delay_ms * rate / 1000)];
    heard[i] = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
  }
  auto stamp = [](int64_t sample) {
    return static_cast<uint64_t>(static_cast<int64_t>(start_ns) + sample * 1'000'000'000 / rate);
  };
  EchoDelay delay;
  // The speaker is given its frames 200 ms before it plays them; the microphone's buffers
  // come in an odd size, so that their stamps fall between milliseconds.
  size_t given = 0;
  const size_t frame = 960, buffer = 441;
  for (size_t at = 0; at + buffer <= n; at += buffer) {
    while (given + frame <= played.size() &&
           static_cast<int64_t>(given) - static_cast<int64_t>(margin) < static_cast<int64_t>(at + rate / 5)) {
      delay.played(stamp(static_cast<int64_t>(given) - static_cast<int64_t>(margin)),
                   std::span(played).subspan(given, frame));
      given += frame;
    }
    delay.heard(stamp(static_cast<int64_t>(at)), std::span(heard).subspan(at, buffer));
  }
  return delay.delay_ns();
}

TEST(EchoDelay, IsFoundWhereTheFarEndComesBackAndNowhereElse) {
  const std::vector<Case> cases = {
      {"a near echo", false, {{12, 0.5}}, 30, 0, false, 12},
      {"a late echo", false, {{46, 0.3}}, 30, 0, false, 46},
      {"stamps that put the echo before the sound", false, {{-25, 0.5}}, 30, 0, false, -25},
      {"a voice through a room with reflections", true, {{21, 0.4}, {28, 0.25}, {40, 0.15}}, 30, 0, false, 21},
      {"a quiet echo under hiss", true, {{130, 0.05}}, 200, 0, false, 130},
      {"the near end talking over the echo", false, {{30, 0.5}}, 30, 2000, false, 30},
      {"the far end silent", false, {{30, 0.5}}, 30, 4000, true, std::nullopt},
      {"a microphone that does not hear the speaker", false, {}, 30, 4000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<int64_t> found = run(c);
    if (!c.expected_ms) {
      EXPECT_FALSE(found) << c.name << ": found " << static_cast<double>(*found) / 1e6 << " ms";
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_NEAR(static_cast<double>(*found) / 1e6, *c.expected_ms, 2.0) << c.name;
  }
}

}  // namespace
}  // namespace chat
