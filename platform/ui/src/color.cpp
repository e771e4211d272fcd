/*
 * Derives tints from a surface colour and answers contrast questions. lift and hairline_on both
 * classify the surface by luminance and then blend it toward white if it is dark or toward black
 * if it is light, using toward. The a11y functions compute sRGB relative luminance and the
 * contrast ratio between two colours, and pick whichever ink reads better on a fill.
 */
#include <algorithm>
#include <cmath>

#include "ruvo_ui/color.h"
#include "ruvo_ui/contrast.h"

namespace ruvo_ui {
namespace {

Color toward(Color from, Color to, float t) {
  // Clamping keeps the result between the two endpoints, and alpha always stays that of from.
  t = std::clamp(t, 0.0f, 1.0f);
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t, from.a};
}

// A luminance below 0.35 counts as dark, which decides whether lift and hairline_on push toward
// white or toward black.
bool is_dark_surface(Color c) { return a11y::relative_luminance(c) < 0.35; }

}  // namespace

Color Colors::lift(Color surface, float amount) {
  // Dark surfaces need a larger step than light ones for the same perceived lift.
  const Color target = is_dark_surface(surface) ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1};
  // For example, amount 0.8 on a dark surface blends 0.8 × 0.16 = 0.128 of the way to white.
  const float strength = is_dark_surface(surface) ? 0.16f : 0.10f;
  return toward(surface, target, amount * strength);
}

Color Colors::hairline_on(Color surface) {
  const Color target = is_dark_surface(surface) ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1};
  return toward(surface, target, is_dark_surface(surface) ? 0.14f : 0.13f);
}

namespace a11y {

double relative_luminance(Color c) {
  auto channel = [](float v) {
    const double s = std::clamp(static_cast<double>(v), 0.0, 1.0);
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast_ratio(Color a, Color b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  // The 0.05 added to both keeps the ratio finite for black: white on black gives 1.05 / 0.05 =
  // 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color readable_ink(Color fill) {
  const Color white{1, 1, 1, 1}, ink = Color::hex(0x101218);
  // On a tie, white is chosen.
  return contrast_ratio(fill, white) >= contrast_ratio(fill, ink) ? white : ink;
}

}  // namespace a11y
}  // namespace ruvo_ui
