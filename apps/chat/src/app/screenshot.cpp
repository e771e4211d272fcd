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
#include "identity/atomic_file.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

ruvo_ui::Theme shots_theme() {
  const char* v = std::getenv("RUVO_SHOTS_THEME");
  const std::string_view name = v ? v : "";
  ruvo_ui::Theme theme = name == "light"           ? ruvo_ui::Theme::light()
                         : name == "high-contrast" ? ruvo_ui::Theme::high_contrast()
                                                   : ruvo_ui::Theme::dark();
  const char* rm = std::getenv("RUVO_SHOTS_REDUCE_MOTION");
  const std::string_view motion = rm ? rm : "";
  theme.reduce_motion = motion == "1" || motion == "true" || motion == "yes";
  return theme;
}

}  // namespace

base::Result<std::filesystem::path> publish_png(const std::filesystem::path& output, std::span<const uint8_t> png) {
  const std::filesystem::path dir = output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
  const std::string name = output.has_filename() ? output.filename().string() : std::string("chat.png");
  const std::filesystem::path target = dir / name;
  const std::filesystem::path partial = dir / fmt::format(".{}.partial-{}", name, ::getpid());
  if (auto written = atomic_file::write_creating_parent(partial, png); !written) return base::err(written.error());
  std::error_code ec;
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
      "attach", "attach-loading", "attach-error", "edit", "composer", "call", "share", "floating-call-attached",
      "floating-call", "floating-call-hover", "floating-call-returning", "floating-call-returned"};
  if (!known.contains(scene)) return;  // unknown or none: the defaults as they are
  // Unless a scene says otherwise the detail pane is closed and no thread is open.
  if (scene != "context") {
    s.right.override_choice = FlapState::closed;
    s.right.value = 0;
    if (scene != "thread-narrow" && scene != "collaboration") s.thread_parent.reset();
  }
  if (scene == "narrow") {
    s.left.override_choice = FlapState::closed;
    s.left.value = 0;
  } else if (scene == "history") {
    s.list_scroll = 220;
    s.follow_latest = false;
  } else if (scene == "people" || scene == "thread-narrow") {
    s.right.override_choice = FlapState::open;
    s.right.value = 1;
  } else if (scene == "collaboration") {
    s.right.override_choice = FlapState::open;
  } else if (scene == "starter") {
    s.starter_scene = true;
  } else if (scene == "edit" || scene == "composer") {
    s.thread_focus = false;
  }
}

base::Result<void> render_screenshot(const ruvo_ui::launch::ScreenshotRequest& request) {
  if (!request.output) return base::err("missing screenshot output");
  // A fresh window on a demonstration document of its own, as a person would first see it.
  crdt::Document doc;
  ruvo_ui::App toolkit("io.ruvo.chat", shots_theme());
  register_chat_actions(toolkit.action_registry_mut());
  ruvo_actions::ActionHost host(toolkit.action_registry(), [&doc] { return &doc; });
  auto app = std::make_unique<ChatApp>(screenshot_identity(), &host, false);
  stage_scene(app->state_mut(), request.scene.value_or(""));

  const auto [width, height] = request.size.value_or(std::make_pair(1280u, 800u));
  ruvo_ui::Theme theme = shots_theme();
  if (request.scale) theme.text_scale = *request.scale;
  const ruvo_ui::TextRenderer text(theme.text_scale);
  const auto permissions = ruvo_ui::PermissionContext::permissive();
  const ruvo_ui::PresenceCtx presence;

  app->sync(&doc);
  ruvo_ui::OffscreenRenderer renderer(width, height);
  if (auto drawn = renderer.render_resilient(*app, theme, text, permissions, presence); !drawn) {
    return base::err(drawn.error());
  }
  auto png = renderer.encode_png();
  if (!png) return base::err(png.error());
  auto written = publish_png(*request.output, *png);
  if (!written) return base::err(written.error());
  fmt::print("chat: wrote shot to {}\n", request.output->string());
  return {};
}

}  // namespace chat
