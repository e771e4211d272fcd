#pragma once
// Offscreen rendering of the window to a PNG file, for the toolkit's screenshot mode.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"
#include "ruvo_ui/launch.h"

namespace chat {

struct ChatState;

base::Result<void> render_screenshot(const ruvo_ui::launch::ScreenshotRequest& request);

// Sets up the window state a scene shows; an unknown name changes nothing.
void stage_scene(ChatState& state, std::string_view scene);

// Writes the bytes beside the output under a temporary name, then renames it over the
// output, so an existing file is only ever replaced whole. Returns the path written.
// The temporary name a process writes under before the rename: hidden, and with its
// process id, so that two processes rendering one output never share it.
std::filesystem::path partial_path(const std::filesystem::path& output, int pid);
base::Result<std::filesystem::path> publish_png(const std::filesystem::path& output, std::span<const uint8_t> png);

}  // namespace chat
