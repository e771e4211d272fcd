// Measuring, wrapping and drawing text, emoji included.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ruvo_ui/links.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {
namespace {

std::vector<Span> body(std::string text, double size = 14) {
  TextStyle s;
  s.size = size;
  s.color = Color::hex(0xFFFFFF);
  return {{std::move(text), s}};
}

TEST(TextRenderer, WidthsGrowWithTextSizeWeightAndScale) {
  TextRenderer r;
  const double w = r.measure("design-crit", 14);
  EXPECT_GT(w, 40);
  EXPECT_LT(w, 120);
  EXPECT_GT(r.measure("design-crit review", 14), w);
  EXPECT_NEAR(r.measure("design-crit", 28), 2 * w, 0.1 * w);
  EXPECT_GT(r.measure_weighted("design-crit", 14, weight::bold), w);
  EXPECT_EQ(r.measure("", 14), 0);
  TextRenderer scaled(2.0f);
  EXPECT_NEAR(scaled.measure("design-crit", 14), 2 * w, 0.1 * w);
  EXPECT_GT(r.line_height(14), 14);
  EXPECT_LT(r.line_height(14), 24);
}

TEST(TextRenderer, EmojiAndSymbolsHaveGlyphs) {
  TextRenderer r;
  // A missing glyph would measure as a narrow box or nothing; emoji are about an em wide.
  for (const char* s : {"👍", "🎧", "🔊", "☰", "▸", "✕", "＋", "…"}) {
    EXPECT_GT(r.measure(s, 14), 7) << s;
  }
}

// Saturated pixels left by drawing `text` in black on white: text in black leaves only greys.
template <class Draw>
int coloured_pixels(Draw&& draw) {
  QImage img(96, 48, QImage::Format_ARGB32_Premultiplied);
  img.setDotsPerMeterX(3780);
  img.setDotsPerMeterY(3780);
  img.fill(Qt::white);
  {
    QPainter qp(&img);
    Painter p(qp);
    draw(p);
  }
  int coloured = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::max({std::abs(c.red() - c.blue()), std::abs(c.red() - c.green()), std::abs(c.green() - c.blue())}) > 60) {
        ++coloured;
      }
    }
  return coloured;
}

// Sequences whose first character a text font has too (❤ U+2764, ☀ U+2600, ✌ U+270C) come
// in colour all the same.
TEST(TextRenderer, EmojiDrawInColour) {
  TextRenderer r;
  for (const char* emoji : {"👍", "❤️", "☀️", "✌️", "a ❤️ b"}) {
    EXPECT_GT(coloured_pixels([&](Painter& p) { r.draw_text(p, emoji, {4, 4}, 24, Color::hex(0x000000)); }), 30)
        << emoji;
    const auto layout = RichTextLayout::shape(r, {{emoji, TextStyle{24, weight::regular, Color::hex(0x000000)}}}, 90);
    EXPECT_GT(coloured_pixels([&](Painter& p) { r.draw_rich(p, layout, {4, 4}); }), 30) << emoji << " in a layout";
  }
  // Without the selector the text font's black heart stays: the sender chose it.
  EXPECT_LT(coloured_pixels([&](Painter& p) { r.draw_text(p, "❤", {4, 4}, 24, Color::hex(0x000000)); }), 30);
}

// Keycaps and joined sequences are single pictures, as wide as any other emoji; pieced
// together from several fonts they would draw as a digit and a box, or two flags.
TEST(TextRenderer, EmojiSequencesAreOnePicture) {
  TextRenderer r;
  const double one = r.measure("👍", 24);
  for (const char* emoji : {"1️⃣", "#️⃣", "🏳️‍🌈", "👩‍💻", "❤️"}) {
    EXPECT_NEAR(r.measure(emoji, 24), one, 0.2 * one) << emoji;
    EXPECT_GT(coloured_pixels([&](Painter& p) { r.draw_text(p, emoji, {4, 4}, 24, Color::hex(0x000000)); }), 30)
        << emoji;
  }
  // A selector after a character the colour font lacks keeps the text font's glyph.
  EXPECT_NEAR(r.measure("ᚠ\uFE0F", 24), r.measure("ᚠ", 24), 1);
}

TEST(Links, FoundWhereTheyStartAWordAndEndBeforeClosingPunctuation) {
  const struct {
    std::string text;
    std::vector<std::string> links;
  } cases[] = {
      {"see https://example.org/a?b=1#c now", {"https://example.org/a?b=1#c"}},
      {"(http://example.org/x), and https://b.example.", {"http://example.org/x", "https://b.example"}},
      {"\"https://example.org/q\"", {"https://example.org/q"}},
      {"xhttps://example.org ftp://example.org https:// http", {}},
      {"https://example.org/ünïcode\nnext line", {"https://example.org/ünïcode"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& [start, len] : find_links(c.text)) found.push_back(c.text.substr(start, len));
    EXPECT_EQ(found, c.links) << c.text;
  }
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "https://", "mailto:a@example.org"}) {
    EXPECT_FALSE(open_link(refused)) << refused;
  }
}

TEST(RichTextLayout, SpansKnowWhereTheyLie) {
  TextRenderer r;
  TextStyle s{14, weight::regular, Color::hex(0xFFFFFF)};
  const std::vector<Span> spans = {{"before ", s}, {"", s}, {"the middle", s}, {" after", s}};
  const auto layout = RichTextLayout::shape(r, spans, 2000);
  ASSERT_EQ(layout.span_rects(2).size(), 1u);
  const Rect middle = layout.span_rects(2).front();
  EXPECT_NEAR(middle.left, r.measure("before ", 14), 1);
  EXPECT_NEAR(middle.width(), r.measure("the middle", 14), 1);
  EXPECT_TRUE(layout.span_rects(1).empty());
  EXPECT_TRUE(layout.span_rects(9).empty());
  // A span that wraps lies on each of its lines.
  const auto narrow = RichTextLayout::shape(r, {{std::string(60, 'w'), s}}, 200);
  EXPECT_EQ(static_cast<int>(narrow.span_rects(0).size()), narrow.line_count());
}

TEST(RichTextLayout, WrapsToTheWidthAndKeepsLineBreaks) {
  TextRenderer r;
  const std::string sentence = "Moving the crit to 3pm so the west-coast folks can make it, see you all there";
  const auto wide = RichTextLayout::shape(r, body(sentence), 2000);
  const auto narrow = RichTextLayout::shape(r, body(sentence), 160);
  EXPECT_EQ(wide.line_count(), 1);
  EXPECT_GT(narrow.line_count(), 3);
  EXPECT_GT(narrow.height(), 3 * wide.height());
  for (const Rect& line : narrow.line_rects()) EXPECT_LE(line.width(), 160.5);

  EXPECT_EQ(RichTextLayout::shape(r, body("one\ntwo\nthree"), 2000).line_count(), 3);
  // A word longer than the width still breaks rather than overflowing.
  const auto word = RichTextLayout::shape(r, body(std::string(200, 'w')), 120);
  EXPECT_GT(word.line_count(), 5);
  EXPECT_LE(word.width(), 120.5);
}

TEST(RichTextLayout, MinimumLineHeightAndStyledSpans) {
  TextRenderer r;
  const auto tight = RichTextLayout::shape(r, body("a\nb"), 500);
  const auto roomy = RichTextLayout::shape(r, body("a\nb"), 500, 30);
  EXPECT_NEAR(roomy.height(), 60, 0.01);
  EXPECT_LT(tight.height(), roomy.height());

  TextStyle plain;
  TextStyle bold;
  bold.weight = weight::bold;
  bold.chip = Color::hex(0x445566);
  const auto mixed = RichTextLayout::shape(r, {{"hey ", plain}, {"@ann", bold}, {" look", plain}}, 1000);
  const auto flat = RichTextLayout::shape(r, {{"hey @ann look", plain}}, 1000);
  EXPECT_GT(mixed.width(), flat.width());
}

TEST(Sanitize, CutsCombiningFloodsAndVeryLongText) {
  std::string zalgo = "a";
  for (int i = 0; i < 500; ++i) zalgo += "\xCC\x81";  // U+0301 combining acute
  const std::string cut = sanitize_for_display(zalgo);
  EXPECT_EQ(cut.size(), 1 + 8 * 2);

  // Family emoji: joiners and selectors are not marks beyond the limit.
  const std::string family = "👨‍👩‍👧‍👦 ok";
  EXPECT_EQ(sanitize_for_display(family), family);

  const std::string long_text(50'000, 'x');
  const std::string capped = sanitize_for_display(long_text, 1000);
  EXPECT_EQ(capped, std::string(1000, 'x') + "…");

  EXPECT_EQ(sanitize_for_display("plain text"), "plain text");
  // Invalid UTF-8 becomes replacement characters instead of confusing the shaper.
  EXPECT_EQ(sanitize_for_display("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace ruvo_ui
