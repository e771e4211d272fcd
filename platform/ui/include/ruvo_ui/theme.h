#pragma once
// Colour tokens and text scale. Drawing code names a token, never a literal colour.

#include <array>
#include <cstdint>

#include "ruvo_ui/color.h"

namespace ruvo_ui {

enum class ThemeKind { Dark, Light, HighContrast };

enum class Presence : uint8_t { Online = 0, Idle = 1, DoNotDisturb = 2, Offline = 3 };

struct Theme {
  ThemeKind kind = ThemeKind::Dark;
  float text_scale = 1.0f;
  bool reduce_motion = false;

  Color background;      // the conversation area
  Color surface;         // navigation column, detail pane, header
  Color rail;            // the narrow strip at the far left
  Color raised;          // popups, menus, cards
  Color text;
  Color text_secondary;
  Color text_muted;
  Color accent;
  Color on_accent;       // text drawn on the accent colour
  Color danger;
  Color on_danger;
  Color success;
  Color warning;
  Color hairline;
  Color selection;       // selected text and focused rows
  Color scrim;           // dims what an overlay covers
  Color stage_top;       // the call stage's backdrop, top to bottom
  Color stage_bottom;
  Color stage_tile;
  // Ink on the stage's fills, which stay dark in every theme.
  Color stage_text;
  Color stage_text_secondary;
  std::array<Color, 8> avatar;    // indexed by a person's colour index modulo 8
  std::array<Color, 4> presence;  // online, idle, do not disturb, offline

  static Theme dark();
  static Theme light();
  static Theme high_contrast();

  Theme with_text_scale(float scale) const {
    Theme t = *this;
    t.text_scale = scale;
    return t;
  }
  Color avatar_color(uint64_t index) const { return avatar[index % avatar.size()]; }
  Color presence_color(Presence p) const { return presence[static_cast<uint8_t>(p)]; }
  bool is_dark() const { return kind != ThemeKind::Light; }
};

}  // namespace ruvo_ui
