/*
 * Places a panel relative to a window's content and tracks moving it between three modes: attached
 * under the chrome, floating at an offset inside bounds, or handed off to the desktop. rect
 * answers from an ongoing drag first, then from mode_. begin_drag, update_drag and end_drag are
 * meant to come in that order, and end_drag picks the new mode from where the pointer was
 * released. handoff_ drives a leave or return animation that presentation_transform reads and that
 * can be pinned at a fixed progress. last_rect_ keeps the panel's window rect for drawing during
 * the handoff.
 */
#include "ruvo_ui/floating.h"

#include <algorithm>
#include <cmath>

namespace ruvo_ui {
namespace {

// Keeps the size and moves the rect into bounds; when it is wider than bounds, the max keeps the
// clamp range valid and the rect aligns left. With bounds 0..100, width 30 and left 90, the result
// starts at 70.
Rect clamp_into(Rect r, Rect bounds) {
  const double w = r.width(), h = r.height();
  const double x = std::clamp(r.left, bounds.left, std::max(bounds.left, bounds.right - w));
  const double y = std::clamp(r.top, bounds.top, std::max(bounds.top, bounds.bottom - h));
  return {x, y, x + w, y + h};
}

// A cubic ease-out, fast at first and slow at the end: ease_out(0.5) = 0.875.
double ease_out(double t) { return 1 - std::pow(1 - std::clamp(t, 0.0, 1.0), 3); }

}  // namespace

Rect FloatingPlacement::attached_rect(Rect content) const {
  // Hung from the top-right corner below the window's header, never shorter than the
  // chrome asks for.
  const double w = std::min(size_.width, std::max(0.0, content.width() - chrome_.left - chrome_.right));
  const double right = content.right - chrome_.right;
  const double top = content.top + chrome_.top + attached_drop;
  return {right - w, top, right, top + std::max(size_.height, chrome_.height)};
}

Rect FloatingPlacement::rect(Rect content, Rect bounds) const {
  if (drag_) {
    // During a drag, the rect is the origin rect moved by the pointer's travel since the drag
    // began.
    const Rect moved{drag_->origin.left + drag_->pointer.x - drag_->start.x,
                     drag_->origin.top + drag_->pointer.y - drag_->start.y,
                     drag_->origin.right + drag_->pointer.x - drag_->start.x,
                     drag_->origin.bottom + drag_->pointer.y - drag_->start.y};
    return moved;  // follows the pointer, even out of the window, until let go
  }
  switch (mode_) {
    case Mode::Attached: return attached_rect(content);
    case Mode::Floating:
      return clamp_into(Rect::from_xywh(bounds.left + offset_.x, bounds.top + offset_.y, size_.width, size_.height), bounds);
    case Mode::Desktop:
      // Still drawn in the window while it animates away, or is held for a look.
      return handoff_ && (handoff_->pinned || is_handoff_animating(Clock::now())) ? last_rect_ : Rect{};
  }
  return {};
}

void FloatingPlacement::begin_drag(Point pointer, Rect content, Rect bounds) {
  // Snapshots the rect as currently drawn, whatever the mode, so the drag starts from where the
  // panel is.
  last_rect_ = rect(content, bounds);
  drag_ = Drag{pointer, pointer, last_rect_};
}

void FloatingPlacement::update_drag(Point pointer) {
  if (drag_) drag_->pointer = pointer;
}

void FloatingPlacement::end_drag(Rect bounds, Clock::time_point now) {
  if (!drag_) return;
  const Drag d = *drag_;
  // Cleared before deciding, so rect stops following the pointer whichever branch runs.
  drag_.reset();
  const double dx = d.pointer.x - d.start.x, dy = d.pointer.y - d.start.y;
  const Rect released{d.origin.left + dx, d.origin.top + dy, d.origin.right + dx, d.origin.bottom + dy};
  // Releasing with the pointer outside bounds detaches the panel; its rect is first clamped back
  // into bounds for drawing while it animates away.
  if (!bounds.contains(d.pointer)) {
    last_rect_ = clamp_into(released, bounds);
    detach_to_desktop(now);
    return;
  }
  // Near where it attaches: back under the chrome.
  const Rect home = attached_rect(bounds);
  // The panel snaps home when its top-left corner is within snap_distance of home.
  if (std::hypot(released.left - home.left, released.top - home.top) <= snap_distance) {
    mode_ = Mode::Attached;
    return;
  }
  // The floating panel keeps size_ rather than the dragged rect's size. offset_ is stored relative
  // to bounds, so rect places it again when bounds move.
  const Rect kept = clamp_into({released.left, released.top, released.left + size_.width, released.top + size_.height},
                               bounds);
  offset_ = {kept.left - bounds.left, kept.top - bounds.top};
  mode_ = Mode::Floating;
}

void FloatingPlacement::detach_to_desktop(Clock::time_point now) {
  // last_rect_ is filled with a size_ rect at the origin only when it is empty and the panel is
  // not already on the desktop.
  if (mode_ != Mode::Desktop && last_rect_.empty()) last_rect_ = Rect::from_xywh(0, 0, size_.width, size_.height);
  mode_ = Mode::Desktop;
  // A null pin starts a live animation from now.
  handoff_ = Handoff{false, now, std::nullopt};
}

void FloatingPlacement::return_to_window(Clock::time_point now) {
  mode_ = Mode::Attached;
  handoff_ = Handoff{true, now, std::nullopt};
}

bool FloatingPlacement::is_handoff_animating(Clock::time_point now) const {
  return handoff_ && !handoff_->pinned && now - handoff_->start < handoff_duration;
}

FloatingPlacement::Transform FloatingPlacement::presentation_transform(Clock::time_point now) const {
  if (!handoff_) return {};
  // A pinned progress replaces the elapsed fraction; live, halfway through handoff_duration gives
  // 0.5.
  const double linear = handoff_->pinned ? *handoff_->pinned
                                         : std::chrono::duration<double>(now - handoff_->start) /
                                               std::chrono::duration<double>(handoff_duration);
  // Once the live animation ends, the default transform applies.
  if (!handoff_->pinned && linear >= 1) return {};
  // Leaving: shrinks a little, rises and fades. Returning: the same, played backwards.
  const double away = handoff_->returning ? 1 - ease_out(linear) : ease_out(linear);
  // Leaving at linear 0.5 gives away = 0.875, scale 0.895, a rise of 21 and an opacity of 0.125.
  return {1 - 0.12 * away, 0, -24 * away, 1 - away};
}

void FloatingPlacement::pin_handoff_for_visual_review(bool returning, double progress) {
  handoff_ = Handoff{returning, Clock::now(), std::clamp(progress, 0.0, 1.0)};
  // A returning pin leaves mode_ untouched.
  if (!returning) mode_ = Mode::Desktop;
}

void FloatingPlacement::reset_transient() {
  drag_.reset();
  handoff_.reset();
  adopted_.reset();
  // Desktop mode falls back to attached because the handoff that showed it is gone.
  if (mode_ == Mode::Desktop) mode_ = Mode::Attached;
}

}  // namespace ruvo_ui
