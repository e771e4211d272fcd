#pragma once
// A person's round badge: initials on their colour.

#include <string>
#include <string_view>

#include "ruvo_ui/color.h"
#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

class Painter;
class TextRenderer;

struct Avatar {
  // "Ann Lee" → "AL", "ann" → "AN", "" → "". Letters and digits only, upper-cased.
  static std::string initials_for_name(std::string_view name);
  // A disc of `radius` centred at `center` with the initials in a readable ink.
  static void draw_at(Painter& p, const TextRenderer& text, Point center, double radius, std::string_view initials,
                      Color color);
};

}  // namespace ruvo_ui
