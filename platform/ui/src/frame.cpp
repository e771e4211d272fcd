/*
 * Draws one frame of a widget onto an image surface. It lays the widget out at the surface's
 * logical size when needed, draws it, and overlays a toolkit notice in a rounded box near the
 * bottom centre. notice_rect and draw_frame shape the notice the same way, so the box a click is
 * tested against matches the box drawn.
 */
#include "frame.h"

#include <QPainter>
#include <exception>

#include "qt_convert.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"

namespace ruvo_ui {

Rect logical_rect(const QImage& surface) {
  const qreal dpr = surface.devicePixelRatio();
  // The logical size is pixels divided by the device pixel ratio: 1600×1200 at ratio 2 gives
  // 800×600.
  return {0, 0, surface.width() / dpr, surface.height() / dpr};
}

namespace {
constexpr double notice_size = 13;
std::vector<Span> notice_spans(const std::string& notice, const Theme& theme) {
  TextStyle style;
  style.size = notice_size;
  style.color = theme.text;
  return {{notice, style}};
}
}  // namespace

Rect notice_rect(const TextRenderer& text, const std::string& notice, Rect window) {
  // The box is at most 560 scaled units wide and 32 narrower than the window; the text wraps 32
  // narrower still, leaving 16 on each side.
  const double width = std::min(560.0 * text.text_scale(), window.width() - 32);
  // The spans differ by theme only in colour, so any theme gives the same shape here.
  const auto layout = RichTextLayout::shape(text, notice_spans(notice, Theme::dark()), width - 32);
  const double w = layout.width() + 32;
  const double h = layout.height() + 24;
  const double left = window.left + (window.width() - w) / 2;
  // The box is centred horizontally and sits 24 above the window's bottom.
  return Rect::from_xywh(left, window.bottom - h - 24, w, h);
}

base::Result<void> draw_frame(Widget& widget, QImage& surface, const FrameInputs& in) {
  const Rect window = logical_rect(surface);
  surface.fill(qt::color(in.theme.background));
  QPainter qp(&surface);
  Painter painter(qp);
  try {
    // take_layout_dirty is called first, so its flag is taken even when a relayout was requested
    // anyway.
    if (widget.take_layout_dirty() || in.relayout) {
      widget.apply_layout(resolve_layout(widget.build_layout(window), window));
    }
    DrawCtx ctx{painter, in.text, in.theme, window, Clock::now()};
    widget.draw_with_contexts(ctx, in.permissions, in.presence);
    if (in.notice && !in.notice->empty()) {
      const Rect box = notice_rect(in.text, *in.notice, window);
      painter.fill_rounded(box.translated(0, 3), 12, Color{0, 0, 0, 0.3f});
      painter.fill_rounded(box, 12, in.theme.raised);
      painter.stroke_rounded(box, 12, 1, in.theme.warning);
      const auto layout = RichTextLayout::shape(in.text, notice_spans(*in.notice, in.theme), box.width() - 32);
      in.text.draw_rich(painter, layout, {box.left + 16, box.top + 12});
    }
  } catch (const std::exception& e) {
    return base::err(std::string("drawing failed: ") + e.what());
  } catch (...) {
    return base::err("drawing failed");
  }
  return {};
}

}  // namespace ruvo_ui
