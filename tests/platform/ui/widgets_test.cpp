// Context menu, transitions, tooltips and avatars.

#include <gtest/gtest.h>

#include "ruvo_ui/avatar.h"
#include "ruvo_ui/context_menu.h"
#include "ruvo_ui/motion.h"
#include "ruvo_ui/text.h"

namespace ruvo_ui {
namespace {

using namespace std::chrono_literals;

// Builds a key event with only the key and the shift flag set; every other modifier keeps its
// default.
KeyPress key(Key k, bool shift = false) {
  KeyPress e;
  e.key = k;
  e.mods.shift = shift;
  return e;
}

// Each test starts with a menu of three items opened at (100, 100) with nothing highlighted. The
// second item, archive, is the one the tests expect to be skipped, refused and marked not
// focusable.
class ContextMenuTest : public ::testing::Test {
 protected:
  ContextMenuTest() {
    menu.push({"rename", "Rename", "✏️"});
    menu.push({"archive", "Archive", "", false, false});
    menu.push({"delete", "Delete", "🗑", true});
    menu.open_at({100, 100}, text);
  }
  TextRenderer text;
  ContextMenu menu;
};

// Down from no highlight lands on 0. The next Down skips the disabled item and lands on 2, and a
// third wraps back to 0. Up from 0 wraps to 2. Enter then reports index 2 as chosen and closes the
// menu.
TEST_F(ContextMenuTest, KeyboardWalksEnabledItemsAndWraps) {
  EXPECT_FALSE(menu.highlighted());
  menu.handle_event(key(Key::Down));
  EXPECT_EQ(menu.highlighted(), 0u);
  menu.handle_event(key(Key::Down));
  EXPECT_EQ(menu.highlighted(), 2u);  // the disabled item is skipped
  menu.handle_event(key(Key::Down));
  EXPECT_EQ(menu.highlighted(), 0u);
  menu.handle_event(key(Key::Up));
  EXPECT_EQ(menu.highlighted(), 2u);
  const auto r = menu.handle_event(key(Key::Enter));
  EXPECT_EQ(r.chosen, 2u);
  EXPECT_FALSE(menu.is_open());
}

// A press at (5, 5) lies outside a menu anchored at (100, 100). It is reported as consumed as well
// as closing the menu, with no choice made.
TEST_F(ContextMenuTest, EscapeAndOutsidePressCloseWithoutChoosing) {
  auto r = menu.handle_event(key(Key::Escape));
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.chosen);
  EXPECT_FALSE(menu.is_open());

  menu.open_at({100, 100}, text);
  r = menu.handle_event(PointerPress{{5, 5}});
  EXPECT_TRUE(r.consumed);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.chosen);
}

// The row positions assume 6 of padding above the rows and rows 32 tall. So box.top + 6 + 16 is
// the middle of row 0, +32 falls in row 1 (the disabled item) and +64 falls in row 2.
TEST_F(ContextMenuTest, PointerChoosesTheItemUnderIt) {
  const Rect box = menu.rect();
  const double first_row = box.top + 6 + 16;
  menu.handle_event(PointerMove{{box.left + 20, first_row}});
  EXPECT_EQ(menu.highlighted(), 0u);
  // Pressing a disabled item does nothing and keeps the menu open.
  EXPECT_FALSE(menu.handle_event(PointerPress{{box.left + 20, first_row + 32}}).chosen);
  EXPECT_TRUE(menu.is_open());
  EXPECT_EQ(menu.handle_event(PointerPress{{box.left + 20, first_row + 64}}).chosen, 2u);
}

// Identifiers are "context-menu:item:" followed by the item's id. The accessibility tree has one
// child per item. Only a known, enabled item is performed: it returns its index and closes the
// menu.
TEST_F(ContextMenuTest, SemanticIdentifiersNameItems) {
  EXPECT_EQ(menu.semantic_id(0), "context-menu:item:rename");
  const AccessNode a11y = menu.accessibility();
  ASSERT_EQ(a11y.children.size(), 3u);
  EXPECT_EQ(a11y.children[2].id, "context-menu:item:delete");
  EXPECT_EQ(a11y.children[2].label, "Delete");
  EXPECT_FALSE(a11y.children[1].focusable);

  EXPECT_FALSE(menu.perform_semantic_action("context-menu:item:nope"));
  EXPECT_FALSE(menu.perform_semantic_action("context-menu:item:archive"));  // disabled
  EXPECT_EQ(menu.perform_semantic_action("context-menu:item:rename"), 0u);
  EXPECT_FALSE(menu.is_open());
  // A closed menu answers nothing.
  EXPECT_FALSE(menu.perform_semantic_action("context-menu:item:rename"));
}

// The anchors are near the bottom-right corner, beyond the top-left corner and at the centre. The
// whole menu must end up inside the 400 by 300 window each time.
TEST_F(ContextMenuTest, ClampedMenusStayInsideTheWindow) {
  const Rect window{0, 0, 400, 300};
  for (Point at : {Point{390, 290}, Point{-50, -50}, Point{200, 150}}) {
    menu.open_at_clamped(at, window, text);
    const Rect r = menu.rect();
    EXPECT_GE(r.left, window.left);
    EXPECT_GE(r.top, window.top);
    EXPECT_LE(r.right, window.right);
    EXPECT_LE(r.bottom, window.bottom);
  }
  menu.open_at_clamped({200, 150}, window, text);
  EXPECT_EQ(menu.rect().left, 200);  // untouched when it fits
}

// With a 200 ms transition, ease-out puts the value past 0.5 at 100 ms. Closing at that moment
// continues from the same value instead of jumping, and by 400 ms the value has settled at 0. With
// reduce motion on, opening goes straight to 1 with no animation.
TEST(Transition, EasesBothWaysWithoutJumps) {
  const auto t0 = Clock::now();
  Transition t(200ms);
  EXPECT_EQ(t.value(t0), 0);
  t.set_open(true, t0);
  EXPECT_TRUE(t.animating(t0 + 100ms));
  const double mid = t.value(t0 + 100ms);
  EXPECT_GT(mid, 0.5);  // ease out: most of the way after half the time
  EXPECT_LT(mid, 1.0);
  // Reversing half-way starts from where it was.
  t.set_open(false, t0 + 100ms);
  EXPECT_NEAR(t.value(t0 + 100ms), mid, 1e-9);
  EXPECT_EQ(t.value(t0 + 400ms), 0);
  EXPECT_FALSE(t.animating(t0 + 400ms));

  Transition still(200ms);
  still.set_reduce_motion(true);
  still.set_open(true, t0);
  EXPECT_EQ(still.value(t0), 1);
  EXPECT_FALSE(still.animating(t0));
}

// With a 500 ms delay, moving with the same text at 300 ms keeps the original start, so the tip
// shows at 500 ms. New text at 600 ms restarts the wait: it is hidden at 700 ms and shown at 1100
// ms. Passing no text hides it and ends the wait.
TEST(Tooltip, AppearsAfterTheDelayAndRestartsForNewText) {
  const auto t0 = Clock::now();
  TooltipHost tip(500ms);
  tip.update("# general", {10, 10}, t0);
  EXPECT_TRUE(tip.waiting(t0 + 100ms));
  EXPECT_FALSE(tip.visible(t0 + 499ms));
  tip.update("# general", {12, 10}, t0 + 300ms);  // same text: the wait goes on
  EXPECT_TRUE(tip.visible(t0 + 500ms));
  tip.update("# random", {12, 10}, t0 + 600ms);
  EXPECT_FALSE(tip.visible(t0 + 700ms));
  EXPECT_TRUE(tip.visible(t0 + 1100ms));
  tip.update(std::nullopt, {0, 0}, t0 + 1200ms);
  EXPECT_FALSE(tip.visible(t0 + 2000ms));
  EXPECT_FALSE(tip.waiting(t0 + 2000ms));
}

// Two or more words give the first letters of the first two words, and a single word gives its
// first two letters, uppercased. A leading "@" and an emoji word are ignored, while empty input
// gives an empty result.
TEST(Avatar, InitialsForNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ann Lee", "AL"},      {"ann", "AN"},        {"You", "YO"},       {"mary-ann o.neil", "MA"},
      {"  Jo  ", "JO"},       {"", ""},             {"@ann lee", "AL"},  {"élodie durand", "ÉD"},
      {"A", "A"},             {"Li Wei Chen", "LW"}, {"🙂 Sam", "SA"},
  };
  for (const auto& [name, initials] : cases) EXPECT_EQ(Avatar::initials_for_name(name), initials) << name;
}

}  // namespace
}  // namespace ruvo_ui
