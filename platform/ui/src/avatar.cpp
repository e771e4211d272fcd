#include "ruvo_ui/avatar.h"

#include "ruvo_ui/contrast.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"

namespace ruvo_ui {

void Avatar::draw_at(Painter& p, const TextRenderer& text, Point center, double radius, std::string_view initials,
                     Color color) {
  p.fill_circle(center, radius, color);
  if (initials.empty() || radius < 6) return;
  const Color ink = a11y::readable_ink(color);
  // Initials sized to the disc, independent of the text scale (the disc does not scale).
  const double size = radius * 0.78 / std::max(0.5f, text.text_scale());
  const Rect box{center.x - radius, center.y - radius, center.x + radius, center.y + radius};
  text.draw_text_in(p, initials, box, size, weight::semibold, ink, 0);
}

}  // namespace ruvo_ui
