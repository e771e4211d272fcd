#pragma once
// WCAG 2 relative luminance and contrast ratio.

#include "ruvo_ui/color.h"

namespace ruvo_ui::a11y {

double relative_luminance(Color c);
// Between 1 (same luminance) and 21 (black on white); symmetric in its arguments.
double contrast_ratio(Color a, Color b);
// White or near-black, whichever reads better on `fill` (text on avatars and badges).
Color readable_ink(Color fill);

}  // namespace ruvo_ui::a11y
