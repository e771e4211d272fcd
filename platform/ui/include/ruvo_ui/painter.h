#pragma once
// The drawing surface widgets paint on: anti-aliased shapes in logical pixels.

#include "ruvo_ui/color.h"
#include "ruvo_ui/geometry.h"
#include "ruvo_ui/image.h"

class QPainter;

namespace ruvo_ui {

class Painter {
 public:
  explicit Painter(QPainter& qt);

  void fill_rect(Rect r, Color c);
  void fill_rounded(Rect r, double radius, Color c);
  void stroke_rounded(Rect r, double radius, double width, Color c);
  void fill_circle(Point center, double radius, Color c);
  void stroke_circle(Point center, double radius, double width, Color c);
  void line(Point a, Point b, double width, Color c);
  // A soft shadow around a rounded rectangle, fading out over `blur` pixels.
  void shadow(Rect r, double radius, double blur, Color c);
  void fill_vertical_gradient(Rect r, double radius, Color top, Color bottom);
  // Scales the whole image into `dst` (aspect not kept); see paint_image_cover for cropping.
  void draw_image(const Image& image, Rect dst);

  // Clip and opacity nest; every push has its pop.
  void push_clip(Rect r);
  void push_clip_rounded(Rect r, double radius);
  void push_opacity(double opacity);
  void push_translate(double dx, double dy);
  void push_scale(Point center, double k);
  void pop();

  QPainter& qt() { return qt_; }

 private:
  QPainter& qt_;
};

// Paints the image scaled to cover `dst` (cropping the overflow, centred), clipped to a
// rounded rectangle.
void paint_image_cover(Painter& p, const Image& image, Rect dst, double radius);

}  // namespace ruvo_ui
