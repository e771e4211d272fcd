/*
 * Wraps a chat app over the demonstration document (the app is built with false, unlike a live
 * window) in a test window that registers the chat actions, syncs once, draws itself offscreen and
 * lets a test point, click, type and run semantic actions on it. `size` holds the last drawn
 * dimensions and is shared by render, snapshot, send and semantic. Every input helper runs its
 * event through the app and then redraws at that size and the current text scale, so hit
 * rectangles and state read afterwards belong to the frame after the input. Hit lookups only see
 * what the most recent frame recorded.
 */
#pragma once
// A window over a demonstration document with a real action host, drawn offscreen, and
// the pointer and keys a person would use on it.

#include <string_view>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {

struct Window {
  crdt::Document doc;
  ruvo_actions::ActionRegistry registry;
  ruvo_actions::ActionHost host{registry, [this] { return &doc; }};
  // Fields are built in declaration order, so `host` already exists when the app receives its
  // address here.
  ChatApp app{screenshot_identity(), &host, false};
  ruvo_ui::Theme theme = ruvo_ui::Theme::dark();
  ruvo_ui::TextRenderer text{1.0f};
  ruvo_ui::Rect size{0, 0, 1280, 800};

  // Actions are registered before the first sync so that anything the app dispatches can find its
  // handler, and the sync fills the state before any render.
  Window() {
    register_chat_actions(registry);
    app.sync(&doc);
  }
  // Text scale is set on both the theme and the text renderer before drawing, and `size` is
  // updated so later input and snapshots use these dimensions; the result is whether the offscreen
  // render reported success.
  bool render(uint32_t w = 1280, uint32_t h = 800, float scale = 1,
              const ruvo_ui::PermissionContext& permissions = ruvo_ui::PermissionContext::permissive()) {
    theme.text_scale = scale;
    text.set_text_scale(scale);
    size = {0, 0, static_cast<double>(w), static_cast<double>(h)};
    ruvo_ui::OffscreenRenderer renderer(w, h);
    return renderer.render_resilient(app, theme, text, permissions, ruvo_ui::PresenceCtx{}).ok();
  }
  // Looks only at hits recorded by the most recent frame, so it reflects the last render or input
  // helper.
  bool has(std::string_view semantic) const { return app.hits().find(semantic) != nullptr; }
  // The window as drawn now, to look at its pixels.
  ruvo_ui::Image snapshot() {
    // Draws again at the last rendered size with permissive rights, ignoring the render result,
    // and returns that frame's pixels.
    ruvo_ui::OffscreenRenderer renderer(static_cast<uint32_t>(size.right), static_cast<uint32_t>(size.bottom));
    (void)renderer.render_resilient(app, theme, text, ruvo_ui::PermissionContext::permissive(), ruvo_ui::PresenceCtx{});
    return renderer.image();
  }

  // Input arrives between frames; each helper draws the next frame afterwards, as the
  // toolkit would.
  bool send(const ruvo_ui::Event& e) {
    ruvo_ui::EventCtx ctx{&doc, text, theme, size, ruvo_ui::Clock::now()};
    const bool consumed = app.handle_event(e, ctx);
    render(static_cast<uint32_t>(size.right), static_cast<uint32_t>(size.bottom), text.text_scale());
    return consumed;
  }
  // A missing target gives (-1, -1), so clicking an absent semantic lands outside the window
  // rather than failing.
  ruvo_ui::Point center_of(std::string_view semantic) const {
    const Hit* h = app.hits().find(semantic);
    return h ? ruvo_ui::Point{(h->rect.left + h->rect.right) / 2, (h->rect.top + h->rect.bottom) / 2}
             : ruvo_ui::Point{-1, -1};
  }
  // Press and release are separate events, each followed by its own redraw, as a real pointer
  // would produce.
  void click(ruvo_ui::Point p, ruvo_ui::MouseButton b = ruvo_ui::MouseButton::Primary) {
    send(ruvo_ui::PointerPress{p, b, {}, 1});
    send(ruvo_ui::PointerRelease{p, b, {}});
  }
  void click(std::string_view semantic) { click(center_of(semantic)); }
  void right_click(std::string_view semantic) { click(center_of(semantic), ruvo_ui::MouseButton::Secondary); }
  // The key press carries no text; typed characters go through `type` as a text commit instead.
  bool key(ruvo_ui::Key k, ruvo_ui::Modifiers mods = {}) { return send(ruvo_ui::KeyPress{k, "", mods}); }
  void type(std::string_view typed) { send(ruvo_ui::TextCommit{std::string(typed)}); }
  // Same route as `send`, but through the app's semantic action entry point, as assistive
  // technology would invoke a control by its id.
  bool semantic(std::string_view id) {
    ruvo_ui::EventCtx ctx{&doc, text, theme, size, ruvo_ui::Clock::now()};
    const bool done = app.perform_semantic_action(id, ctx);
    render(static_cast<uint32_t>(size.right), static_cast<uint32_t>(size.bottom), text.text_scale());
    return done;
  }
  const ChatState& s() const { return app.state(); }
};

}  // namespace chat
