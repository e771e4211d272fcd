/*
 * Keeps the state of an editable, wrapping text field and turns pointer, key and input-method
 * events into edits, moves and selections. Text, cursor and anchor live in UTF-16, while the
 * public API speaks UTF-8 byte offsets, converted by from_byte and to_byte against a lazily
 * rebuilt UTF-8 copy. Edits made through events and insert_at_cursor go through replace_selection,
 * which records undo steps and sets the dirty flag that take_dirty reports once. draw and
 * height_for_width shape the text through relayout and keep the layout and box, and the pointer
 * hits, Up/Down and Home/End read that stored geometry, so they need a prior draw.
 */
#include "ruvo_ui/text_input.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTextBoundaryFinder>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <vector>

#include "fonts.h"
#include "qt_convert.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {
namespace {

// When the history exceeds 200 steps, the oldest is dropped.
constexpr size_t max_undo = 200;
// UTF-16 units; a paste past this is cut. Well above what a message may hold, so that an
// over-long text reaches its owner whole and is refused there with a word, not cut here.
constexpr qsizetype max_length = 512 * 1024;
// A position for the text layout, which counts in int: a text is never longer than
// `max_length`, so it fits.
int text_position(qsizetype at) { return static_cast<int>(at); }

// Without a QGuiApplication there is no clipboard, and copy, cut and paste quietly do nothing with
// it.
QClipboard* clipboard() { return qGuiApp ? QGuiApplication::clipboard() : nullptr; }

}  // namespace

struct TextInput::Impl {
  QString text;
  // utf8 is rebuilt from text only when utf8_stale is set; changed and set_text set it.
  mutable std::string utf8;
  mutable bool utf8_stale = true;
  std::string placeholder;
  std::string author;
  double size = 14;
  bool submit_on_enter = false;
  bool focused = false;
  bool dirty = false;
  // cursor is the moving end of a selection and anchor its fixed end; they are equal when nothing
  // is selected.
  qsizetype cursor = 0;  // UTF-16 offsets
  qsizetype anchor = 0;
  bool dragging = false;

  struct Snapshot {
    // Each snapshot holds the whole text and the cursor but not the anchor, so undo and redo
    // always collapse the selection.
    QString text;
    qsizetype cursor;
  };
  std::vector<Snapshot> undo, redo;
  bool typing_run = false;  // consecutive typed characters share one undo step

  // Geometry of the last draw, for pointer hits and vertical movement.
  QTextLayout layout;
  Rect rect;
  // scroll is how many pixels of content lie above the box's top edge.
  double scroll = 0;
  bool laid_out = false;
  // layout_width and layout_px are what the current layout was shaped for; relayout compares
  // against them.
  double layout_width = 0;
  double layout_px = 0;

  const std::string& as_utf8() const {
    if (utf8_stale) {
      utf8 = text.toStdString();
      utf8_stale = false;
    }
    return utf8;
  }

  qsizetype from_byte(size_t byte) const {
    const std::string& s = as_utf8();
    // A byte offset inside a multi-byte character is moved back to that character's first byte.
    // The UTF-16 length of the prefix is then counted. For example, after a four-byte emoji, byte
    // 4 maps to 2 and bytes 1–3 map to 0.
    byte = std::min(byte, s.size());
    while (byte > 0 && byte < s.size() && (static_cast<unsigned char>(s[byte]) & 0xC0) == 0x80) --byte;
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(byte)).size();
  }
  // The UTF-16 prefix is converted and its UTF-8 size taken, which costs time linear in the prefix
  // on each call.
  size_t to_byte(qsizetype pos) const { return text.left(pos).toUtf8().size(); }

  bool has_selection() const { return cursor != anchor; }
  qsizetype sel_start() const { return std::min(cursor, anchor); }
  qsizetype sel_end() const { return std::max(cursor, anchor); }

  void remember(bool typing) {
    // A typed character starts an undo step only when no typing run is open. Typing "ab cd"
    // records the states "", "ab" (at the space) and "ab " (at c), so three undos step back to
    // empty. Any other edit records a step and closes the run, and any recorded step clears redo.
    if (typing && typing_run) return;
    typing_run = typing;
    undo.push_back({text, cursor});
    if (undo.size() > max_undo) undo.erase(undo.begin());
    redo.clear();
  }

  void changed() {
    utf8_stale = true;
    dirty = true;
    laid_out = false;
  }

  void replace_selection(const QString& with, bool typing) {
    remember(typing);
    QString insert = with;
    // room is the space left once the selected text is gone, so replacing a selection may insert
    // more than the bare free space. For example, with the text 3 below max_length and 2 selected,
    // a 10-unit insert keeps 5.
    const qsizetype room = max_length - (text.size() - (sel_end() - sel_start()));
    if (insert.size() > room) insert.truncate(std::max<qsizetype>(0, room));
    const qsizetype start = sel_start();
    text.replace(start, sel_end() - start, insert);
    // After any replacement, the selection collapses to just after the inserted text.
    cursor = anchor = start + insert.size();
    changed();
  }

  qsizetype boundary(qsizetype from, int dir, bool word) const {
    // A finder is built over the whole text on each call, which costs time linear in its length.
    QTextBoundaryFinder f(word ? QTextBoundaryFinder::Word : QTextBoundaryFinder::Grapheme, text);
    f.setPosition(from);
    for (;;) {
      const qsizetype p = dir < 0 ? f.toPreviousBoundary() : f.toNextBoundary();
      // No boundary further on clamps to the start or end of the text. For example, Backspace at
      // position 0 yields 0 and deletes nothing.
      if (p < 0) return dir < 0 ? 0 : text.size();
      if (!word) return p;
      // Words stop at the start of a word going back and at its end going forward.
      const auto reasons = f.boundaryReasons();
      if (dir < 0 && reasons.testFlag(QTextBoundaryFinder::StartOfItem)) return p;
      if (dir > 0 && reasons.testFlag(QTextBoundaryFinder::EndOfItem)) return p;
      // Boundaries in the middle of a run of spaces or punctuation are passed over until a word
      // edge or an end of the text is reached.
      if (p == 0 || p == text.size()) return p;
    }
  }

  void move_to(qsizetype pos, bool extend) {
    // Out-of-range positions are clamped. Every move closes the typing run, so typing after a
    // caret move starts a fresh undo step.
    cursor = std::clamp<qsizetype>(pos, 0, text.size());
    if (!extend) anchor = cursor;
    typing_run = false;
  }

  // Shapes the text for a width; the shaped lines are kept until the text, the width or
  // the size changes, so drawing every frame costs no shaping.
  void relayout(const TextRenderer& renderer, double width) {
    // px folds in the renderer's text scale, so a scale change reshapes the text even when size
    // and width stay the same.
    const double px = size * renderer.text_scale();
    if (laid_out && width == layout_width && px == layout_px) return;
    layout_width = width;
    layout_px = px;
    const auto& e = renderer.fonts().get(size * renderer.text_scale(), weight::regular, false, false);
    QString shown = text;
    // Each newline becomes one U+2028, both single UTF-16 units, so cursor and selection offsets
    // map directly onto layout positions.
    shown.replace(u'\n', QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(e.font);
    layout.setFormats(fonts_detail::emoji_formats(shown));
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.setCacheEnabled(true);
    double y = 0;
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      // A zero or negative width is raised to 1 so lines can still be created; the text then
      // breaks almost everywhere.
      line.setLineWidth(std::max(1.0, width));
      line.setPosition(QPointF(0, y));
      y += line.height();
    }
    layout.endLayout();
    laid_out = true;
  }

  double content_height(const TextRenderer& renderer) const {
    const auto& e = renderer.fonts().get(size * renderer.text_scale(), weight::regular, false, false);
    double h = 0;
    for (int i = 0; i < layout.lineCount(); ++i) h += layout.lineAt(i).height();
    // An empty field still reports one line spacing, so the box keeps the height of one line.
    return std::max(h, e.metrics.lineSpacing());
  }

  qsizetype hit(Point p) const {
    // Before any layout, a hit lands at the end of the text.
    if (!laid_out || layout.lineCount() == 0) return text.size();
    const double x = p.x - rect.left;
    const double y = p.y - rect.top + scroll;
    QTextLine line = layout.lineAt(0);
    for (int i = 0; i < layout.lineCount(); ++i) {
      line = layout.lineAt(i);
      if (y < line.y() + line.height()) break;
    }
    return line.xToCursor(x);
  }

  // Up or down one visual line; false at the first or last line.
  bool vertical(int dir, bool extend) {
    // The caret keeps its x position across lines, and xToCursor picks the nearest position on the
    // target line. Returning false leaves Up/Down unconsumed at the first or last line.
    if (!laid_out || layout.lineCount() == 0) return false;
    const QTextLine line = layout.lineForTextPosition(text_position(cursor));
    if (!line.isValid()) return false;
    const int target = line.lineNumber() + dir;
    if (target < 0 || target >= layout.lineCount()) return false;
    const double x = line.cursorToX(text_position(cursor));
    move_to(layout.lineAt(target).xToCursor(x), extend);
    return true;
  }
};

TextInput::TextInput(std::string placeholder) : impl_(std::make_unique<Impl>()) {
  impl_->placeholder = std::move(placeholder);
}
TextInput::~TextInput() = default;
TextInput::TextInput(TextInput&&) noexcept = default;
TextInput& TextInput::operator=(TextInput&&) noexcept = default;

void TextInput::set_text(std::string_view text) {
  const QString next = qt::str(text);
  // Setting the same text changes nothing. Otherwise the new text is taken without an undo step or
  // the dirty flag, so take_dirty reports only edits made through the field.
  if (next == impl_->text) return;
  impl_->text = next;
  impl_->utf8_stale = true;
  impl_->laid_out = false;
  // The cursor and anchor keep their offsets, clamped to the new length, rather than resetting to
  // the start.
  impl_->cursor = std::min(impl_->cursor, next.size());
  impl_->anchor = std::min(impl_->anchor, next.size());
  // Never leave the caret inside a surrogate pair.
  if (impl_->cursor > 0 && impl_->cursor < next.size() && next.at(impl_->cursor).isLowSurrogate()) --impl_->cursor;
  if (impl_->anchor > 0 && impl_->anchor < next.size() && next.at(impl_->anchor).isLowSurrogate()) --impl_->anchor;
}
const std::string& TextInput::text() const { return impl_->as_utf8(); }
void TextInput::set_placeholder(std::string placeholder) { impl_->placeholder = std::move(placeholder); }
const std::string& TextInput::placeholder() const { return impl_->placeholder; }
void TextInput::set_author(std::string author) { impl_->author = std::move(author); }
const std::string& TextInput::author() const { return impl_->author; }
void TextInput::set_submit_on_enter(bool on) { impl_->submit_on_enter = on; }
void TextInput::set_text_size(double size) {
  impl_->size = size;
  impl_->laid_out = false;
}
double TextInput::text_size() const { return impl_->size; }
void TextInput::set_focused(bool focused) {
  impl_->focused = focused;
  if (!focused) impl_->dragging = false;
}
bool TextInput::focused() const { return impl_->focused; }

// Both cursor and selection are reported in UTF-8 bytes of text(), not in UTF-16 units.
size_t TextInput::cursor() const { return impl_->to_byte(impl_->cursor); }
// A byte offset inside a character snaps back to that character's start; one past the end clamps
// to the end.
void TextInput::set_cursor(size_t byte_offset) { impl_->move_to(impl_->from_byte(byte_offset), false); }
void TextInput::set_cursor_end() { impl_->move_to(impl_->text.size(), false); }
std::optional<std::pair<size_t, size_t>> TextInput::selection() const {
  if (!impl_->has_selection()) return std::nullopt;
  return std::make_pair(impl_->to_byte(impl_->sel_start()), impl_->to_byte(impl_->sel_end()));
}
void TextInput::select(size_t from, size_t to) {
  // from is the fixed end and to the moving end, so from may exceed to; selection() still reports
  // the bounds in order.
  impl_->anchor = impl_->from_byte(from);
  impl_->cursor = impl_->from_byte(to);
}
void TextInput::select_all() {
  impl_->anchor = 0;
  impl_->cursor = impl_->text.size();
}
std::string TextInput::selected_text() const {
  return impl_->text.mid(impl_->sel_start(), impl_->sel_end() - impl_->sel_start()).toStdString();
}

// Any selection is replaced. This is not a typing step, so it always gets its own undo entry and
// marks the field dirty.
void TextInput::insert_at_cursor(std::string_view text) { impl_->replace_selection(qt::str(text), false); }

// The dirty flag is returned once and cleared, so each edit is reported to a single caller.
bool TextInput::take_dirty() { return std::exchange(impl_->dirty, false); }

TextInput::Response TextInput::handle_event(const Event& event, const TextRenderer& renderer) {
  Impl& im = *impl_;
  Response r;
  const QString before = im.text;
  auto finish = [&](bool consumed) {
    r.consumed = consumed;
    // changed compares the whole text before and after, so an undo that restores identical text
    // reports no change.
    r.changed = im.text != before;
    return r;
  };

  if (const auto* press = std::get_if<PointerPress>(&event)) {
    // A press outside the last drawn box, or with another button, is neither consumed nor focuses
    // the field.
    if (press->button != MouseButton::Primary || !im.rect.contains(press->pos)) return r;
    im.focused = true;
    const qsizetype at = im.hit(press->pos);
    if (press->clicks >= 2) {
      // Searching back from one past the hit selects the clicked word even when the press lands on
      // its first character; the forward search from that start then finds the word's end.
      im.anchor = im.boundary(std::min(at + 1, im.text.size()), -1, true);
      im.cursor = im.boundary(im.anchor, 1, true);
    } else {
      // With Shift, the anchor stays and the selection extends to the click; without it the caret
      // moves there. Either way, dragging starts.
      im.move_to(at, press->mods.shift);
      im.dragging = true;
    }
    return finish(true);
  }
  if (const auto* move = std::get_if<PointerMove>(&event)) {
    if (!im.dragging) return r;
    // A drag moves only the cursor, so the selection grows from where the press set the anchor.
    im.cursor = im.hit(move->pos);
    return finish(true);
  }
  if (std::holds_alternative<PointerRelease>(event)) {
    const bool was = im.dragging;
    im.dragging = false;
    // A release is consumed only when it ends a drag begun in this field.
    return finish(was);
  }
  // Pointer events work unfocused, since a press is what gives focus; key and input-method events
  // need focus.
  if (!im.focused) return r;
  if (const auto* commit = std::get_if<TextCommit>(&event)) {
    im.replace_selection(qt::str(commit->text), false);
    return finish(true);
  }
  const auto* key = std::get_if<KeyPress>(&event);
  if (!key) return r;
  const bool shift = key->mods.shift;
  // Ctrl or Alt turns left/right moves and deletions into word steps.
  const bool word = key->mods.ctrl || key->mods.alt;

  switch (key->key) {
    case Key::Character: {
      if (key->mods.ctrl || key->mods.meta) {
        const std::string& c = key->text;
        if (c == "a") {
          im.anchor = 0;
          im.cursor = im.text.size();
        } else if (c == "c" || c == "x") {
          // Copy or cut with nothing selected is still consumed, so the shortcut goes nowhere
          // else.
          if (!im.has_selection()) return finish(true);
          if (auto* cb = clipboard()) cb->setText(im.text.mid(im.sel_start(), im.sel_end() - im.sel_start()));
          if (c == "x") im.replace_selection({}, false);
        } else if (c == "v") {
          if (auto* cb = clipboard()) {
            QString pasted = cb->text();
            // Only CRLF pairs are folded into '\n'; a lone '\r' is pasted as it is.
            pasted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            if (!pasted.isEmpty()) im.replace_selection(pasted, false);
          }
        } else if (c == "z" && !shift) {
          if (im.undo.empty()) return finish(true);
          // Undo saves the current state onto redo before restoring, and redo does the reverse, so
          // the two can alternate without losing either state.
          im.redo.push_back({im.text, im.cursor});
          im.text = im.undo.back().text;
          im.move_to(im.undo.back().cursor, false);
          im.undo.pop_back();
          im.changed();
        } else if ((c == "z" && shift) || c == "y") {
          if (im.redo.empty()) return finish(true);
          im.undo.push_back({im.text, im.cursor});
          im.text = im.redo.back().text;
          im.move_to(im.redo.back().cursor, false);
          im.redo.pop_back();
          im.changed();
        } else {
          return r;  // someone else's shortcut
        }
        return finish(true);
      }
      if (key->text.empty()) return r;
      const bool space = key->text == " ";
      // A space is passed as a non-typing edit, so it closes the typing run and each word becomes
      // its own undo step.
      im.replace_selection(qt::str(key->text), !space);
      return finish(true);
    }
    case Key::Enter:
      // Submitting only flags the response and leaves the text as it is; Shift+Enter inserts a
      // line break instead.
      if (im.submit_on_enter && !shift) {
        r.submitted = true;
        return finish(true);
      }
      im.replace_selection(QStringLiteral("\n"), false);
      return finish(true);
    case Key::Backspace:
      // With nothing selected, the selection is first stretched back to the previous grapheme or
      // word boundary and then deleted as one undoable step.
      if (!im.has_selection()) im.anchor = im.boundary(im.cursor, -1, word);
      if (im.has_selection()) im.replace_selection({}, false);
      return finish(true);
    case Key::Delete:
      if (!im.has_selection()) im.anchor = im.boundary(im.cursor, 1, word);
      if (im.has_selection()) im.replace_selection({}, false);
      return finish(true);
    case Key::Left:
      // Without Shift, a selection collapses to its start (Left) or end (Right) rather than moving
      // by a character.
      if (im.has_selection() && !shift) {
        im.move_to(im.sel_start(), false);
      } else {
        im.move_to(im.boundary(im.cursor, -1, word), shift);
      }
      return finish(true);
    case Key::Right:
      if (im.has_selection() && !shift) {
        im.move_to(im.sel_end(), false);
      } else {
        im.move_to(im.boundary(im.cursor, 1, word), shift);
      }
      return finish(true);
    case Key::Up:
      return finish(im.vertical(-1, shift));
    case Key::Down:
      return finish(im.vertical(1, shift));
    case Key::Home:
    case Key::End: {
      const bool home = key->key == Key::Home;
      qsizetype target = home ? 0 : im.text.size();
      // Ctrl+Home/End, or a field not yet laid out, jumps to the very start or end of the text;
      // otherwise the visual line's edges are used.
      if (!key->mods.ctrl && im.laid_out) {
        const QTextLine line = im.layout.lineForTextPosition(text_position(im.cursor));
        if (line.isValid()) {
          target = home ? line.textStart() : line.textStart() + line.textLength();
          // A wrapped line ends with the space that broke it; stop before it.
          if (!home && target > line.textStart() && target < im.text.size()) --target;
        }
      }
      im.move_to(target, shift);
      return finish(true);
    }
    default:
      return r;
  }
}

double TextInput::height_for_width(const TextRenderer& text, double width) const {
  // The const method still shapes and keeps the layout through the pointer, so a draw at the same
  // width and size needs no new shaping.
  Impl& im = *impl_;
  im.relayout(text, width);
  return im.content_height(text);
}

void TextInput::draw(Painter& p, const TextRenderer& renderer, const Theme& theme, Rect rect) {
  Impl& im = *impl_;
  // The box is kept for pointer hits in handle_event.
  im.rect = rect;
  im.relayout(renderer, rect.width());
  const double content = im.content_height(renderer);

  // Keep the caret in view when the text is taller than the box.
  const QTextLine caret_line = im.layout.lineForTextPosition(text_position(im.cursor));
  if (caret_line.isValid()) {
    const double top = caret_line.y();
    const double bottom = top + caret_line.height();
    // The view scrolls just enough to show the caret's line. For example, in a box 40 high with
    // the caret line spanning 60 to 80, scroll becomes 40; the clamp then stops it past the
    // content's end.
    if (top < im.scroll) im.scroll = top;
    if (bottom > im.scroll + rect.height()) im.scroll = bottom - rect.height();
  }
  im.scroll = std::clamp(im.scroll, 0.0, std::max(0.0, content - rect.height()));

  p.push_clip(rect);
  if (im.text.isEmpty()) {
    if (!im.placeholder.empty()) {
      // The placeholder shows only while the text is empty, in the muted colour, and on a single
      // line.
      renderer.draw_text(p, im.placeholder, {rect.left, rect.top}, im.size, theme.text_muted);
    }
  } else {
    QList<QTextLayout::FormatRange> selections;
    if (im.has_selection()) {
      QTextLayout::FormatRange sel;
      sel.start = static_cast<int>(im.sel_start());
      sel.length = static_cast<int>(im.sel_end() - im.sel_start());
      sel.format.setBackground(qt::color(theme.selection));
      sel.format.setForeground(qt::color(theme.text));
      selections.push_back(sel);
    }
    QPainter& q = p.qt();
    q.save();
    q.setPen(qt::color(theme.text));
    // The selection is drawn as a format range on the shaped layout, so no reshaping is needed.
    // The layout is offset by the scroll.
    im.layout.draw(&q, QPointF(rect.left, rect.top - im.scroll), selections);
    q.restore();
  }
  if (im.focused && caret_line.isValid()) {
    const double x = rect.left + caret_line.cursorToX(text_position(im.cursor));
    const double y = rect.top + caret_line.y() - im.scroll;
    // The caret is 1.5 pixels wide, inset 1 pixel from its line's top and bottom.
    p.line({x, y + 1}, {x, y + caret_line.height() - 1}, 1.5, theme.accent);
  } else if (im.focused) {
    // With no valid caret line, the caret is drawn at the box's left edge and is one font height
    // tall.
    const auto& e = renderer.fonts().get(im.size * renderer.text_scale(), weight::regular, false, false);
    p.line({rect.left, rect.top + 1}, {rect.left, rect.top + e.metrics.height() - 1}, 1.5, theme.accent);
  }
  p.pop();
}

Rect TextInput::last_rect() const { return impl_->rect; }

}  // namespace ruvo_ui
