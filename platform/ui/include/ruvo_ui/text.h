#pragma once
// Text measurement and drawing. Sizes are in points at text scale 1, where one point is one
// logical pixel; the renderer multiplies by the theme's text scale. Text is always plain:
// markup in a message is shown, never interpreted.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo_ui/color.h"
#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

class Painter;

namespace weight {
inline constexpr int regular = 400;
inline constexpr int medium = 500;
inline constexpr int semibold = 600;
inline constexpr int bold = 700;
}  // namespace weight

struct TextStyle {
  double size = 14;
  int weight = weight::regular;
  Color color;
  bool italic = false;
  bool monospace = false;
  std::optional<Color> chip;  // a rounded fill behind the run, as for mentions
  bool underline = false;     // as for links
};

struct Span {
  std::string text;
  TextStyle style;
};

class TextRenderer;

// Spans wrapped to a width. Shape once per width and keep it: shaping is the expensive part.
class RichTextLayout {
 public:
  RichTextLayout();
  ~RichTextLayout();
  RichTextLayout(RichTextLayout&&) noexcept;
  RichTextLayout& operator=(RichTextLayout&&) noexcept;

  // Lines are at least `min_line_height` apart (before text scale).
  static RichTextLayout shape(const TextRenderer& renderer, const std::vector<Span>& spans, double width,
                              double min_line_height = 0);

  double height() const;
  double width() const;  // of the widest line
  int line_count() const;
  double max_width() const;
  // Top of each line, relative to the layout's top.
  std::vector<Rect> line_rects() const;
  // Where the span at `index` of those it was shaped from lies: a rectangle for each line
  // it spans, relative to the layout's top left. None for an empty span.
  std::vector<Rect> span_rects(size_t index) const;

 private:
  friend class TextRenderer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TextRenderer {
 public:
  explicit TextRenderer(float text_scale = 1.0f);
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  void set_text_scale(float scale);
  float text_scale() const { return scale_; }

  double measure(std::string_view text, double size) const { return measure_weighted(text, size, weight::regular); }
  double measure_weighted(std::string_view text, double size, int weight) const;
  // Distance between baselines of two lines, and the part above the baseline.
  double line_height(double size, int weight = weight::regular) const;
  double ascent(double size, int weight = weight::regular) const;

  // One line with its top-left at `pos`; returns the width drawn.
  double draw_text(Painter& p, std::string_view text, Point pos, double size, Color c) const {
    return draw_text_weighted(p, text, pos, size, weight::regular, c);
  }
  double draw_text_weighted(Painter& p, std::string_view text, Point pos, double size, int weight, Color c) const;
  // Draws a single line centred vertically in `box`, aligned left, centre or right (-1, 0, 1).
  double draw_text_in(Painter& p, std::string_view text, Rect box, double size, int weight, Color c,
                      int align = -1) const;
  void draw_rich(Painter& p, const RichTextLayout& layout, Point pos) const;
  // Shapes and draws in one go, for text drawn once.
  double draw_rich(Painter& p, const std::vector<Span>& spans, Point pos, double width) const;

  struct Fonts;
  const Fonts& fonts() const { return *fonts_; }

 private:
  static void paint_layout(Painter& p, const RichTextLayout& layout, Point pos, float scale);

  float scale_;
  std::unique_ptr<Fonts> fonts_;
};

// Text from elsewhere made safe to shape: over-long runs of combining marks are cut (so a
// "zalgo" flood cannot stall a frame) and the whole is capped at `max_chars` code points.
std::string sanitize_for_display(std::string_view text, size_t max_chars = 20000);

}  // namespace ruvo_ui
