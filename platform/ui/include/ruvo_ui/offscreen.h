#pragma once
// Draws a widget into memory and encodes it as PNG: screenshots and visual tests.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "ruvo_ui/image.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {

class Widget;
class TextRenderer;

class OffscreenRenderer {
 public:
  // Width and height in logical pixels; `device_scale` renders at a higher density.
  OffscreenRenderer(uint32_t width, uint32_t height, float device_scale = 1.0f);
  ~OffscreenRenderer();

  // Lays the widget out at the renderer's size and draws it. A widget that fails while
  // drawing leaves whatever it drew so far on a clean background, and the error is reported
  // rather than losing the whole frame.
  base::Result<void> render_resilient(Widget& widget, const Theme& theme, const TextRenderer& text,
                                      const PermissionContext& permissions, const PresenceCtx& presence);

  base::Result<std::vector<uint8_t>> encode_png() const;
  Image image() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo_ui
