#pragma once
// sRGB colours as four floats in 0..1.

#include <cstdint>

namespace ruvo_ui {

struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;

  // 0xRRGGBB, fully opaque.
  static constexpr Color hex(uint32_t rgb, float alpha = 1.0f) {
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
            static_cast<float>(rgb & 0xff) / 255.0f, alpha};
  }
  static constexpr Color rgba8(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
  }
  constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }

  bool operator==(const Color&) const = default;
};

namespace Colors {
// A raised fill on a surface: toward white on dark surfaces, toward black on light ones.
// `amount` is the elevation: 1 is a clearly separate control, 0 the surface itself.
Color lift(Color surface, float amount);
// A one-pixel border that reads on the given surface without shouting.
Color hairline_on(Color surface);
}  // namespace Colors

}  // namespace ruvo_ui
