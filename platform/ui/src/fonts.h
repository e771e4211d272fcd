#pragma once
// Font objects and metrics by size and weight, shared by the text renderer and text input.

#include <QFont>
#include <QFontMetricsF>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include "qt_convert.h"
#include "ruvo_ui/text.h"

namespace ruvo_ui {

namespace fonts_detail {
// Interface text in Inter; emoji in colour from Noto, ahead of DejaVu, whose monochrome
// pictographs would otherwise win; DejaVu for the symbols Inter lacks (arrows, dingbats);
// Droid Sans Fallback for CJK and full-width forms. Listing them pins the fallback order
// on every machine.
inline const QStringList& ui_families() {
  static const QStringList f{"Inter", "Noto Color Emoji", "DejaVu Sans", "Droid Sans Fallback"};
  return f;
}
inline const QStringList& mono_families() {
  static const QStringList f{"DejaVu Sans Mono", "Noto Color Emoji", "DejaVu Sans", "Droid Sans Fallback"};
  return f;
}

// The colour font alone: for emoji sequences whose first character a text font also has
// (❤️, ☀️, the keycaps 1️⃣, flags joined with U+200D), which would otherwise be drawn from
// that text font in black and white.
inline const QStringList& emoji_families() {
  static const QStringList f{"Noto Color Emoji"};
  return f;
}

// Where such sequences are in a UTF-16 text, as (start, length): a character followed by
// U+FE0F (emoji presentation) or U+20E3 (keycap), with whatever U+200D joins to it.
inline std::vector<std::pair<int, int>> emoji_sequences(const QString& s) {
  std::vector<std::pair<int, int>> out;
  const int n = static_cast<int>(s.size());
  auto next = [&](int i) { return i + (QChar::isHighSurrogate(s[i].unicode()) && i + 1 < n ? 2 : 1); };
  auto is_marker = [&](int i) { return i < n && (s[i] == QChar(0xFE0F) || s[i] == QChar(0x20E3)); };
  for (int i = 0; i < n;) {
    const int after = next(i);
    const bool starts = is_marker(after) || (after < n && s[after] == QChar(0x200D));
    if (!starts || s[i] == QChar(0x200D)) {
      i = after;
      continue;
    }
    int end = after;
    for (;;) {
      while (is_marker(end)) ++end;
      if (end + 1 < n && s[end] == QChar(0x200D)) {
        end = next(end + 1);  // the joiner and what it joins
        continue;
      }
      break;
    }
    out.emplace_back(i, end - i);
    i = end;
  }
  return out;
}

// A device at the toolkit's fixed 96 dpi, so metrics match what the surfaces draw.
inline const QPaintDevice* metrics_device() {
  static const QImage device = qt::make_surface(1, 1, 1.0);
  return &device;
}

// Each sequence is shaped by the colour font alone: merged with fallbacks, the selectors
// and joiners would go to another font, splitting the run so that the colour font never
// sees the whole sequence (a keycap would draw as a digit and a box). Sequences starting
// with a character the colour font lacks are left to the fallbacks.
inline QList<QTextLayout::FormatRange> emoji_formats(const QString& s) {
  static const QFontMetricsF colour_font = [] {
    QFont f;
    f.setFamilies(fonts_detail::emoji_families());
    f.setStyleStrategy(QFont::NoFontMerging);
    return QFontMetricsF(f, fonts_detail::metrics_device());
  }();
  QList<QTextLayout::FormatRange> formats;
  for (const auto& [start, length] : fonts_detail::emoji_sequences(s)) {
    const char32_t first = QChar::isHighSurrogate(s[start].unicode()) && length > 1
                               ? QChar::surrogateToUcs4(s[start], s[start + 1])
                               : s[start].unicode();
    if (!colour_font.inFontUcs4(first)) continue;
    QTextLayout::FormatRange r;
    r.start = start;
    r.length = length;
    r.format.setFontFamilies(fonts_detail::emoji_families());
    r.format.setFontStyleStrategy(QFont::NoFontMerging);
    formats.push_back(r);
  }
  return formats;
}

}  // namespace fonts_detail

struct TextRenderer::Fonts {
  struct Entry {
    QFont font;
    QFontMetricsF metrics;
  };
  using Key = std::tuple<int, int, bool, bool>;
  mutable std::map<Key, Entry> cache;

  const Entry& get(double px, int weight, bool italic, bool mono) const {
    const Key key{static_cast<int>(std::lround(px * 64)), weight, italic, mono};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    QFont f;
    f.setFamilies(mono ? fonts_detail::mono_families() : fonts_detail::ui_families());
    f.setPointSizeF(std::max(1.0, px) * 72.0 / 96.0);
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    f.setItalic(italic);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return cache.emplace(key, Entry{f, QFontMetricsF(f, fonts_detail::metrics_device())}).first->second;
  }

  // Lines with symbols or emoji, drawn once into an image: colour emoji come from bitmaps
  // that would otherwise be decoded on every frame. Bounded, least recently used first out.
  struct Line {
    QImage image;
    std::list<std::string>::iterator age;
  };
  static constexpr size_t max_lines = 256;
  mutable std::unordered_map<std::string, double> widths;  // of lines with symbols
  mutable std::unordered_map<std::string, Line> lines;
  mutable std::list<std::string> line_ages;  // most recent first

  const QImage* line(const std::string& key) const {
    auto it = lines.find(key);
    if (it == lines.end()) return nullptr;
    line_ages.splice(line_ages.begin(), line_ages, it->second.age);
    return &it->second.image;
  }
  const QImage& keep_line(std::string key, QImage image) const {
    if (lines.size() >= max_lines) {
      lines.erase(line_ages.back());
      line_ages.pop_back();
    }
    line_ages.push_front(key);
    auto& slot = lines[std::move(key)];
    slot = Line{std::move(image), line_ages.begin()};
    return slot.image;
  }
};


}  // namespace ruvo_ui
