/*
 * Derives the breakpoints from the window width and text scale, then places the flaps and the
 * conversation span between them. Overlaid panes slide by their eased open amounts.
 */
#include "app/regions.h"

#include <algorithm>

namespace chat {

Breakpoints breakpoints_for(double window_width, double text_scale) {
  // Scale is clamped to at least 1, so 1280 at scale 1.5 gives about 853: compact but not narrow.
  const double logical = window_width / std::max(1.0, text_scale);
  if (logical < 1) return {};
  return {logical < narrow_below, logical < compact_below};
}

Regions compute_regions(ruvo_ui::Rect window, double text_scale, Breakpoints bp, const ChatState& s) {
  Regions r;
  r.bp = bp;
  r.window = window;
  r.left_beside = !bp.narrow && s.left.effective_open(bp.narrow);
  r.detail_beside = !bp.compact && s.right.effective_open(bp.compact);
  r.conversation_left = window.left + (r.left_beside ? left_flap_width : 0);
  r.conversation_right = window.right - (r.detail_beside ? detail_width : 0);
  r.header_height = 60 * text_scale;
  r.header = {r.conversation_left, window.top, r.conversation_right, window.top + r.header_height};

  // When narrow, the flap moves from fully off-screen at eased 0, its left edge 316 left of the
  // window, to flush at 1.
  const double left = bp.narrow ? window.left - left_flap_width * (1 - s.left.eased()) : window.left;
  r.left_flap = {left, window.top, left + left_flap_width, window.bottom};

  if (bp.compact && s.nav.thread_parent) {
    // The thread takes the conversation's place; a navigation beside it stays in view.
    r.detail = {r.conversation_left, window.top, window.right, window.bottom};
  } else if (bp.compact) {
    const double dl = window.right - detail_width * s.right.eased();
    r.detail = {dl, window.top, dl + detail_width, window.bottom};
  } else {
    r.detail = {window.right - detail_width, window.top, window.right, window.bottom};
  }
  return r;
}

}  // namespace chat
