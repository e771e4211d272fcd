/*
 * Drives time-based UI motion: Transition eases a value between 0 (closed) and 1 (open) over a
 * fixed duration. TooltipHost tracks a hover text and when its delay has passed.
 * draw_hover_tooltip paints the tip near the pointer, kept inside the window. Callers pass the
 * current time to every query, so the objects hold no timers of their own.
 */
#include "ruvo_ui/motion.h"

#include <algorithm>

#include "ruvo_ui/color.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {

Transition::Transition(std::chrono::milliseconds duration, bool open)
    : duration_(duration), open_(open), from_(open ? 1 : 0) {}

double Transition::progress(Clock::time_point now) const {
  // Reduced motion or a zero duration ends every change at once.
  if (reduce_motion_ || duration_.count() <= 0) return 1;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  return std::clamp(elapsed / std::chrono::duration<double>(duration_).count(), 0.0, 1.0);
}

void Transition::set_open(bool open, Clock::time_point now) {
  if (open == open_) return;
  // Starting from the current value means a reversal partway through continues from where the
  // motion is, without a jump.
  from_ = value(now);
  open_ = open;
  start_ = now;
}

double Transition::value(Clock::time_point now) const {
  const double t = progress(now);
  // At t = 0.5 the eased value is 1 - 0.125 = 0.875, so most of the distance is covered early.
  const double eased = 1 - (1 - t) * (1 - t) * (1 - t);  // ease out: quick start, soft landing
  const double target = open_ ? 1 : 0;
  return from_ + (target - from_) * eased;
}

bool Transition::animating(Clock::time_point now) const { return progress(now) < 1; }

TooltipHost::TooltipHost(std::chrono::milliseconds delay) : delay_(delay) {}

void TooltipHost::update(std::optional<std::string> text, Point pointer, Clock::time_point now) {
  if (!text || text->empty()) {
    hide();
    return;
  }
  // A new text restarts the delay. The same text keeps its original start, so small pointer moves
  // do not postpone the tip.
  if (!active_ || *text != text_) {
    text_ = std::move(*text);
    since_ = now;
    active_ = true;
    anchor_ = pointer;
  } else if (now < since_ + delay_) {
    // The tip follows the pointer until it shows, then stays put so it can be read.
    anchor_ = pointer;
  }
}

void TooltipHost::hide() {
  active_ = false;
  text_.clear();
}

bool TooltipHost::visible(Clock::time_point now) const { return active_ && now >= since_ + delay_; }
bool TooltipHost::waiting(Clock::time_point now) const { return active_ && now < since_ + delay_; }

void draw_hover_tooltip(Painter& p, const TextRenderer& text, const Theme& theme, const TooltipHost& host, Rect window,
                        Clock::time_point now) {
  if (!host.visible(now)) return;
  constexpr double size = 12;
  const double scale = text.text_scale();
  // The tip is at most 420 scaled pixels wide, and narrower in windows that leave less than that
  // plus a 16-pixel margin.
  const double max_width = std::min(420.0 * scale, window.width() - 16);
  TextStyle style;
  style.size = size;
  style.color = theme.text;
  const std::vector<Span> spans{{host.text(), style}};
  const RichTextLayout layout = RichTextLayout::shape(text, spans, max_width - 20 * scale);
  const double w = layout.width() + 20 * scale;
  const double h = layout.height() + 12 * scale;
  double x = host.anchor().x + 12;
  double y = host.anchor().y + 20;
  // The max() keeps the clamp range valid when the tip is wider than the window. It then sits at
  // the left margin.
  x = std::clamp(x, window.left + 8, std::max(window.left + 8, window.right - 8 - w));
  // Near the bottom edge the tip flips above the pointer.
  if (y + h > window.bottom - 8) y = host.anchor().y - 8 - h;
  const Rect box = Rect::from_xywh(x, y, w, h);
  // A translucent copy two pixels lower serves as the shadow.
  p.fill_rounded(box.translated(0, 2), 8, Color{0, 0, 0, 0.25f});
  p.fill_rounded(box, 8, theme.raised);
  p.stroke_rounded(box, 8, 1, Colors::hairline_on(theme.raised));
  text.draw_rich(p, layout, {box.left + 10 * scale, box.top + 6 * scale});
}

}  // namespace ruvo_ui
