#pragma once
// Conversions between the toolkit's plain types and Qt's. Internal to the toolkit.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

#include <string>
#include <string_view>

#include "ruvo_ui/color.h"
#include "ruvo_ui/geometry.h"

namespace ruvo_ui::qt {

inline QColor color(Color c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }
inline Color from_qcolor(const QColor& c) {
  return {static_cast<float>(c.redF()), static_cast<float>(c.greenF()), static_cast<float>(c.blueF()),
          static_cast<float>(c.alphaF())};
}
inline QRectF rect(Rect r) { return QRectF(r.left, r.top, r.width(), r.height()); }
inline QPointF point(Point p) { return QPointF(p.x, p.y); }
inline QString str(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string utf8(const QString& s) { return s.toStdString(); }

// Every surface the toolkit paints on is a QImage at 96 dots per inch, so that a point of
// text size is one logical pixel whatever the screen says.
inline constexpr int dots_per_meter = 3780;
QImage make_surface(int width, int height, qreal device_pixel_ratio);

}  // namespace ruvo_ui::qt
