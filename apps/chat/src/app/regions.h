#pragma once
// Where the window's parts go at a given size and text scale.

#include "app/chat_state.h"
#include "ruvo_ui/geometry.h"

namespace chat {

inline constexpr double narrow_below = 760;    // logical width: the navigation overlays
inline constexpr double compact_below = 1040;  // logical width: the detail pane overlays
inline constexpr double rail_width = 68;
inline constexpr double nav_width = 248;
inline constexpr double left_flap_width = rail_width + nav_width;
inline constexpr double detail_width = 360;
inline constexpr double account_height = 56;

struct Breakpoints {
  bool narrow = false;
  bool compact = false;
};
// The window's width in logical pixels decides; below one pixel nothing is decided.
Breakpoints breakpoints_for(double window_width, double text_scale);

struct Regions {
  Breakpoints bp;
  ruvo_ui::Rect window;
  double conversation_left = 0;
  double conversation_right = 0;
  ruvo_ui::Rect header;
  ruvo_ui::Rect left_flap;  // rail and navigation column, possibly sliding in
  ruvo_ui::Rect detail;     // the detail pane, possibly sliding in or covering all
  bool left_beside = false;  // the navigation sits beside the conversation
  bool detail_beside = false;
  double header_height = 60;
};

Regions compute_regions(ruvo_ui::Rect window, double text_scale, Breakpoints bp, const ChatState& s);

}  // namespace chat
