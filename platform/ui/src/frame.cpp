#include "frame.h"

#include <QPainter>
#include <exception>

#include "qt_convert.h"
#include "ruvo_ui/painter.h"

namespace ruvo_ui {

Rect logical_rect(const QImage& surface) {
  const qreal dpr = surface.devicePixelRatio();
  return {0, 0, surface.width() / dpr, surface.height() / dpr};
}

base::Result<void> draw_frame(Widget& widget, QImage& surface, const FrameInputs& in) {
  const Rect window = logical_rect(surface);
  surface.fill(qt::color(in.theme.background));
  QPainter qp(&surface);
  Painter painter(qp);
  try {
    if (widget.take_layout_dirty() || in.relayout) {
      widget.apply_layout(resolve_layout(widget.build_layout(window), window));
    }
    DrawCtx ctx{painter, in.text, in.theme, window, Clock::now()};
    widget.draw_with_contexts(ctx, in.permissions, in.presence);
  } catch (const std::exception& e) {
    return base::err(std::string("drawing failed: ") + e.what());
  } catch (...) {
    return base::err("drawing failed");
  }
  return {};
}

}  // namespace ruvo_ui
