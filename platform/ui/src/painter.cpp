/*
 * Implements the toolkit's drawing primitives over a QPainter, along with the Image wrapper and
 * surface creation. Each shape method saves and restores the painter around its own pen and brush,
 * so it leaves no state behind. The push_ methods save without restoring, and each must be matched
 * by exactly one pop, which undoes the most recent push. paint_image_cover shows the pairing:
 * clip, draw, pop.
 */
#include "ruvo_ui/painter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "qt_convert.h"

namespace ruvo_ui {

namespace qt {
QImage make_surface(int width, int height, qreal dpr) {
  // Sizes are logical and the buffer is in device pixels, at least 1×1: 100×50 at ratio 1.5 gives
  // 150×75, and setting the ratio lets painting go on in logical coordinates.
  QImage img(std::max(1, static_cast<int>(width * dpr)), std::max(1, static_cast<int>(height * dpr)),
             QImage::Format_ARGB32_Premultiplied);
  img.setDotsPerMeterX(dots_per_meter);
  img.setDotsPerMeterY(dots_per_meter);
  img.setDevicePixelRatio(dpr);
  return img;
}
}  // namespace qt

Image Image::wrap_rgba(std::shared_ptr<const void> owner, const uint8_t* rgba, int width, int height) {
  // Any missing pointer or non-positive size yields an invalid Image.
  if (!owner || !rgba || width <= 0 || height <= 0) return {};
  // The picture's memory stays with its owner; the image holds a reference until Qt is done.
  auto* held = new std::shared_ptr<const void>(std::move(owner));
  // Rows must be tightly packed RGBA, since the stride is width*4. The cleanup runs when Qt drops
  // the last copy of the pixels, deleting the heap-held shared_ptr and so releasing the owner.
  auto image = std::make_shared<const QImage>(
      rgba, width, height, width * 4, QImage::Format_RGBA8888,
      [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, held);
  return Image(std::move(image));
}

int Image::width() const { return image_ ? image_->width() : 0; }
int Image::height() const { return image_ ? image_->height() : 0; }
Color Image::pixel(int x, int y) const {
  // Coordinates outside the image, or no image at all, give a default Color.
  if (!image_ || x < 0 || y < 0 || x >= image_->width() || y >= image_->height()) return {};
  return qt::from_qcolor(image_->pixelColor(x, y));
}

Painter::Painter(QPainter& qt) : qt_(qt) {
  qt_.setRenderHint(QPainter::Antialiasing, true);
  qt_.setRenderHint(QPainter::TextAntialiasing, true);
  qt_.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

void Painter::fill_rect(Rect r, Color c) { qt_.fillRect(qt::rect(r), qt::color(c)); }

void Painter::fill_rounded(Rect r, double radius, Color c) {
  if (r.empty()) return;
  // The radius is capped at half the shorter side: a 40×10 rect with radius 8 draws with 5, so the
  // ends become semicircles instead of overlapping.
  radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
  qt_.save();
  qt_.setPen(Qt::NoPen);
  qt_.setBrush(qt::color(c));
  qt_.drawRoundedRect(qt::rect(r), radius, radius);
  qt_.restore();
}

void Painter::shadow(Rect r, double radius, double blur, Color c) {
  if (r.empty() || blur <= 0) return;
  // Rings growing outwards, each fainter: close enough to a gaussian for a popup's edge.
  constexpr int steps = 6;
  // Each of the six rings gets a sixth of the alpha (0.6 becomes 0.1 each). Since every ring
  // covers the shape, they stack to full strength near the edge and thin out outward.
  const Color ring = c.with_alpha(c.a / steps);
  for (int i = steps; i >= 1; --i) {
    const double grow = blur * i / steps;
    // Every ring also sits a quarter of the blur lower, so the shadow falls below the shape: with
    // blur 8 the outermost ring reaches 8 past each side and is shifted down by 2.
    fill_rounded({r.left - grow, r.top - grow + blur / 4, r.right + grow, r.bottom + grow + blur / 4}, radius + grow, ring);
  }
}

void Painter::stroke_rounded(Rect r, double radius, double width, Color c) {
  if (r.empty()) return;
  // Stroke inside the rectangle so a border never bleeds past the shape it outlines.
  const Rect inner = r.inset(width / 2);
  // The radius shrinks with the inset so the stroke's outer edge follows the original outline:
  // width 2 and radius 6 draw at radius 5 on a rect inset by 1.
  radius = std::clamp(radius - width / 2, 0.0, std::min(inner.width(), inner.height()) / 2);
  qt_.save();
  qt_.setPen(QPen(qt::color(c), width));
  qt_.setBrush(Qt::NoBrush);
  qt_.drawRoundedRect(qt::rect(inner), radius, radius);
  qt_.restore();
}

void Painter::fill_circle(Point center, double radius, Color c) {
  qt_.save();
  qt_.setPen(Qt::NoPen);
  qt_.setBrush(qt::color(c));
  qt_.drawEllipse(qt::point(center), radius, radius);
  qt_.restore();
}

void Painter::stroke_circle(Point center, double radius, double width, Color c) {
  qt_.save();
  qt_.setPen(QPen(qt::color(c), width));
  qt_.setBrush(Qt::NoBrush);
  qt_.drawEllipse(qt::point(center), radius, radius);
  qt_.restore();
}

void Painter::line(Point a, Point b, double width, Color c) {
  qt_.save();
  qt_.setPen(QPen(qt::color(c), width, Qt::SolidLine, Qt::RoundCap));
  qt_.drawLine(qt::point(a), qt::point(b));
  qt_.restore();
}

void Painter::fill_vertical_gradient(Rect r, double radius, Color top, Color bottom) {
  // The gradient runs along y only, from r.top to r.bottom, in the painter's current coordinates.
  QLinearGradient g(QPointF(0, r.top), QPointF(0, r.bottom));
  g.setColorAt(0, qt::color(top));
  g.setColorAt(1, qt::color(bottom));
  qt_.save();
  qt_.setPen(Qt::NoPen);
  qt_.setBrush(g);
  qt_.drawRoundedRect(qt::rect(r), radius, radius);
  qt_.restore();
}

void Painter::draw_image(const Image& image, Rect dst) {
  if (!image.valid() || dst.empty()) return;
  qt_.drawImage(qt::rect(dst), image.qimage());
}

void Painter::push_clip(Rect r) {
  qt_.save();
  // IntersectClip narrows any clip already pushed rather than replacing it, so nested clips can
  // only shrink.
  qt_.setClipRect(qt::rect(r), Qt::IntersectClip);
}

void Painter::push_clip_rounded(Rect r, double radius) {
  qt_.save();
  QPainterPath path;
  path.addRoundedRect(qt::rect(r), radius, radius);
  qt_.setClipPath(path, Qt::IntersectClip);
}

void Painter::push_opacity(double opacity) {
  qt_.save();
  // Opacity multiplies with that of enclosing pushes, and the factor is clamped to 0..1: 0.5
  // inside 0.5 gives 0.25.
  qt_.setOpacity(qt_.opacity() * std::clamp(opacity, 0.0, 1.0));
}

void Painter::push_translate(double dx, double dy) {
  qt_.save();
  qt_.translate(dx, dy);
}

// Translate, scale, translate back, so the scale is about center: that point stays put while
// everything else moves toward or away from it.
void Painter::push_scale(Point center, double k) {
  qt_.save();
  qt_.translate(center.x, center.y);
  qt_.scale(k, k);
  qt_.translate(-center.x, -center.y);
}

void Painter::pop() { qt_.restore(); }

void paint_image_cover(Painter& p, const Image& image, Rect dst, double radius) {
  if (!image.valid() || dst.empty() || image.width() == 0 || image.height() == 0) return;
  // Cover fit takes the larger ratio, so the image fills dst on both axes, then centres it and
  // clips the overflow. A 200×100 image into 100×100 gets scale 1 and is drawn 200×100 starting 50
  // left of dst.
  const double scale = std::max(dst.width() / image.width(), dst.height() / image.height());
  const double w = image.width() * scale;
  const double h = image.height() * scale;
  const Rect target = Rect::from_xywh(dst.left + (dst.width() - w) / 2, dst.top + (dst.height() - h) / 2, w, h);
  p.push_clip_rounded(dst, radius);
  p.draw_image(image, target);
  p.pop();
}

}  // namespace ruvo_ui
