// The text field: typing, caret movement, selection, clipboard, undo and submitting.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdlib>

#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/text_input.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {
namespace {

KeyPress key(Key k, bool shift = false, bool ctrl = false) {
  KeyPress e;
  e.key = k;
  e.mods.shift = shift;
  e.mods.ctrl = ctrl;
  return e;
}
KeyPress chr(std::string text, bool ctrl = false) {
  KeyPress e;
  e.key = Key::Character;
  e.text = std::move(text);
  e.mods.ctrl = ctrl;
  return e;
}

class TextInputTest : public ::testing::Test {
 protected:
  TextInputTest() { input.set_focused(true); }

  TextInput::Response send(const Event& e) { return input.handle_event(e, renderer); }
  void type(const std::string& s) {
    for (char c : s) send(chr(std::string(1, c)));
  }
  // Draws once so that the input knows its geometry (lines, pointer hits).
  QImage draw(Rect rect) {
    QImage img(800, 400, QImage::Format_ARGB32_Premultiplied);
    img.setDotsPerMeterX(3780);
    img.setDotsPerMeterY(3780);
    img.fill(Qt::white);
    QPainter qp(&img);
    Painter p(qp);
    input.draw(p, renderer, theme, rect);
    return img;
  }

  TextRenderer renderer;
  Theme theme = Theme::dark();
  TextInput input{"Message #general"};
};

TEST_F(TextInputTest, TypingEditsAtTheCaretAndMarksDirty) {
  type("helo");
  send(key(Key::Left));
  send(chr("l"));
  EXPECT_EQ(input.text(), "hello");
  EXPECT_EQ(input.cursor(), 4u);
  EXPECT_TRUE(input.take_dirty());
  EXPECT_FALSE(input.take_dirty());

  // Text set by the owner is not an edit of the person's.
  input.set_text("from the document");
  EXPECT_FALSE(input.take_dirty());
  EXPECT_EQ(input.cursor(), 4u);

  input.set_focused(false);
  EXPECT_FALSE(send(chr("x")).consumed);
  EXPECT_EQ(input.text(), "from the document");
}

TEST_F(TextInputTest, BackspaceAndArrowsMoveByWholeCharacters) {
  input.insert_at_cursor("ok 👍🏽 👨‍👩‍👧 é");  // e + combining acute at the end
  send(key(Key::Backspace));
  EXPECT_EQ(input.text(), "ok 👍🏽 👨‍👩‍👧 ");
  send(key(Key::Backspace));
  send(key(Key::Backspace));
  EXPECT_EQ(input.text(), "ok 👍🏽 ");
  send(key(Key::Left));
  send(key(Key::Left));
  EXPECT_EQ(input.cursor(), 3u);
  send(key(Key::Delete));
  EXPECT_EQ(input.text(), "ok  ");
  // Ctrl+Backspace takes the word before the caret.
  input.set_text("send the notes");
  input.set_cursor_end();
  send(key(Key::Backspace, false, true));
  EXPECT_EQ(input.text(), "send the ");
}

TEST_F(TextInputTest, SelectionByKeysReplacesAndDeletes) {
  input.insert_at_cursor("hello world");
  send(key(Key::Left, true));
  send(key(Key::Left, true));
  EXPECT_EQ(input.selected_text(), "ld");
  send(chr("X"));
  EXPECT_EQ(input.text(), "hello worX");
  send(key(Key::Home, true, true));
  EXPECT_EQ(input.selected_text(), "hello worX");
  send(key(Key::Backspace));
  EXPECT_EQ(input.text(), "");
  input.insert_at_cursor("abc");
  send(chr("a", true));
  EXPECT_EQ(input.selection(), std::make_pair(size_t{0}, size_t{3}));
  // Left with a selection collapses it to its start.
  send(key(Key::Left));
  EXPECT_EQ(input.cursor(), 0u);
  EXPECT_FALSE(input.selection());
}

TEST_F(TextInputTest, ClipboardRoundTrip) {
  input.insert_at_cursor("copy me please");
  input.select(0, 7);
  send(chr("c", true));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "copy me");
  input.select(8, 14);
  send(chr("x", true));
  EXPECT_EQ(input.text(), "copy me ");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "please");
  send(chr("v", true));
  send(chr("v", true));
  EXPECT_EQ(input.text(), "copy me pleaseplease");
  // Pasted Windows line ends become plain new lines.
  QGuiApplication::clipboard()->setText("a\r\nb");
  input.set_text("");
  send(chr("v", true));
  EXPECT_EQ(input.text(), "a\nb");
}

TEST_F(TextInputTest, UndoAndRedoRestoreWholeSteps) {
  type("one two");
  send(key(Key::Backspace));
  EXPECT_EQ(input.text(), "one tw");
  send(chr("z", true));
  EXPECT_EQ(input.text(), "one two");
  send(chr("z", true));
  EXPECT_EQ(input.text(), "one ");  // "two" was typed as one run
  send(chr("y", true));
  EXPECT_EQ(input.text(), "one two");
}

TEST_F(TextInputTest, EnterSubmitsAndShiftEnterBreaksTheLine) {
  input.set_submit_on_enter(true);
  type("first");
  send(key(Key::Enter, true));
  type("second");
  EXPECT_EQ(input.text(), "first\nsecond");
  const auto r = send(key(Key::Enter));
  EXPECT_TRUE(r.submitted);
  EXPECT_TRUE(r.consumed);
  EXPECT_EQ(input.text(), "first\nsecond");  // clearing is the owner's decision

  TextInput plain;
  plain.set_focused(true);
  plain.handle_event(key(Key::Enter), renderer);
  EXPECT_EQ(plain.text(), "\n");
}

TEST_F(TextInputTest, UpAndDownMoveBetweenLinesAndReportTheEdges) {
  input.insert_at_cursor("first line\nsecond");
  draw(Rect{10, 10, 400, 200});
  EXPECT_TRUE(send(key(Key::Up)).consumed);
  EXPECT_LT(input.cursor(), 11u);
  // On the first line Up is not the input's: the owner may use it (recalling a message).
  EXPECT_FALSE(send(key(Key::Up)).consumed);
  EXPECT_TRUE(send(key(Key::Down)).consumed);
  EXPECT_FALSE(send(key(Key::Down)).consumed);
}

TEST_F(TextInputTest, PointerPlacesTheCaretAndDragSelects) {
  input.set_focused(false);
  input.insert_at_cursor("pick a word here");
  draw(Rect{10, 10, 600, 60});
  TextRenderer& r = renderer;
  const double x_of_word = 10 + r.measure("pick a ", 14) + 1;
  EXPECT_TRUE(send(PointerPress{{x_of_word, 18}}).consumed);
  EXPECT_TRUE(input.focused());
  EXPECT_EQ(input.cursor(), 7u);
  send(PointerMove{{10 + r.measure("pick a word", 14) + 1, 18}});
  send(PointerRelease{{0, 0}});
  EXPECT_EQ(input.selected_text(), "word");
  // Double click selects the word under the pointer.
  send(PointerPress{{10 + r.measure("pick a word he", 14), 18}, MouseButton::Primary, {}, 2});
  EXPECT_EQ(input.selected_text(), "here");
  // A press outside the field is not the input's.
  EXPECT_FALSE(send(PointerPress{{700, 300}}).consumed);
}

TEST_F(TextInputTest, InsertAtCursorReplacesSelectionAndHeightGrowsWithLines) {
  input.insert_at_cursor("ship it");
  input.select(5, 7);
  input.insert_at_cursor("🚀");
  EXPECT_EQ(input.text(), "ship 🚀");
  EXPECT_TRUE(input.take_dirty());
  const double one = input.height_for_width(renderer, 300);
  input.set_text("a\nb\nc");
  EXPECT_NEAR(input.height_for_width(renderer, 300), 3 * one, 1);
}

// What is typed shows as it will be sent: emoji sequences in colour, not the text font's
// black heart or a digit beside a box.
TEST_F(TextInputTest, EmojiSequencesDrawInColourWhileTyping) {
  input.set_focused(false);
  for (const char* emoji : {"❤️", "1️⃣"}) {
    input.set_text(emoji);
    const QImage img = draw(Rect{10, 10, 300, 40});
    int coloured = 0;
    for (int y = 10; y < 50; ++y)
      for (int x = 10; x < 60; ++x) {
        const QColor c = img.pixelColor(x, y);
        if (std::max({std::abs(c.red() - c.blue()), std::abs(c.red() - c.green()), std::abs(c.green() - c.blue())}) > 60) {
          ++coloured;
        }
      }
    EXPECT_GT(coloured, 30) << emoji;
  }
}

}  // namespace
}  // namespace ruvo_ui
