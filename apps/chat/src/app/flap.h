#pragma once
// How open a side pane is, eased toward what the window's width and the person want.

#include <chrono>

namespace chat {

struct FlapState {
  using Clock = std::chrono::steady_clock;

  enum Override : int { closed = 0, open = 1, automatic = 2 };

  Clock::time_point last_tick;
  double value = 0;  // openness, 0..1
  bool default_open = false;
  int override_choice = automatic;
  int last_breakpoint = 2;  // 0 or 1 once seen; 2 before the first update

  static FlapState make(bool default_open, Clock::time_point now) {
    return FlapState{now, default_open ? 1.0 : 0.0, default_open, automatic, 2};
  }

  // Where the flap is heading at this width.
  double target(bool at_breakpoint) const;
  // Open or closed as the person sees it, ignoring the animation.
  bool effective_open(bool at_breakpoint) const;
  // Moves toward the target; true while still moving. Crossing the breakpoint drops a
  // manual choice; the very first update jumps straight to the target.
  bool update(bool at_breakpoint, Clock::time_point now);
  // The person's choice: the opposite of what they see now.
  void toggle(bool at_breakpoint);
  // Openness as drawn: eased out, cubic.
  double eased() const;
};

}  // namespace chat
