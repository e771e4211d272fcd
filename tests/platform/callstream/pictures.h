#pragma once
// Test pictures: smooth gradients with a moving square, so consecutive frames differ the
// way a camera's do and a decoded copy can be compared with what went in.

#include <cstdint>
#include <cstdlib>
#include <vector>

inline std::vector<uint8_t> test_picture(uint32_t w, uint32_t h, uint32_t t) {
  std::vector<uint8_t> p(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p[(size_t{y} * w + x) * 4];
      const bool square = x >= 40 + 8 * t && x < 120 + 8 * t && y >= 40 && y < 120;
      px[0] = static_cast<uint8_t>(square ? 240 : x * 255 / w);
      px[1] = static_cast<uint8_t>(square ? 40 : y * 255 / h);
      px[2] = 128;
      px[3] = 255;
    }
  }
  return p;
}

// Mean absolute difference over the colour channels.
inline double mean_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 != 3) sum += std::abs(int(a[i]) - int(b[i]));
  }
  return sum / (static_cast<double>(a.size()) * 3 / 4);
}
