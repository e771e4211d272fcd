#pragma once
// Where a small floating surface (a call card) sits: attached under the window's chrome,
// dragged anywhere inside the window, or handed over to the desktop as a surface of its
// own, with an animation for each hand-over.

#include <chrono>
#include <optional>

#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

class FloatingPlacement {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mode { Attached, Floating, Desktop };

  // Insets from the content area's top-right corner and the height the surface takes while
  // attached.
  struct Chrome {
    double left = 12, top = 40, right = 12, height = 116;
  };
  // How a hand-over looks at this moment: drawn scaled about the surface's centre, moved and
  // faded.
  struct Transform {
    double scale = 1;
    double dx = 0, dy = 0;
    double opacity = 1;
  };

  static constexpr auto handoff_duration = std::chrono::milliseconds(240);
  static constexpr double snap_distance = 48;  // to the attached spot, on release
  static constexpr double attached_drop = 32;  // below the chrome's top inset, clear of a header

  void set_size_hint(Size size) { size_ = size; }
  Size size_hint() const { return size_; }
  void set_attached_chrome(Chrome chrome) { chrome_ = chrome; }
  Mode mode() const { return mode_; }

  // The surface's rectangle in the window; empty while it lives on the desktop.
  Rect rect(Rect content, Rect bounds) const;

  void begin_drag(Point pointer, Rect content, Rect bounds);
  void update_drag(Point pointer);
  bool dragging() const { return drag_.has_value(); }
  // Where a dragged surface ends up: back on its attached spot when released near it, on
  // the desktop when released outside the window, otherwise where it was let go (kept
  // inside the bounds).
  void end_drag(Rect bounds, Clock::time_point now = Clock::now());
  void detach_to_desktop(Clock::time_point now = Clock::now());
  void return_to_window(Clock::time_point now = Clock::now());

  bool is_handoff_animating(Clock::time_point now = Clock::now()) const;
  Transform presentation_transform(Clock::time_point now = Clock::now()) const;
  // Freezes a hand-over at `progress` (0 to 1) so that it can be looked at.
  void pin_handoff_for_visual_review(bool returning, double progress);

  // Whether the toolkit's hand-over of a running call was taken up here.
  void mark_adoption(bool adopted) { adopted_ = adopted; }
  std::optional<bool> adoption() const { return adopted_; }

  // Drag, hand-over and adoption, but not where the surface was put.
  void reset_transient();

 private:
  Rect attached_rect(Rect content) const;

  Size size_{280, 180};
  Chrome chrome_;
  Mode mode_ = Mode::Attached;
  Point offset_;  // top-left of a floating surface, relative to the bounds
  struct Drag {
    Point start;
    Point pointer;
    Rect origin;  // the surface when the drag began
  };
  std::optional<Drag> drag_;
  struct Handoff {
    bool returning = false;  // to the window, or away to the desktop
    Clock::time_point start;
    std::optional<double> pinned;
  };
  std::optional<Handoff> handoff_;
  Rect last_rect_;
  std::optional<bool> adopted_;
};

}  // namespace ruvo_ui
