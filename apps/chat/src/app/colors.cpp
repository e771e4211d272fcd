/*
 * Colour arithmetic and width-limited text for the shell's drawing code. mix interpolates in 8-bit
 * channel values, so results always land on whole bytes. ensure_contrast and mix_toward_contrast
 * step a colour with mix until the toolkit's contrast ratio against the background reaches a
 * minimum, and the second falls back to the first when its own direction fails. cut_to_width
 * binary-searches character boundaries with a caller-supplied measure, and user_color prefers the
 * session's table over the toolkit's id-derived colour.
 */
#include "app/colors.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "ruvo_ui/contrast.h"
#include "ruvo_ui/presence.h"

namespace chat {
namespace {

// Clamps to 0..1 before scaling, so out-of-range floats give 0 or 255; for example, 0.5 becomes
// lround(127.5) = 128.
int byte_of(float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

float channel_mix(float a, float b, double t) {
  // Interpolates the byte values rather than the floats, then rounds back to a byte: a=0, b=1,
  // t=0.5 gives 0 + 255 × 0.5 = 127.5, which rounds to 128 and becomes 128/255.
  const double v = byte_of(a) + (byte_of(b) - byte_of(a)) * t;
  return static_cast<float>(static_cast<double>(std::lround(v)) / 255.0);
}

double contrast(Color a, Color b) { return ruvo_ui::a11y::contrast_ratio(a, b); }

}  // namespace

Color mix(Color a, Color b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  // The inputs' alpha is ignored, so the result is always opaque.
  return {channel_mix(a.r, b.r, t), channel_mix(a.g, b.g, t), channel_mix(a.b, b.b, t), 1.0f};
}

Color ensure_contrast(Color fg, Color bg, Color fallback, double minimum) {
  if (contrast(fg, bg) >= minimum) return fg;
  const Color black{0, 0, 0, 1}, white{1, 1, 1, 1};
  const bool light_bg = ruvo_ui::a11y::relative_luminance(bg) >= 0.5;
  Color best = fg;
  double best_ratio = contrast(fg, bg);
  // The extreme that contrasts with bg is tried first: a background with luminance of at least 0.5
  // tries black, then white. Each is approached in 24 steps, and the first step that reaches
  // minimum is returned.
  for (const Color target : {light_bg ? black : white, light_bg ? white : black}) {
    for (int k = 1; k <= 24; ++k) {
      const Color candidate = mix(fg, target, k / 24.0);
      const double ratio = contrast(candidate, bg);
      if (ratio >= minimum) return candidate;
      if (ratio > best_ratio) {
        best = candidate;
        best_ratio = ratio;
      }
    }
  }
  // When no step reaches minimum, the fallback is chosen only if it strictly beats the best try.
  return contrast(fallback, bg) > best_ratio ? fallback : best;
}

Color mix_toward_contrast(Color fg, Color toward, Color bg, double minimum) {
  if (contrast(fg, bg) >= minimum) return fg;
  for (int k = 1; k <= 16; ++k) {
    const Color candidate = mix(fg, toward, k / 16.0);
    if (contrast(candidate, bg) >= minimum) return candidate;
  }
  // The last step (k=16) is toward itself, so reaching here means toward also falls short; it is
  // then pushed to black or white, with itself as the fallback.
  return ensure_contrast(toward, bg, toward, minimum);
}

std::string cut_to_width(std::string_view text, double width, const MeasureText& measure) {
  // A zero or negative width gives an empty string, not an ellipsis.
  if (width <= 0) return {};
  if (measure(text) <= width) return std::string(text);
  static constexpr std::string_view ellipsis = "\u2026";
  // Prefixes only grow wider, so the longest one that fits is found by halving rather
  // than by measuring every length: a very long name stays cheap to draw.
  std::vector<size_t> ends;  // byte ends of each character
  // ends[n-1] is the byte offset just past the n-th character, so cuts fall only on character
  // boundaries and never split a multi-byte character.
  for (size_t at = 0; at < text.size();) {
    base::utf8::next(text, at);
    ends.push_back(at);
  }
  auto fits = [&](size_t chars) {
    std::string candidate(text.substr(0, chars ? ends[chars - 1] : 0));
    candidate += ellipsis;
    return measure(candidate) <= width;
  };
  size_t lo = 0, hi = ends.size();  // fits(lo) is assumed; find the largest that fits
  while (lo < hi) {
    // mid rounds up so that lo = mid always moves forward; with lo=0 and hi=10 the first probe is
    // 5. If nothing fits, lo stays 0 and only the ellipsis is returned, even when it is wider than
    // width.
    const size_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return std::string(text.substr(0, lo ? ends[lo - 1] : 0)) + std::string(ellipsis);
}

Color user_color(const PresenceTables& tables, std::string_view user) {
  // A colour the session assigned wins over the toolkit's colour for the id.
  if (const auto it = tables.colors.find(user); it != tables.colors.end()) return it->second;
  return ruvo_ui::presence::user_color(user);
}

}  // namespace chat
