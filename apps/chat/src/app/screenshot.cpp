#include "app/screenshot.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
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

base::Result<void> render_screenshot(const ruvo_ui::launch::ScreenshotRequest& request) {
  if (!request.output) return base::err("missing screenshot output");
  auto app = std::make_unique<ChatApp>(screenshot_identity(), nullptr, false);

  const auto [width, height] = request.size.value_or(std::make_pair(1280u, 800u));
  ruvo_ui::Theme theme = shots_theme();
  if (request.scale) theme.text_scale = *request.scale;
  const ruvo_ui::TextRenderer text(theme.text_scale);
  const auto permissions = ruvo_ui::PermissionContext::permissive();
  const ruvo_ui::PresenceCtx presence;

  app->sync(nullptr);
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
