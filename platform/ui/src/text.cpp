/*
 * Turns UTF-8 strings into measured and drawn text for the UI. Every string measured, drawn or
 * shaped here first passes through sanitize_for_display, which caps its length in code points and
 * drops long runs of combining marks. TextRenderer measures and draws single lines with the fonts
 * it owns; a line holding symbols or emoji has its width cached and is rendered once into an image
 * that the fonts keep and reuse. RichTextLayout::shape joins styled spans into one wrapped
 * QTextLayout that the caller keeps. draw_rich paints that layout's chips and glyphs into an image
 * once per device pixel ratio and blits the image on later draws.
 */
#include "ruvo_ui/text.h"


#include <QChar>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "base/utf8.h"
#include "fonts.h"
#include "qt_convert.h"
#include "ruvo_ui/painter.h"

namespace ruvo_ui {

namespace {

bool is_mark(char32_t cp) {
  // Only the three Unicode mark categories count, so a long run of combining marks can be thinned
  // by sanitize_for_display while base letters are never dropped.
  switch (QChar::category(cp)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
      return true;
    default:
      return false;
  }
}

// Lines are drawn one at a time: a line break inside would stack glyphs on one baseline.
QString single_line(std::string_view text) {
  // A line is capped at 4000 code points before its breaks and tabs become spaces. Each
  // replacement is one UTF-16 unit for one, so the string keeps its length.
  QString s = qt::str(sanitize_for_display(text, 4000));
  for (QChar& c : s)
    if (c == u'\n' || c == u'\r' || c == u'\t') c = u' ';
  return s;
}

}  // namespace

std::string sanitize_for_display(std::string_view text, size_t max_chars) {
  constexpr int max_marks_in_a_row = 8;
  // Fast path: text that is all ASCII and within the limit holds no marks and needs no cut, so it
  // is returned unchanged. ASCII text longer than the limit still takes the loop and is cut there.
  bool plain = text.size() <= max_chars;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  if (plain) return std::string(text);

  std::string out;
  // A code point takes at most four UTF-8 bytes, so this covers the cut output without growing.
  out.reserve(std::min(text.size(), max_chars * 4));
  size_t count = 0;
  int marks = 0;
  for (size_t i = 0; i < text.size();) {
    // next reads the code point at i and moves i past it; the loop has no other step.
    const char32_t cp = base::utf8::next(text, i);
    if (is_mark(cp)) {
      // Marks past the eighth in a row are skipped before the length check, so they neither count
      // toward max_chars nor trigger the ellipsis. For example, a letter followed by ten marks
      // keeps eight of them, and the count restarts at the next non-mark.
      if (++marks > max_marks_in_a_row) continue;
    } else {
      marks = 0;
    }
    // The limit is checked before a code point is appended, so the ellipsis appears only when more
    // text remains. With max_chars 3, "abcd" gives "abc…", while a three-code-point text is
    // returned whole.
    if (count == max_chars) {
      out += "…";
      break;
    }
    base::utf8::append(out, cp);
    ++count;
  }
  return out;
}

TextRenderer::TextRenderer(float text_scale) : scale_(text_scale), fonts_(std::make_unique<Fonts>()) {}
TextRenderer::~TextRenderer() = default;

// Any scale that is not positive, including NaN (which fails the comparison), falls back to 1.0,
// so sizes multiplied by scale_ never collapse to zero or go negative.
void TextRenderer::set_text_scale(float scale) { scale_ = scale > 0 ? scale : 1.0f; }

namespace {

// Symbols and emoji live in fonts whose glyphs are costly to load again and again.
bool has_symbols(std::string_view text) {
  // This byte test decides both the cached measuring path in measure_weighted and the cached image
  // path in draw_text_weighted, so the two always pick the same way for a string.
  for (unsigned char c : text) {
    if (c >= 0xE2) return true;  // lead bytes of U+2000 and above
  }
  return false;
}

// One line of text with its emoji sequences in the colour font; false when it has none,
// and the plain path draws it.
bool lay_out_emoji_line(QTextLayout& layout, const QString& s, const QFont& font) {
  // When it returns true, the layout holds one line at the origin and callers read lineAt(0). On
  // false the layout is left untouched.
  QList<QTextLayout::FormatRange> formats = fonts_detail::emoji_formats(s);
  if (formats.isEmpty()) return false;
  layout.setText(s);
  layout.setFont(font);
  layout.setFormats(formats);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setPosition(QPointF(0, 0));
  layout.endLayout();
  return true;
}

}  // namespace

// Width in device-independent pixels of the sanitized single line at size × scale. Empty text
// costs no font lookup.
double TextRenderer::measure_weighted(std::string_view text, double size, int weight) const {
  if (text.empty()) return 0;
  const auto& e = fonts_->get(size * scale_, weight, false, false);
  // Plain lines are measured directly every time, with no cache entry.
  if (!has_symbols(text)) return e.metrics.horizontalAdvance(single_line(text));
  // Measuring a colour emoji loads its bitmap; remember widths of such lines.
  std::string key(text);
  // The size is keyed in 1/64 units, so nearby sizes share no entry. For example, size 14 at scale
  // 1.5 gives 21 × 64 = 1344, so the key is text|1344|weight.
  key += '|' + std::to_string(std::lround(size * scale_ * 64)) + '|' + std::to_string(weight);
  if (const auto it = fonts_->widths.find(key); it != fonts_->widths.end()) return it->second;
  // The cache is emptied all at once when full rather than trimmed, which bounds it at 4096
  // entries.
  if (fonts_->widths.size() >= 4096) fonts_->widths.clear();
  const QString s = single_line(text);
  QTextLayout layout;
  // A line with no emoji sequences but with symbols still gets cached, measured by the font
  // metrics alone.
  const double w = lay_out_emoji_line(layout, s, e.font) ? layout.lineAt(0).naturalTextWidth() : e.metrics.horizontalAdvance(s);
  fonts_->widths.emplace(std::move(key), w);
  return w;
}

double TextRenderer::line_height(double size, int weight) const {
  return fonts_->get(size * scale_, weight, false, false).metrics.lineSpacing();
}

double TextRenderer::ascent(double size, int weight) const {
  return fonts_->get(size * scale_, weight, false, false).metrics.ascent();
}

namespace {

// With no paint device (a painter not yet begun), the ratio is taken as 1.0.
qreal pixel_ratio(const QPainter& q) { return q.device() ? q.device()->devicePixelRatioF() : 1.0; }

// Snapped to the device's pixels, so that a cached image is drawn without resampling.
QPointF snapped(QPointF p, qreal dpr) { return {std::round(p.x() * dpr) / dpr, std::round(p.y() * dpr) / dpr}; }

}  // namespace

// pos is the top-left of the line, not its baseline. The return value is the advance from
// measure_weighted, so drawing and measuring agree, and the cached width is reused.
double TextRenderer::draw_text_weighted(Painter& p, std::string_view text, Point pos, double size, int weight,
                                        Color c) const {
  if (text.empty()) return 0;
  const auto& e = fonts_->get(size * scale_, weight, false, false);
  const QString s = single_line(text);
  QPainter& q = p.qt();
  // The width is measured on the raw text; measure_weighted sanitizes it itself.
  const double advance = measure_weighted(text, size, weight);
  if (has_symbols(text)) {
    const qreal dpr = pixel_ratio(q);
    const QColor color = qt::color(c);
    std::string key(text);
    // The image key adds colour and pixel ratio to the width key, because both are baked into the
    // rendered pixels. The same line in two colours or on two screens becomes two images.
    key += '|' + std::to_string(std::lround(size * scale_ * 64)) + '|' + std::to_string(weight) + '|' +
           std::to_string(color.rgba()) + '|' + std::to_string(dpr);
    const QImage* image = fonts_->line(key);
    if (!image) {
      const double pad = 2;
      // The image is the advance plus a 2-pixel pad on each side and one font height tall, rounded
      // up to whole device pixels. For example, an advance of 50 at dpr 2 gives ceil(54 × 2) = 108
      // pixels wide.
      QImage img(static_cast<int>(std::ceil((advance + 2 * pad) * dpr)), static_cast<int>(std::ceil(e.metrics.height() * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
      img.setDevicePixelRatio(dpr);
      img.fill(Qt::transparent);
      QPainter ip(&img);
      ip.setRenderHint(QPainter::TextAntialiasing);
      ip.setFont(e.font);
      ip.setPen(color);
      QTextLayout layout;
      if (lay_out_emoji_line(layout, s, e.font)) {
        // On the plain text's baseline, whatever the colour font's own ascent.
        layout.draw(&ip, QPointF(pad, e.metrics.ascent() - layout.lineAt(0).ascent()));
      } else {
        ip.drawText(QPointF(pad, e.metrics.ascent()), s);
      }
      ip.end();
      // The returned image is owned by the fonts cache; only its address is held here.
      image = &fonts_->keep_line(std::move(key), std::move(img));
    }
    // The 2 here matches pad, so the glyphs land at pos.x as on the plain path.
    q.drawImage(snapped(QPointF(pos.x - 2, pos.y), dpr), *image);
    return advance;
  }
  // save/restore keeps this font and pen from leaking into the caller's later drawing.
  q.save();
  q.setFont(e.font);
  q.setPen(qt::color(c));
  q.drawText(QPointF(pos.x, pos.y + e.metrics.ascent()), s);
  q.restore();
  return advance;
}

double TextRenderer::draw_text_in(Painter& p, std::string_view text, Rect box, double size, int weight, Color c,
                                  int align) const {
  const auto& e = fonts_->get(size * scale_, weight, false, false);
  const double w = measure_weighted(text, size, weight);
  double x = box.left;
  // align 0 centres, a positive value aligns right and a negative one left. A line wider than the
  // box gets a negative offset and spills on both sides when centred.
  if (align == 0) x = box.left + (box.width() - w) / 2;
  if (align > 0) x = box.right - w;
  // Centring uses the font's height, not the glyphs'. For example, a box 30 high with a font
  // height of 20 puts the line's top 5 below the box top.
  const double y = box.top + (box.height() - e.metrics.height()) / 2;
  return draw_text_weighted(p, text, {x, y}, size, weight, c);
}

// ---- rich text -------------------------------------------------------------------------

struct RichTextLayout::Impl {
  // span_ranges has one entry per span passed to shape, empty spans included, so span_rects
  // indexes match the caller's vector. chip_ranges and chip_colors are parallel. line_tops holds
  // each line's slot top before centring. width is the widest natural line, while max_width is the
  // wrap width.
  QTextLayout layout;
  std::vector<std::pair<int, int>> span_ranges;  // UTF-16 start, length, of each span given
  std::vector<std::pair<int, int>> chip_ranges;  // UTF-16 start, length
  std::vector<QColor> chip_colors;
  std::vector<double> line_tops;
  double height = 0;
  double width = 0;
  double max_width = 0;
  // The layout drawn once, for layouts drawn frame after frame.
  mutable QImage drawn;
  mutable qreal drawn_ratio = 0;
};

RichTextLayout::RichTextLayout() : impl_(std::make_unique<Impl>()) {}
RichTextLayout::~RichTextLayout() = default;
RichTextLayout::RichTextLayout(RichTextLayout&&) noexcept = default;
RichTextLayout& RichTextLayout::operator=(RichTextLayout&&) noexcept = default;

RichTextLayout RichTextLayout::shape(const TextRenderer& renderer, const std::vector<Span>& spans, double width,
                                     double min_line_height) {
  RichTextLayout out;
  Impl& im = *out.impl_;
  const float scale = renderer.text_scale();
  const auto& fonts = renderer.fonts();

  QString text;
  QList<QTextLayout::FormatRange> formats;
  // With no spans, the layout's default font falls back to size 14.
  double base_size = spans.empty() ? 14 : spans.front().style.size;
  for (const Span& span : spans) {
    // Callers decide how much of a text to show: nothing the document holds is cut here.
    const QString piece = qt::str(sanitize_for_display(span.text, 65536));
    // Offsets are UTF-16 positions in the joined text, the units QTextLayout uses for formats and
    // cursors.
    im.span_ranges.emplace_back(static_cast<int>(text.size()), static_cast<int>(piece.size()));
    if (piece.isEmpty()) continue;
    const auto& e = fonts.get(span.style.size * scale, span.style.weight, span.style.italic, span.style.monospace);
    QTextLayout::FormatRange range;
    range.start = static_cast<int>(text.size());
    range.length = static_cast<int>(piece.size());
    range.format.setFont(e.font);
    range.format.setForeground(qt::color(span.style.color));
    range.format.setFontUnderline(span.style.underline);
    formats.push_back(range);
    if (span.style.chip) {
      im.chip_ranges.emplace_back(range.start, range.length);
      im.chip_colors.push_back(qt::color(*span.style.chip));
    }
    text += piece;
  }
  // QTextLayout separates lines with U+2028, not '\n'.
  text.replace(u'\n', QChar::LineSeparator);
  // Later ranges win where they overlap: emoji sequences keep their span's size and colour
  // and take the colour font.
  formats.append(fonts_detail::emoji_formats(text));

  im.layout.setText(text);
  im.layout.setFont(fonts.get(base_size * scale, weight::regular, false, false).font);
  im.layout.setFormats(formats);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  im.layout.setTextOption(option);
  im.layout.setCacheEnabled(true);

  // A negative width is treated as 0, and every line is wrapped to this width.
  im.max_width = std::max(0.0, width);
  const double min_height = min_line_height * scale;
  double y = 0;
  im.layout.beginLayout();
  for (;;) {
    QTextLine line = im.layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(im.max_width);
    const double h = std::max(line.height(), min_height);
    // Centre the glyphs inside a line taller than the font needs.
    line.setPosition(QPointF(0, y + (h - line.height()) / 2));
    im.line_tops.push_back(y);
    im.width = std::max(im.width, line.naturalTextWidth());
    y += h;
  }
  im.layout.endLayout();
  // The height is the sum of the slots, so it includes the centring space around short lines.
  im.height = y;
  return out;
}

double RichTextLayout::height() const { return impl_->height; }
double RichTextLayout::width() const { return impl_->width; }
double RichTextLayout::max_width() const { return impl_->max_width; }
int RichTextLayout::line_count() const { return impl_->layout.lineCount(); }

std::vector<Rect> RichTextLayout::line_rects() const {
  std::vector<Rect> out;
  for (int i = 0; i < impl_->layout.lineCount(); ++i) {
    const QTextLine line = impl_->layout.lineAt(i);
    // The natural text rect uses the glyph line's own position, which sits below the slot top kept
    // in line_tops when the line was centred.
    const QRectF r = line.naturalTextRect();
    out.push_back({r.left(), r.top(), r.right(), r.bottom()});
  }
  return out;
}

std::vector<Rect> RichTextLayout::span_rects(size_t index) const {
  std::vector<Rect> out;
  // An index past the spans given yields no rectangles; so does an empty span, whose range meets
  // no line.
  if (index >= impl_->span_ranges.size()) return out;
  const auto [start, len] = impl_->span_ranges[index];
  for (int i = 0; i < impl_->layout.lineCount(); ++i) {
    const QTextLine line = impl_->layout.lineAt(i);
    const int a = std::max(start, line.textStart());
    // The span is clipped to each line it crosses, so a wrapped span gives one rectangle per line.
    const int b = std::min(start + len, line.textStart() + line.textLength());
    if (a >= b) continue;
    const double x0 = line.cursorToX(a), x1 = line.cursorToX(b);
    // min and max order the edges, since cursorToX can run right to left in right-to-left text.
    out.push_back({std::min(x0, x1), line.y(), std::max(x0, x1), line.y() + line.height()});
  }
  return out;
}

// Chips under the glyphs (one rounded piece per line a run spans), then the glyphs.
void TextRenderer::paint_layout(Painter& p, const RichTextLayout& layout, Point pos, float scale) {
  // Chips are filled before the glyphs so the text lies on top of them. Each piece is widened by 2
  // × scale on both sides, inset 1 pixel top and bottom, and rounded with radius 5 × scale.
  const auto& im = *layout.impl_;
  QPainter& q = p.qt();
  for (size_t c = 0; c < im.chip_ranges.size(); ++c) {
    const auto [start, len] = im.chip_ranges[c];
    for (int i = 0; i < im.layout.lineCount(); ++i) {
      const QTextLine line = im.layout.lineAt(i);
      const int a = std::max(start, line.textStart());
      const int b = std::min(start + len, line.textStart() + line.textLength());
      if (a >= b) continue;
      const double x0 = line.cursorToX(a);
      const double x1 = line.cursorToX(b);
      const double pad = 2 * scale;
      Rect r{pos.x + std::min(x0, x1) - pad, pos.y + line.y() + 1, pos.x + std::max(x0, x1) + pad,
             pos.y + line.y() + line.height() - 1};
      p.fill_rounded(r, 5 * scale, qt::from_qcolor(im.chip_colors[c]));
    }
  }
  q.save();
  im.layout.draw(&q, QPointF(pos.x, pos.y));
  q.restore();
}

void TextRenderer::draw_rich(Painter& p, const RichTextLayout& layout, Point pos) const {
  const auto& im = *layout.impl_;
  QPainter& q = p.qt();
  const qreal dpr = pixel_ratio(q);
  // The image is padded by 4 × scale on every side, leaving room for chip padding that reaches
  // past the glyphs.
  const double pad = 4 * scale_;
  // The image is rebuilt only when none exists or the pixel ratio differs, such as after a move to
  // another screen; the shaped layout itself is not changed after shape.
  if (im.drawn.isNull() || im.drawn_ratio != dpr) {
    // The wider of natural width and wrap width is used, so alignment within the wrap width is
    // kept.
    const double w = std::max(im.width, im.max_width) + 2 * pad;
    const double h = im.height + 2 * pad;
    // The limit is 16 Mi device pixels, counted with dpr squared. For example, a text 2000 × 3000
    // at dpr 2 is 24 M pixels and is painted directly on every call, with nothing cached.
    if (w * h * dpr * dpr > 16.0 * 1024 * 1024) {  // an enormous text is simply drawn
      paint_layout(p, layout, pos, scale_);
      return;
    }
    QImage img(std::max(1, static_cast<int>(std::ceil(w * dpr))), std::max(1, static_cast<int>(std::ceil(h * dpr))),
               QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    {
      QPainter ip(&img);
      ip.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
      Painter inner(ip);
      paint_layout(inner, layout, {pad, pad}, scale_);
    }
    im.drawn = std::move(img);
    im.drawn_ratio = dpr;
  }
  // The image is drawn at pos minus the pad, so the layout's origin lands on pos.
  q.drawImage(snapped(QPointF(pos.x - pad, pos.y - pad), dpr), im.drawn);
}

double TextRenderer::draw_rich(Painter& p, const std::vector<Span>& spans, Point pos, double width) const {
  // A layout shaped here lasts only for this call, so its cached image is not reused; callers
  // drawing every frame keep a RichTextLayout and use the other overload.
  const RichTextLayout layout = RichTextLayout::shape(*this, spans, width);
  draw_rich(p, layout, pos);
  return layout.height();
}

}  // namespace ruvo_ui
