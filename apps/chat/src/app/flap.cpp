/*
 * Works out how open a side pane should be, either from the person's explicit choice or, when that
 * is automatic, from its default and whether the window is past the breakpoint. update eases value
 * toward that target a little each frame, and eased() shapes it for drawing.
 */
#include "app/flap.h"

#include <algorithm>
#include <cmath>

namespace chat {

double FlapState::target(bool at_breakpoint) const {
  if (override_choice == closed) return 0;
  if (override_choice == open) return 1;
  return !at_breakpoint && default_open ? 1 : 0;
}

bool FlapState::effective_open(bool at_breakpoint) const {
  if (override_choice == closed) return false;
  if (override_choice == open) return true;
  return at_breakpoint ? false : default_open;
}

bool FlapState::update(bool at_breakpoint, Clock::time_point now) {
  const int bp = at_breakpoint ? 1 : 0;
  if (bp != last_breakpoint) {
    // last_breakpoint is 2 only before the first update. So the first call snaps value to the
    // target; later crossings drop the manual choice and animate instead.
    const bool first = last_breakpoint == 2;
    last_breakpoint = bp;
    if (first) {
      value = target(at_breakpoint);
    } else {
      override_choice = automatic;
    }
  }
  const double goal = target(at_breakpoint);
  const double dt = std::min(0.1, std::max(0.0, std::chrono::duration<double>(now - last_tick).count()));
  last_tick = now;
  // A frame-rate-independent exponential approach. At the capped dt of 0.1, 1 − e^−1.4 ≈ 0.75 of
  // the remaining gap closes; a paused clock (dt 0) moves nothing.
  value += (1 - std::exp(-14 * dt)) * (goal - value);
  if (std::abs(value - goal) < 0.001) value = goal;
  return value != goal;
}

void FlapState::toggle(bool at_breakpoint) { override_choice = effective_open(at_breakpoint) ? closed : open; }

double FlapState::eased() const {
  const double v = std::clamp(value, 0.0, 1.0);
  return 1 - (1 - v) * (1 - v) * (1 - v);
}

}  // namespace chat
