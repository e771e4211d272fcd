#pragma once
// Logical-pixel geometry shared by layout, drawing and hit testing.

#include <algorithm>

namespace ruvo_ui {

struct Point {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

// Edges rather than origin + extent: hit lists and clipping compare edges.
struct Rect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  static Rect from_xywh(double x, double y, double w, double h) { return {x, y, x + w, y + h}; }

  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  // Left and top edges inside, right and bottom outside, so neighbours never both claim a point.
  bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  Rect inset(double d) const { return {left + d, top + d, right - d, bottom - d}; }
  Rect inset(double dx, double dy) const { return {left + dx, top + dy, right - dx, bottom - dy}; }
  Rect translated(double dx, double dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  Rect intersected(const Rect& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
  Point center() const { return {(left + right) / 2, (top + bottom) / 2}; }

  bool operator==(const Rect&) const = default;
};

}  // namespace ruvo_ui
