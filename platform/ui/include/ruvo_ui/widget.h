#pragma once
// The interface between the toolkit and the application's root widget.
//
// Each frame the toolkit calls, in order: `sync` with the document, `build_layout` and
// `apply_layout`, then `draw_with_contexts`. Input arrives through `handle_event` between
// frames. The toolkit repaints only after input, after a document change, while
// `needs_animation_frame` says something moves, or when a `tick` says something changed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo_actions/action.h"
#include "ruvo_ui/access.h"
#include "ruvo_ui/event.h"
#include "ruvo_ui/geometry.h"
#include "ruvo_ui/layout.h"
#include "ruvo_ui/notify.h"
#include "ruvo_ui/realtime.h"
#include "ruvo_ui/search.h"

namespace crdt {
class Document;
}

namespace ruvo_ui {

class Painter;
class TextRenderer;
class PermissionContext;
struct PresenceCtx;
struct Theme;

using Document = crdt::Document;
using Clock = std::chrono::steady_clock;

struct DrawCtx {
  Painter& painter;
  const TextRenderer& text;
  const Theme& theme;
  Rect window;
  Clock::time_point now;
};

struct EventCtx {
  Document* doc;  // null until a document is open
  const TextRenderer& text;
  const Theme& theme;
  Rect window;
  Clock::time_point now;
};

// Operations come as the action framework describes them.
using OperationKind = ruvo_actions::OperationKind;
using OperationOutcome = ruvo_actions::OperationOutcome;

class Widget {
 public:
  virtual ~Widget() = default;

  virtual void sync(Document* doc) = 0;
  virtual LayoutNode build_layout(Rect window) { return LayoutNode::fill("root"); }
  virtual void apply_layout(const ResolvedLayout& layout) {}
  virtual void draw(DrawCtx& ctx) = 0;
  virtual void draw_with_contexts(DrawCtx& ctx, const PermissionContext& permissions, const PresenceCtx& presence) {
    draw(ctx);
  }
  // True when the event was consumed.
  virtual bool handle_event(const Event& event, EventCtx& ctx) = 0;
  virtual std::string_view name() const = 0;
  virtual AccessNode accessibility() const { return {}; }
  virtual std::optional<Rect> synthetic_accessibility_rect(std::string_view id) const { return std::nullopt; }
  virtual bool focus_synthetic_accessibility(std::string_view id) { return false; }
  virtual bool perform_semantic_action(std::string_view id, EventCtx& ctx) { return false; }
  // Replaces the text of the input with this semantic id, as assistive technology may.
  virtual bool set_semantic_text(std::string_view id, std::string_view text, EventCtx& ctx) { return false; }
  // Scrolls the scrollable node with this id by `pages` (negative: up, towards the start).
  virtual bool scroll_semantic(std::string_view id, int pages, EventCtx& ctx) { return false; }
  virtual OperationOutcome handle_operation(OperationKind kind, std::string_view type_key,
                                            std::span<const uint8_t> json, Document* doc) {
    return OperationOutcome::not_handled();
  }
  // What can be acted on, for menus, key bindings and outside callers: the whole forest,
  // and the one resource an address names.
  virtual std::vector<ruvo_actions::Resource> resource_tree() const { return {}; }
  virtual std::optional<ruvo_actions::Resource> resource_for_address(std::string_view address) const {
    return std::nullopt;
  }
  // A fresh provider for the global search, built from what the widget shows now.
  virtual std::unique_ptr<SearchProvider> search_provider() const { return nullptr; }
  // Handing a running realtime session (a call) between this window and another surface:
  // what it is, as a payload with its marker; taking one up; and the toolkit's requests to
  // leave or to continue one, which the widget acts on at its next sync.
  virtual std::optional<RealtimePayload> export_continuation() const { return std::nullopt; }
  virtual bool import_continuation(const RealtimePayload& payload, Document* doc) { return false; }
  virtual void realtime_handover(const RealtimeHandover& event) {}
  // Requests for the toolkit that came of a hand-over, taken once.
  virtual std::vector<RealtimeHostRequest> take_host_requests() { return {}; }
  // A surface of the widget's own on the desktop, outside the window (a call card torn
  // off): its size while the widget wants one, how it is drawn (the context's window is
  // the surface), and the input that lands on it.
  virtual std::optional<Size> desktop_surface_size() const { return std::nullopt; }
  virtual void draw_desktop_surface(DrawCtx& ctx) {}
  virtual bool handle_desktop_surface_event(const Event& event, EventCtx& ctx) { return false; }
  // The surface's accessibility tree as last drawn, and pressing one of its elements.
  virtual AccessNode desktop_surface_accessibility() const { return {}; }
  virtual bool perform_desktop_surface_action(std::string_view id, EventCtx& ctx) { return false; }
  // Taken once per frame: true asks the toolkit to lay out again before drawing.
  virtual bool take_layout_dirty() { return false; }
  virtual bool needs_animation_frame() const { return false; }

  // Work that goes on while nobody touches the window (keeping a shared document in step
  // with other devices, say). The toolkit calls `tick` on the UI thread every
  // `tick_interval` (never while it is zero; asked again after each tick and frame) and soon
  // after the waker it hands over is called; true when the document or what is drawn changed.
  virtual bool tick(Document* doc, Clock::time_point now) { return false; }
  virtual std::chrono::milliseconds tick_interval() const { return std::chrono::milliseconds{0}; }
  // The waker may be called from any thread and only asks for a tick; the toolkit replaces
  // it with null before it goes away, and the widget must not call the old one after that.
  virtual void set_waker(std::function<void()> wake) {}
  // Something to tell the person in the window's notice bar, taken once.
  virtual std::optional<std::string> take_notice() { return std::nullopt; }
  // What the person should hear of while they are not looking at the window, taken after
  // each tick and frame: the toolkit raises a desktop notification for each while the
  // window is not focused, and drops them while it is. A notification clicked brings the
  // window forward and hands its target back here.
  virtual std::vector<Notification> take_notifications() { return {}; }
  // What a screen reader should say of what just changed (a message arriving in the open
  // conversation, a call joined), taken after each tick and frame, each a short sentence.
  // Said only while assistive technology listens, and dropped otherwise.
  virtual std::vector<std::string> take_announcements() { return {}; }
  virtual void open_notification(std::string_view target) {}
};

}  // namespace ruvo_ui
