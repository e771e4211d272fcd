#pragma once
// A picture as the call shows it: tightly packed RGBA, 8 bits a channel.

#include <cstdint>
#include <vector>

namespace ruvo_callstream {

struct VideoFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4 bytes
};

// The largest picture anyone sends or is decoded for: 1080p either way up. A stream that
// announces more is refused before the decoder sets aside memory for it.
inline constexpr uint32_t max_long_side = 1920;
inline constexpr uint32_t max_short_side = 1088;

inline bool fits_limit(uint64_t width, uint64_t height) {
  const uint64_t lo = width < height ? width : height, hi = width < height ? height : width;
  return lo > 0 && hi <= max_long_side && lo <= max_short_side;
}

}  // namespace ruvo_callstream
