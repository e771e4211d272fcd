/*
 * Renders the chat window offscreen in a named demonstration scene and publishes it as a PNG.
 * render_screenshot builds a document, toolkit and app. It then calls stage_scene on the state
 * before the first sync and stage_scene_after_sync once synced data exists. It draws up to two
 * frames, encodes them and hands the bytes to publish_png. publish_png writes a partial file
 * beside the target and renames it into place, so the target is replaced only by a complete image.
 */
#include "app/screenshot.h"

#include "actions/dispatch.h"
#include "ruvo_ui/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>

#include "app/chat_app.h"
#include "render_call/call_view.h"
#include "doc/records.h"
#include "identity/atomic_file.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

ruvo_ui::Theme shots_theme() {
  // Unset or unrecognised values give the dark theme; only "light" and "high-contrast" choose
  // otherwise.
  const char* v = std::getenv("RUVO_SHOTS_THEME");
  const std::string_view name = v ? v : "";
  ruvo_ui::Theme theme = name == "light"           ? ruvo_ui::Theme::light()
                         : name == "high-contrast" ? ruvo_ui::Theme::high_contrast()
                                                   : ruvo_ui::Theme::dark();
  const char* rm = std::getenv("RUVO_SHOTS_REDUCE_MOTION");
  const std::string_view motion = rm ? rm : "";
  // Only "1", "true" or "yes" turn reduced motion on; any other value leaves it off.
  theme.reduce_motion = motion == "1" || motion == "true" || motion == "yes";
  return theme;
}

}  // namespace

namespace {

std::filesystem::path output_dir(const std::filesystem::path& output) {
  // A bare file name has no parent, so the current directory is used.
  return output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
}
std::string output_name(const std::filesystem::path& output) {
  // A path with no file name, such as "shots/", falls back to chat.png.
  return output.has_filename() ? output.filename().string() : std::string("chat.png");
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& output, int pid) {
  // The partial file sits in the target's own directory, hidden and tagged with the process id,
  // e.g. ".chat.png.partial-4121", so two runs do not share one.
  return output_dir(output) / fmt::format(".{}.partial-{}", output_name(output), pid);
}

base::Result<std::filesystem::path> publish_png(const std::filesystem::path& output, std::span<const uint8_t> png) {
  const std::filesystem::path target = output_dir(output) / output_name(output);
  const std::filesystem::path partial = partial_path(output, ::getpid());
  if (auto written = atomic_file::write_creating_parent(partial, png); !written) return base::err(written.error());
  std::error_code ec;
  // A rename within one directory does not move data between filesystems; on failure the partial
  // file is removed before the error returns.
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return base::err(fmt::format("could not write {}: {}", target.string(), ec.message()));
  }
  return target;
}

void stage_scene(ChatState& s, std::string_view scene) {
  static const std::set<std::string_view> known = {
      "narrow", "history", "compact", "people", "thread-narrow", "collaboration", "starter", "context", "msgmenu",
      "attach", "attach-loading", "attach-error", "edit", "composer", "call", "call-video", "call-screen", "share", "floating-call-attached",
      "floating-call", "floating-call-hover", "floating-call-returning", "floating-call-returned"};
  // Empty or unknown names return before anything is changed.
  if (!known.contains(scene)) return;  // unknown or none: the defaults as they are
  // Unless a scene says otherwise the detail pane is closed and no thread is open.
  if (scene != "context") {
    s.right.override_choice = FlapState::closed;
    s.right.value = 0;
    if (scene != "thread-narrow" && scene != "collaboration") s.nav.thread_parent.reset();
  }
  if (scene == "narrow") {
    s.left.override_choice = FlapState::closed;
    s.left.value = 0;
  } else if (scene == "history") {
    s.nav.list_scroll = 220;
    // Scrolled back and no longer following, so new messages do not pull the list to the bottom.
    s.nav.follow_latest = false;
  } else if (scene == "people" || scene == "thread-narrow") {
    s.right.override_choice = FlapState::open;
    // Value 1 shows the pane fully slid in on the first frame.
    s.right.value = 1;
  } else if (scene == "collaboration") {
    // Only the choice is set; the pane's slide value is left as it was.
    s.right.override_choice = FlapState::open;
  } else if (scene == "starter") {
    s.starter_scene = true;
  } else if (scene == "edit" || scene == "composer") {
    s.nav.thread_focus = false;
  }
  // The scenes of a call: the local person is in the huddle.
  if (scene == "collaboration" || scene.starts_with("call") || scene == "share" || scene.starts_with("floating-call")) {
    s.call.in_call = true;
    s.call.call_channel = "c_huddle";
    // The stage is expanded for the full call scenes and "share", not for the floating card or
    // "collaboration".
    s.call.stage_expanded = scene == "call" || scene == "call-video" || scene == "call-screen" || scene == "share";
    s.call.sharing = scene == "share";
  }
}

namespace {
// A stand-in for a camera's picture: a lit face-sized disc on a shaded backdrop, in a hue
// of its own, so that cropping and scaling show in the render.
ruvo_ui::Image stand_in_picture(size_t which) {
  constexpr int w = 640, h = 480;
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t{w} * h * 4);
  // The index wraps around this table, so any participant index gets a colour.
  static constexpr uint32_t hues[] = {0x3B6EA8, 0x8A5A9E, 0x4E8F6A, 0xA86B3B, 0x2F8C8C};
  const ruvo_ui::Color base = ruvo_ui::Color::hex(hues[which % std::size(hues)]);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = x - w / 2.0, dy = y - h * 0.55;
      // A disc of radius 120 centred at (320, 264).
      const bool face = dx * dx + dy * dy < 120.0 * 120.0;
      // The disc is brightened by 1.25 and clamped at 255, e.g. a component of 200 becomes 250.
      // The backdrop darkens from 0.55 at the top towards 1.0 at the bottom.
      const double shade = face ? 1.25 : 0.55 + 0.45 * y / h;
      uint8_t* p = &(*pixels)[(size_t(y) * w + size_t(x)) * 4];
      p[0] = static_cast<uint8_t>(std::min(255.0, base.r * 255 * shade));
      p[1] = static_cast<uint8_t>(std::min(255.0, base.g * 255 * shade));
      p[2] = static_cast<uint8_t>(std::min(255.0, base.b * 255 * shade));
      p[3] = 255;
    }
  }
  // The pixel buffer is shared with the image it is wrapped in.
  return ruvo_ui::Image::wrap_rgba(pixels, pixels->data(), w, h);
}

// A stand-in for a presented screen, as it arrives: 1280 × 960 with a 16:10 desktop inside
// its bars, showing a document with a title bar, a sidebar, lines of text and a chart.
ruvo_ui::Image stand_in_screen() {
  // Rows 80 to 880 hold the desktop; the rows above and below stay black.
  constexpr int w = 1280, h = 960, top = 80, bottom = 880;  // 1280 × 800 of desktop
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t{w} * h * 4);
  // Fills the half-open rectangle [x0, x1) × [y0, y1) with an opaque colour; the caller keeps it
  // in bounds.
  auto fill = [&](int x0, int y0, int x1, int y1, uint32_t rgb) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = &(*pixels)[(size_t(y) * w + size_t(x)) * 4];
        p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb), p[3] = 255;
      }
    }
  };
  fill(0, 0, w, h, 0x000000);
  fill(0, top, w, bottom, 0xF4F5F7);
  fill(0, top, w, top + 44, 0x2B2F36);
  fill(0, top + 44, 220, bottom, 0xE3E6EB);
  // Eight sidebar lines whose right ends step back by 30 in a cycle of three.
  for (int i = 0; i < 8; ++i) fill(24, top + 76 + i * 36, 180 - (i % 3) * 30, top + 90 + i * 36, 0xB9BEC8);
  fill(260, top + 80, 860, top + 104, 0x30343B);
  for (int i = 0; i < 6; ++i) fill(260, top + 140 + i * 30, 1180 - (i % 4) * 90, top + 154 + i * 30, 0x9AA0AB);
  static constexpr int bars[] = {180, 260, 220, 330, 290, 380};
  // Six chart bars, 90 wide and 140 apart, standing 60 above the desktop's bottom, their heights
  // taken from the table.
  for (int i = 0; i < 6; ++i) fill(300 + i * 140, bottom - 60 - bars[i], 390 + i * 140, bottom - 60, 0x4A7FD4);
  return ruvo_ui::Image::wrap_rgba(pixels, pixels->data(), w, h);
}
}  // namespace

void ChatApp::stage_scene_after_sync(std::string_view scene, ruvo_ui::Rect window, const ruvo_ui::TextRenderer& text) {
  // The window is stored first, since the context menu and the card placement below work within
  // it.
  window_ = window;
  if (scene == "call-video") {
    // Everyone on camera but the second caller, whose tile keeps its face.
    const auto people = stage_participants(state_);
    for (size_t i = 0; i < people.size(); ++i) {
      // Participant index 2 keeps no picture, so its tile is drawn without a camera image.
      if (i == 2) continue;
      const ruvo_ui::Image picture = stand_in_picture(i);
      if (people[i].local) state_.pictures.preview = picture;
      else state_.pictures.cameras[people[i].user] = picture;
    }
  } else if (scene == "call-screen") {
    // The first other caller presents a screen; the others are on camera.
    auto& members = state_.voice_members[state_.call.call_channel];
    bool presenting = false;
    for (VoiceMemberView& m : members) {
      if (state_.is_local(m.user)) continue;
      if (!presenting) {
        m.sharing = presenting = true;
        state_.pictures.screens[m.user] = stand_in_screen();
      } else {
        // The index grows with each camera added, so each presenter's neighbour gets its own hue;
        // index 0 goes to the local preview.
        state_.pictures.cameras[m.user] = stand_in_picture(state_.pictures.cameras.size() + 1);
      }
    }
    state_.pictures.preview = stand_in_picture(0);
  } else if (scene == "context") {
    const HitTarget channel = hit::Channel{"c_frontend"};
    open_context_menu({240, 230}, &channel, text);
  } else if (scene == "msgmenu") {
    const HitTarget message = hit::MessageMenu{"m_me2"};
    open_context_menu({360, 300}, &message, text);
  } else if (scene == "attach" || scene == "attach-loading" || scene == "attach-error") {
    AttachmentFlow& a = state_.attachments;
    a.picker_open = true;
    a.picker_entries = {{"ruvo-demo://call-grid", "call-overlay-v3.png", 84992, false},
                        {"ruvo-demo://shared-shot", "design-handoff.png", 132480, false}};
    if (scene == "attach-loading") {
      a.picker_entries.clear();
      // With no entries and request 0, the picker shows only the loading status.
      a.picker_request = 0;
      a.status = "Loading attachments…";
    } else if (scene == "attach-error") {
      // The entries stay, so the error shows over a filled list.
      a.status = "Attachment import failed: file is unavailable";
    }
  } else if (scene == "edit") {
    state_.nav.thread_focus = false;
    start_edit("m_me2");
    // start_edit comes first; the text set here then replaces the edited message's text and the
    // cursor is moved to its end.
    editors_.edit.set_text(
        "That's the one. Starting a huddle to walk through the grid \u2014 jump in. Moving it to 3pm so the west-coast "
        "folks can make it.");
    editors_.edit.set_cursor_end();
  } else if (scene.starts_with("floating-call")) {
    // The card is moved the way a person would move it, then held where the scene needs it.
    placement_.set_size_hint(floating_card_size(window, text.text_scale()));
    // The layout is computed at text scale 1, whatever the renderer's scale.
    const ruvo_ui::Rect content = card_content(compute_regions(window, 1, breakpoints_for(window.width(), 1), state_));
    const ruvo_ui::Rect card = placement_.rect(content, window);
    // The grip is the card's top centre, 10 px down, where a person would take hold of it.
    const ruvo_ui::Point grip{(card.left + card.right) / 2, card.top + 10};
    if (scene == "floating-call" || scene == "floating-call-hover") {
      placement_.begin_drag(grip, content, window);
      // The drag moves left by 45% of the window's width and down by 42% of its height before it
      // ends.
      placement_.update_drag({grip.x - window.width() * 0.45, grip.y + window.height() * 0.42});
      placement_.end_drag(window);
      if (scene == "floating-call-hover") {
        const ruvo_ui::Rect moved = placement_.rect(content, window);
        // The pointer rests inside the moved card, 62% across and 24 px above its bottom.
        state_.pointer = ruvo_ui::Point{moved.left + moved.width() * 0.62, moved.bottom - 24};
      }
    } else if (scene == "floating-call-returning") {
      // The handoff is pinned at 0.45.
      placement_.pin_handoff_for_visual_review(true, 0.45);
    } else if (scene == "floating-call-returned") {
      placement_.detach_to_desktop();
      placement_.return_to_window();
      // Detached and returned, then pinned at 1.0.
      placement_.pin_handoff_for_visual_review(true, 1.0);
    }
  } else if (scene == "composer" && doc_) {
    state_.nav.thread_focus = false;
    {
      auto tx = doc_->transaction();
      set_draft(tx, composer_key(state_.nav.current_channel),
                "Shipping the composer on the shared TextInput \u2014 real caret, selection, and Ctrl+C/V now.\nEnter "
                "sends, Shift+Enter for a new line.\nPlease check teh adress");
    }
    refresh_now();
  }
}

base::Result<void> render_screenshot(const ruvo_ui::launch::ScreenshotRequest& request) {
  // Without an output path nothing is set up or drawn.
  if (!request.output) return base::err("missing screenshot output");
  // A fresh window on a demonstration document of its own, as a person would first see it.
  crdt::Document doc;
  ruvo_ui::App toolkit("io.ruvo.chat", shots_theme());
  register_chat_actions(toolkit.action_registry_mut());
  ruvo_actions::ActionHost host(toolkit.action_registry(), [&doc] { return &doc; });
  auto app = std::make_unique<ChatApp>(screenshot_identity(), &host, false);
  // Staged before the first sync, so these choices are in place when the state is built from the
  // document.
  stage_scene(app->state_mut(), request.scene.value_or(""));

  // Defaults to 1280 × 800 when no size is asked for.
  const auto [width, height] = request.size.value_or(std::make_pair(1280u, 800u));
  ruvo_ui::Theme theme = shots_theme();
  // A requested scale overrides the environment's theme for drawing and text, but not the
  // toolkit's theme.
  if (request.scale) theme.text_scale = *request.scale;
  const ruvo_ui::TextRenderer text(theme.text_scale);
  const auto permissions = ruvo_ui::PermissionContext::permissive();
  const ruvo_ui::PresenceCtx presence;

  app->sync(&doc);
  app->stage_scene_after_sync(request.scene.value_or(""),
                              {0, 0, static_cast<double>(width), static_cast<double>(height)}, text);
  ruvo_ui::OffscreenRenderer renderer(width, height);
  // The first frame asks for the pictures it shows; the second shows them decoded.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto drawn = renderer.render_resilient(*app, theme, text, permissions, presence); !drawn) {
      return base::err(drawn.error());
    }
    // If decoding is not done within 10 seconds the loop stops. The frame already drawn is then
    // encoded, possibly without its pictures.
    if (!app->images().wait_idle(std::chrono::seconds(10))) break;
  }
  auto png = renderer.encode_png();
  if (!png) return base::err(png.error());
  // Published through the partial file, so a failure leaves any earlier shot at the target in
  // place.
  auto written = publish_png(*request.output, *png);
  if (!written) return base::err(written.error());
  fmt::print("chat: wrote shot to {}\n", request.output->string());
  return {};
}

}  // namespace chat
