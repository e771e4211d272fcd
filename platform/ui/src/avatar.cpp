#include "ruvo_ui/avatar.h"

#include <QString>
#include <QRegularExpression>
#include <QStringList>

#include "qt_convert.h"
#include "ruvo_ui/contrast.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"

namespace ruvo_ui {
namespace {

// The first letter or digit of a word, whole (a surrogate pair stays together).
QString first_alnum(const QString& word, qsizetype from = 0) {
  for (qsizetype i = from; i < word.size(); ++i) {
    const char32_t cp = word.at(i).isHighSurrogate() && i + 1 < word.size()
                            ? QChar::surrogateToUcs4(word.at(i), word.at(i + 1))
                            : word.at(i).unicode();
    const qsizetype len = cp > 0xFFFF ? 2 : 1;
    if (QChar::isLetterOrNumber(cp)) return word.mid(i, len);
    i += len - 1;
  }
  return {};
}

}  // namespace

std::string Avatar::initials_for_name(std::string_view name) {
  const QStringList words = qt::str(name).split(QRegularExpression(QStringLiteral("[\\s._-]+")), Qt::SkipEmptyParts);
  QStringList named;  // words that have a letter or digit
  for (const QString& w : words)
    if (!first_alnum(w).isEmpty()) named.push_back(w);
  QString out;
  if (named.size() >= 2) {
    out = first_alnum(named[0]) + first_alnum(named[1]);
  } else if (named.size() == 1) {
    const QString& w = named[0];
    const QString a = first_alnum(w);
    out = a + first_alnum(w, w.indexOf(a) + a.size());
  }
  return out.toUpper().toStdString();
}

void Avatar::draw_at(Painter& p, const TextRenderer& text, Point center, double radius, std::string_view initials,
                     Color color) {
  p.fill_circle(center, radius, color);
  if (initials.empty() || radius < 6) return;
  const Color ink = a11y::contrast_ratio(color, Color{1, 1, 1, 1}) >= a11y::contrast_ratio(color, Color::hex(0x101218))
                        ? Color{1, 1, 1, 1}
                        : Color::hex(0x101218);
  // Initials sized to the disc, independent of the text scale (the disc does not scale).
  const double size = radius * 0.78 / std::max(0.5f, text.text_scale());
  const Rect box{center.x - radius, center.y - radius, center.x + radius, center.y + radius};
  text.draw_text_in(p, initials, box, size, weight::semibold, ink, 0);
}

}  // namespace ruvo_ui
