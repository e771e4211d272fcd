#pragma once
// Small line icons drawn with the painter in the ink they are given, for places where an
// emoji's own colours would vanish into the fill behind them.

#include "ruvo_ui/color.h"
#include "ruvo_ui/geometry.h"

namespace ruvo_ui {
class Painter;
}

namespace chat {

enum class Icon { Microphone, MicrophoneOff, Headphones, HeadphonesOff };

// Drawn centred in `box`, about 16 logical pixels tall whatever the box.
void draw_icon(ruvo_ui::Painter& p, ruvo_ui::Rect box, Icon icon, ruvo_ui::Color ink);

}  // namespace chat
