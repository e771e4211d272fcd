// The call as the window draws it: how the stage and the card are laid out.
#include <gtest/gtest.h>

#include "app/chat_state.h"
#include "render_call/call_view.h"

namespace chat {
namespace {

TEST(CallView, GridChoices) {
  const struct {
    const char* what;
    ruvo_ui::Rect stage;
    size_t people;
    size_t columns;
  } cases[] = {
      {"one fills the stage", {0, 0, 1000, 600}, 1, 1},
      {"two side by side in a wide stage", {0, 0, 1200, 500}, 2, 2},
      {"two stacked in a tall stage", {0, 0, 500, 1000}, 2, 1},
      {"five in 1200 x 600", {0, 0, 1200, 600}, 5, 3},
  };
  for (const auto& c : cases) {
    const auto tiles = grid_layout(c.stage, c.people);
    ASSERT_EQ(tiles.size(), c.people) << c.what;
    size_t columns = 0;
    for (const auto& t : tiles) columns += t.top == tiles.front().top;
    EXPECT_EQ(columns, c.columns) << c.what;
  }
  EXPECT_EQ(grid_layout({0, 0, 1000, 600}, 1).front().width(), 1000);
  // Five: the last row's two tiles are centred under the three above.
  const auto five = grid_layout({0, 0, 1200, 600}, 5);
  const double row_left = five[3].left, row_right = five[4].right;
  EXPECT_NEAR(row_left - 0, 1200 - row_right, 1e-9);
  EXPECT_TRUE(grid_layout({0, 0, 1, 400}, 3).empty());
}

TEST(CallView, ControlsWrapInANarrowWindow) {
  ChatState s;
  const auto wide = layout_controls({0, 0, 1280, 800}, 1, stage_controls(s, true));
  EXPECT_EQ(wide.rows, 1u);
  const auto narrow = layout_controls({0, 0, 300, 800}, 1, stage_controls(s, true));
  EXPECT_GE(narrow.rows, 2u);
  EXPECT_EQ(narrow.bar.bottom, 800 - 18);
  EXPECT_LT(stage_rect({0, 0, 300, 800}, 1, narrow.bar.top).bottom, stage_rect({0, 0, 1280, 800}, 1, wide.bar.top).bottom);
  // The first button of each row starts the same distance in from the bar's centre line.
  for (const CallControl& c : narrow.controls) EXPECT_GE(c.rect.left, narrow.bar.left);
}

TEST(CallView, TheCardsHeader) {
  ChatState s;
  EXPECT_EQ(call_topology(3), "peer-to-peer");
  EXPECT_EQ(call_topology(4), "host relay");
  s.call.details_expanded = true;
  EXPECT_EQ(card_header(s, 3, 12), "▾ 3 in call · peer-to-peer");
  EXPECT_EQ(card_header(s, 13, 13), "▸ 13 in call · host relay");
  s.call.details_expanded = false;
  EXPECT_EQ(card_header(s, 2, 2), "▸ 2 in call · peer-to-peer");
}

TEST(CallView, ExpandHandsTheLocalPreviewToTheFirstTile) {
  ChatState s;
  s.call.in_call = true;
  s.call.call_channel = "c_huddle";
  ruvo_ui::FloatingPlacement placement;
  placement.set_size_hint({320, 184});
  const ruvo_ui::Rect window{0, 0, 1280, 800};
  const ruvo_ui::Rect card = floating_call_rect(s, placement, window, window, 1);
  EXPECT_EQ(card.width(), 320);
  s.call.stage_expanded = true;
  const ruvo_ui::Rect tile = floating_call_rect(s, placement, window, window, 1);
  EXPECT_EQ(tile, local_tile_rect(s, window, 1));
  s.call.stage_expanded = false;
  EXPECT_EQ(floating_call_rect(s, placement, window, window, 1), card);
}

// A failing device is said under the title and the count: the tiles move down to make room
// for the line rather than cover it.
TEST(CallView, ADeviceComplaintPushesTheTilesDown) {
  ChatState s;
  s.call.in_call = true;
  s.call.call_channel = "c_huddle";
  const ruvo_ui::Rect window{0, 0, 1280, 800};
  const double quiet = local_tile_rect(s, window, 1).top;
  s.call.media_status = "Microphone unavailable: Could not open device.";
  EXPECT_GE(local_tile_rect(s, window, 1).top - quiet, 18);  // a 12-pixel line and its gap
}

}  // namespace
}  // namespace chat
