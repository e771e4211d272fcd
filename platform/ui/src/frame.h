#pragma once
// One frame of a widget onto a surface: the same path for the window and offscreen.

#include <QImage>
#include <string>

#include "base/result.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/theme.h"
#include "ruvo_ui/widget.h"

namespace ruvo_ui {

struct FrameInputs {
  const Theme& theme;
  const TextRenderer& text;
  const PermissionContext& permissions;
  const PresenceCtx& presence;
  bool relayout = true;
  // A message from the toolkit itself (about saving, say), drawn over the widget.
  const std::string* notice = nullptr;
};

// Where the notice goes in a window of this size, so that a click can dismiss it.
Rect notice_rect(const TextRenderer& text, const std::string& notice, Rect window);

// Lays the widget out at the surface's logical size (when asked to, or when it says its
// layout is dirty) and draws it. Exceptions from the widget stop the drawing, not the frame.
base::Result<void> draw_frame(Widget& widget, QImage& surface, const FrameInputs& in);

Rect logical_rect(const QImage& surface);

}  // namespace ruvo_ui
