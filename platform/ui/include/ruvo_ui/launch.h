#pragma once
// Start-up: the application describes itself and the toolkit runs it.
//
// Command line of the toolkit (the application may take flags of its own first, through
// `Description::take_arguments`):
//   --screenshot PATH   render offscreen to PATH through the screenshot hook, then exit
//   --scene NAME        which scene to render (one of the description's scene names)
//   --size WxH          logical size of the rendering
//   --scale S           text scale

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ruvo_ui/persist.h"

namespace ruvo_ui {

class Widget;
class App;

namespace launch {

struct WindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ScreenshotRequest {
  std::optional<std::filesystem::path> output;
  std::optional<std::string> scene;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<float> scale;
};

struct Description {
  std::string app_id;
  std::vector<std::string> screenshot_scenes;
  // Built once the application object holds the document and the registered actions.
  std::function<std::unique_ptr<Widget>(App&)> root_widget;
  std::function<base::Result<void>(const ScreenshotRequest&)> screenshot;
  // The application's own flags: takes those it knows out of `args` before the toolkit reads
  // the rest. An error ends the start with it and the usage, which `usage` adds a line to.
  std::function<base::Result<void>(std::vector<std::string>& args)> take_arguments;
  std::string usage;
  std::function<void(App&)> register_actions;
  std::function<WindowSize()> window_size;
  std::function<persist::Handle(const persist::Owner&, const persist::Options&)> open_document;
  // Draw the window without the desktop's decorations.
  bool frameless = false;
  // Keep the open document saved while the program runs.
  bool save_document = true;
  // Publish the widget's accessibility tree to assistive technology.
  bool expose_accessibility = true;
};

// Parses the toolkit's flags. Unknown arguments are errors, so a typo never silently opens
// a window instead of writing a file.
base::Result<std::optional<ScreenshotRequest>> parse_arguments(const std::vector<std::string>& args);

// Runs the program: the window and its event loop, or one offscreen screenshot. Returns
// the process exit status.
int run_or_exit(Description description, int argc, char** argv);

}  // namespace launch
}  // namespace ruvo_ui
