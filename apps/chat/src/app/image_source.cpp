#include "app/image_source.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <string>

#include "mirvane/blobstore.h"

namespace chat {
namespace {

struct Rgb {
  double r, g, b;
};

// Splits a packed 0xRRGGBB value into three channel values in 0..255.
constexpr Rgb hex(uint32_t v) {
  return {static_cast<double>((v >> 16) & 0xff), static_cast<double>((v >> 8) & 0xff), static_cast<double>(v & 0xff)};
}

// Adds the same amount to each channel, capped at 255, so already-bright channels saturate rather
// than wrap.
Rgb lighten(Rgb c, double amount) {
  return {std::min(c.r + amount, 255.0), std::min(c.g + amount, 255.0), std::min(c.b + amount, 255.0)};
}

// Clamps to 0..255 and truncates; for example, 149.9 becomes 149.
uint8_t channel(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Out-of-canvas pixels and non-positive coverage are ignored, and coverage above 1 counts as 1.
// Colour is mixed linearly: at k = 0.5, painting 200 over 100 gives 150. Alpha is always set
// opaque.
void blend(Canvas& c, int64_t x, int64_t y, Rgb colour, double coverage) {
  if (coverage <= 0 || x < 0 || y < 0 || x >= c.width || y >= c.height) return;
  const double k = std::min(coverage, 1.0);
  uint8_t* p = &c.rgba[(static_cast<size_t>(y) * c.width + static_cast<size_t>(x)) * 4];
  p[0] = channel(k * colour.r + (1 - k) * p[0]);
  p[1] = channel(k * colour.g + (1 - k) * p[1]);
  p[2] = channel(k * colour.b + (1 - k) * p[2]);
  p[3] = 255;
}

void vertical_gradient(Canvas& c, Rgb top, Rgb bottom) {
  for (uint32_t y = 0; y < c.height; ++y) {
    // A one-row canvas would divide by zero, so it gets t = 0 and is painted entirely in the top
    // colour.
    const double t = c.height > 1 ? static_cast<double>(y) / (c.height - 1) : 0;
    const Rgb row{top.r + t * (bottom.r - top.r), top.g + t * (bottom.g - top.g), top.b + t * (bottom.b - top.b)};
    for (uint32_t x = 0; x < c.width; ++x) blend(c, x, y, row, 1);
  }
}

// How much of the pixel sampled at (px, py) a rounded rectangle covers.
double rounded_coverage(double x, double y, double w, double h, double radius, double px, double py) {
  if (px < x || px > x + w || py < y || py > y + h) return 0;
  // The radius is limited to half the shorter side, so a small box becomes a capsule instead of
  // having overlapping corners.
  const double r = std::max(0.0, std::min({radius, w / 2, h / 2}));
  // dx and dy are how far the sample lies into a corner square along each axis. Either being zero
  // means the sample is in a straight band and fully covered.
  const double dx = std::max({r + x - px, px - (x + w - r), 0.0});
  const double dy = std::max({r + y - py, py - (y + h - r), 0.0});
  if (dx == 0 || dy == 0) return 1;
  // Inside a corner, coverage drops from 1 to 0 over about one pixel around the arc. With r = 12,
  // a sample at dx = dy = 8 (distance ≈ 11.3) is fully covered, while dx = dy = 9 (≈ 12.7) gives
  // 0.
  return std::clamp(r + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
}

template <class Coverage>
void over_box(Canvas& c, double x, double y, double w, double h, Rgb colour, Coverage coverage) {
  // Covers every pixel whose cell overlaps the box, sampling at pixel centres (i + 0.5, j + 0.5).
  for (auto j = static_cast<int64_t>(std::floor(y)); j <= static_cast<int64_t>(std::ceil(y + h)) - 1; ++j) {
    for (auto i = static_cast<int64_t>(std::floor(x)); i <= static_cast<int64_t>(std::ceil(x + w)) - 1; ++i) {
      blend(c, i, j, colour, coverage(static_cast<double>(i) + 0.5, static_cast<double>(j) + 0.5));
    }
  }
}

void rounded_rect(Canvas& c, double x, double y, double w, double h, Rgb colour, double radius) {
  over_box(c, x, y, w, h, colour, [&](double px, double py) { return rounded_coverage(x, y, w, h, radius, px, py); });
}

void disc(Canvas& c, double cx, double cy, double r, Rgb colour) {
  over_box(c, cx - r, cy - r, 2 * r, 2 * r, colour,
           [&](double px, double py) { return std::clamp(r + 0.5 - std::hypot(px - cx, py - cy), 0.0, 1.0); });
}

}  // namespace

Canvas call_grid_picture() {
  Canvas c(640, 360);
  vertical_gradient(c, hex(0x1A1C26), hex(0x11121A));
  struct Tile {
    double x, y;
    uint32_t body, avatar;
    bool talking;
  };
  constexpr Tile tiles[] = {{26, 26, 0x3A4A78, 0x789EFF, true},
                            {328, 26, 0x463C60, 0xB096F4, false},
                            {26, 188, 0x365454, 0x78D6C8, false},
                            {328, 188, 0x5C4842, 0xF0B296, false}};
  for (const Tile& t : tiles) {
    rounded_rect(c, t.x, t.y, 286, 146, hex(t.body), 12);
    rounded_rect(c, t.x, t.y, 286, 73, lighten(hex(t.body), 18), 12);
    // Two concentric discs: the inner, lightened one leaves a 6-pixel outer ring in the base
    // colour.
    disc(c, t.x + 143, t.y + 67.16, 35.04, hex(t.avatar));
    disc(c, t.x + 143, t.y + 67.16, 29.04, lighten(hex(t.avatar), 26));
    rounded_rect(c, t.x + 12, t.y + 116, 125.84, 18, hex(0x0C0D12), 6);
    if (t.talking) {
      // Outer rounded-rect coverage minus the inset one leaves only a 3-pixel band, drawn as the
      // talking tile's outline.
      over_box(c, t.x, t.y, 286, 146, hex(0x58D68C), [&](double px, double py) {
        return std::max(rounded_coverage(t.x, t.y, 286, 146, 12, px, py) -
                            rounded_coverage(t.x + 3, t.y + 3, 280, 140, 9, px, py),
                        0.0);
      });
    }
  }
  return c;
}

Canvas shared_shot_picture() {
  Canvas c(620, 400);
  vertical_gradient(c, hex(0x20222C), hex(0x16171F));
  rounded_rect(c, 28, 28, 564, 344, hex(0xF4F5F8), 16);
  rounded_rect(c, 28, 28, 564, 46, hex(0x5E7AE8), 16);
  for (const double x : {50.0, 70.0, 90.0}) disc(c, x, 51, 6, hex(0xFFFFFF));
  for (int line = 0; line < 6; ++line) {
    const double y = 102 + 38 * line;
    const bool accented = line == 0 || line == 3;
    rounded_rect(c, 52, y, accented ? 462.47999999999996 : 349.68, 16, hex(0xD4D8E0), 5);
    if (accented) rounded_rect(c, 52, y, 90, 16, hex(0x7E96F0), 5);
  }
  return c;
}

std::optional<std::vector<uint8_t>> encode_png(const Canvas& c) {
  // The QImage reads the canvas's rows in place with a stride of width × 4, so the canvas must
  // outlive the save call, which it does here.
  const QImage image(c.rgba.data(), static_cast<int>(c.width), static_cast<int>(c.height),
                     static_cast<qsizetype>(c.width) * 4, QImage::Format_RGBA8888);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // Both a failed buffer open and a failed PNG encode become nothing, never partial bytes.
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> image_source(std::string_view url) {
  if (url.starts_with("ruvo-demo://")) {
    // Both prefixes are 12 characters long, so substr(12) is the name or the blob key. An unknown
    // demo name gives nothing.
    const std::string_view name = url.substr(12);
    if (name == "call-grid") return encode_png(call_grid_picture());
    if (name == "shared-shot") return encode_png(shared_shot_picture());
    return std::nullopt;
  }
  if (url.starts_with("ruvo-blob://")) {
    auto bytes = mirvane::blobstore::get(url.substr(12));
    // A missing blob and an empty one are treated alike, so callers never receive zero bytes.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace chat
