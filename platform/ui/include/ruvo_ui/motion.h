#pragma once
// Time-driven values: eased open/close transitions and delayed hover tooltips.

#include <chrono>
#include <optional>
#include <string>

#include "ruvo_ui/geometry.h"
#include "ruvo_ui/widget.h"

namespace ruvo_ui {

class Painter;
class TextRenderer;
struct Theme;

// Eases between closed (0) and open (1). Reversing mid-way starts from where it is, so a
// quick open-close never jumps.
class Transition {
 public:
  explicit Transition(std::chrono::milliseconds duration = std::chrono::milliseconds(180), bool open = false);

  void set_open(bool open, Clock::time_point now);
  bool is_open() const { return open_; }
  // With reduced motion every change is immediate.
  void set_reduce_motion(bool on) { reduce_motion_ = on; }

  double value(Clock::time_point now) const;  // eased, 0..1
  bool animating(Clock::time_point now) const;

 private:
  double progress(Clock::time_point now) const;  // linear, 0..1 from start to target

  std::chrono::milliseconds duration_;
  bool open_;
  bool reduce_motion_ = false;
  double from_ = 0;
  Clock::time_point start_{};
};

// Shows a text after the pointer has rested on the same thing for a while.
class TooltipHost {
 public:
  explicit TooltipHost(std::chrono::milliseconds delay = std::chrono::milliseconds(550));

  // The text under the pointer now, or nothing. A different text restarts the wait.
  void update(std::optional<std::string> text, Point pointer, Clock::time_point now);
  void hide();

  bool visible(Clock::time_point now) const;
  // Still waiting to appear: the window needs another frame then.
  bool waiting(Clock::time_point now) const;
  const std::string& text() const { return text_; }
  Point anchor() const { return anchor_; }
  Clock::time_point shows_at() const { return since_ + delay_; }

 private:
  std::chrono::milliseconds delay_;
  std::string text_;
  bool active_ = false;
  Point anchor_;
  Clock::time_point since_{};
};

// Draws the host's tooltip below and right of the pointer, kept inside `window`.
void draw_hover_tooltip(Painter& p, const TextRenderer& text, const Theme& theme, const TooltipHost& host, Rect window,
                        Clock::time_point now);

}  // namespace ruvo_ui
