#pragma once
// Where pictures come from: the two built-in demonstration pictures, drawn here, and
// everything shared, from the blob store.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace chat {

// The encoded picture (PNG for the built-in ones) a URL names, or nothing.
std::optional<std::vector<uint8_t>> image_source(std::string_view url);

// A picture being drawn: RGBA, rows top to bottom.
struct Canvas {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  Canvas(uint32_t w, uint32_t h) : width(w), height(h), rgba(size_t{w} * h * 4, 0) {}
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t{y} * width + x) * 4]; }
};

// The built-in pictures, before encoding.
Canvas call_grid_picture();
Canvas shared_shot_picture();

// PNG bytes of a canvas; nothing when encoding fails.
std::optional<std::vector<uint8_t>> encode_png(const Canvas& c);

}  // namespace chat
