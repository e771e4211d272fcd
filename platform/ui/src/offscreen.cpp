/*
 * Renders a widget tree into an in-memory premultiplied QImage and hands the result out as PNG
 * bytes or as an Image. The constructor sizes the surface once, render_resilient draws into it
 * through draw_frame, and encode_png and image both read whatever the surface holds when they are
 * called.
 */
#include "ruvo_ui/offscreen.h"

#include <QBuffer>
#include <QImageWriter>

#include "frame.h"
#include "qt_convert.h"

namespace ruvo_ui {

struct OffscreenRenderer::Impl {
  QImage surface;
};

OffscreenRenderer::OffscreenRenderer(uint32_t width, uint32_t height, float device_scale)
    : impl_(std::make_unique<Impl>()) {
  // A zero or negative scale falls back to 1; a scale of 0 passed through would make make_surface
  // clamp the buffer to 1×1.
  impl_->surface = qt::make_surface(static_cast<int>(width), static_cast<int>(height),
                                    device_scale > 0 ? device_scale : 1.0f);
}

OffscreenRenderer::~OffscreenRenderer() = default;

base::Result<void> OffscreenRenderer::render_resilient(Widget& widget, const Theme& theme, const TextRenderer& text,
                                                       const PermissionContext& permissions,
                                                       const PresenceCtx& presence) {
  return draw_frame(widget, impl_->surface, FrameInputs{theme, text, permissions, presence, true});
}

base::Result<std::vector<uint8_t>> OffscreenRenderer::encode_png() const {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // The writer needs an open device; the encoded PNG accumulates in bytes through the buffer.
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  // Straight RGBA in the file; premultiplied is only how we draw.
  if (!writer.write(impl_->surface.convertToFormat(QImage::Format_RGBA8888))) {
    return base::err("could not encode PNG: " + writer.errorString().toStdString());
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The copy shares pixels with the surface until the surface is next painted, when Qt detaches it,
// so the Image keeps this frame after later renders.
Image OffscreenRenderer::image() const { return Image(std::make_shared<const QImage>(impl_->surface)); }

}  // namespace ruvo_ui
