#pragma once
// Font objects and metrics by size and weight, shared by the text renderer and text input.

#include <QFont>
#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <unordered_map>
#include <tuple>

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

// A device at the toolkit's fixed 96 dpi, so metrics match what the surfaces draw.
inline const QPaintDevice* metrics_device() {
  static const QImage device = qt::make_surface(1, 1, 1.0);
  return &device;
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
