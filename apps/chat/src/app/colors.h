#pragma once
// The shell's colour helpers on top of the theme: mixing, contrast that holds on any
// background, per-person colours, and text cut to a width.

#include <functional>
#include <string>
#include <string_view>

#include "doc/identity.h"
#include "ruvo_ui/color.h"

namespace chat {

using ruvo_ui::Color;

// Red, green and blue moved from a toward b by t (clamped to 0..1), in 8-bit steps; opaque.
Color mix(Color a, Color b, double t);
// `fg` made readable on `bg`: itself when it is, else moved toward black or white (the
// one that contrasts with `bg` first) until it reaches `minimum`; when nothing does, the
// better of the fallback and the best try.
Color ensure_contrast(Color fg, Color bg, Color fallback, double minimum);
// Like ensure_contrast, but moving toward `toward` first.
Color mix_toward_contrast(Color fg, Color toward, Color bg, double minimum);

// The text, or its longest prefix followed by "…" that fits `width` as measured.
using MeasureText = std::function<double(std::string_view)>;
std::string cut_to_width(std::string_view text, double width, const MeasureText& measure);

// A person's colour: the one the session gave them, else the toolkit's colour for the id.
Color user_color(const PresenceTables& tables, std::string_view user);

}  // namespace chat
