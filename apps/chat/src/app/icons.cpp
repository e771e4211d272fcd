#include "app/icons.h"

#include "ruvo_ui/painter.h"

namespace chat {

void draw_icon(ruvo_ui::Painter& p, ruvo_ui::Rect box, Icon icon, ruvo_ui::Color ink) {
  const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  constexpr double w = 1.6;
  const bool off = icon == Icon::MicrophoneOff || icon == Icon::HeadphonesOff;
  if (icon == Icon::Microphone || icon == Icon::MicrophoneOff) {
    p.stroke_rounded({cx - 3.5, cy - 8, cx + 3.5, cy + 3}, 3.5, w, ink);  // the capsule
    // The cradle: the lower half of a ring around the capsule.
    p.push_clip({cx - 8, cy - 1, cx + 8, cy + 8});
    p.stroke_circle({cx, cy - 1}, 6, w, ink);
    p.pop();
    p.line({cx, cy + 5}, {cx, cy + 8}, w, ink);
    p.line({cx - 3.5, cy + 8}, {cx + 3.5, cy + 8}, w, ink);
  } else {
    // The band: the upper half of a ring, then the two ear cups.
    p.push_clip({cx - 9, cy - 9, cx + 9, cy + 1});
    p.stroke_circle({cx, cy + 1}, 7, w, ink);
    p.pop();
    p.fill_rounded({cx - 8.5, cy, cx - 4.5, cy + 7}, 1.5, ink);
    p.fill_rounded({cx + 4.5, cy, cx + 8.5, cy + 7}, 1.5, ink);
  }
  if (off) p.line({cx - 8, cy - 8}, {cx + 8, cy + 8}, w + 0.4, ink);
}

}  // namespace chat
