// Colour, contrast, sizes and layout: the toolkit's plain helpers.

#include <gtest/gtest.h>

#include "ruvo_ui/color.h"
#include "ruvo_ui/contrast.h"
#include "ruvo_ui/format.h"
#include "ruvo_ui/layout.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {
namespace {

// Contrast ratio is (lighter + 0.05) / (darker + 0.05) over relative luminance, so black on white
// gives 1.05 / 0.05 = 21 whichever argument comes first; pure red's luminance is just its channel
// weight, 0.2126.
TEST(Contrast, MatchesPublishedWcagFigures) {
  const Color white = Color::hex(0xFFFFFF), black = Color::hex(0x000000);
  EXPECT_DOUBLE_EQ(a11y::relative_luminance(white), 1.0);
  EXPECT_DOUBLE_EQ(a11y::relative_luminance(black), 0.0);
  EXPECT_NEAR(a11y::relative_luminance(Color::hex(0xFF0000)), 0.2126, 1e-4);
  EXPECT_NEAR(a11y::contrast_ratio(black, white), 21.0, 1e-9);
  EXPECT_NEAR(a11y::contrast_ratio(white, black), 21.0, 1e-9);
  // #767676 is the lightest grey that passes AA (4.5:1) on white; #777777 just fails.
  EXPECT_GE(a11y::contrast_ratio(Color::hex(0x767676), white), 4.5);
  EXPECT_LT(a11y::contrast_ratio(Color::hex(0x777777), white), 4.5);
  // The failing grey misses the 4.5 threshold only narrowly, at about 4.48.
  EXPECT_NEAR(a11y::contrast_ratio(Color::hex(0x777777), white), 4.48, 0.01);
  // Identical colours give a ratio of exactly 1.
  EXPECT_NEAR(a11y::contrast_ratio(Color::hex(0x3D5FD9), Color::hex(0x3D5FD9)), 1.0, 1e-12);
}

TEST(Themes, BodyTextIsReadableInEveryTheme) {
  for (const Theme& t : {Theme::dark(), Theme::light(), Theme::high_contrast()}) {
    // Main text must reach 7:1 on the background; secondary, muted and on-accent text need 4.5:1.
    EXPECT_GE(a11y::contrast_ratio(t.text, t.background), 7.0);
    EXPECT_GE(a11y::contrast_ratio(t.text_secondary, t.surface), 4.5);
    EXPECT_GE(a11y::contrast_ratio(t.text_muted, t.background), 4.5);
    EXPECT_GE(a11y::contrast_ratio(t.on_accent, t.accent), 4.5);
  }
  // The high-contrast theme raises muted text to 7:1 as well.
  EXPECT_GE(a11y::contrast_ratio(Theme::high_contrast().text_muted, Theme::high_contrast().background), 7.0);
}

// Every pairing of ink and fill the window draws, in every theme: text at 4.5:1, icons and
// large text at 3:1.
TEST(Themes, EveryInkOnEveryFillItIsDrawnOn) {
  for (const Theme& t : {Theme::dark(), Theme::light(), Theme::high_contrast()}) {
    // Labels failures by theme; any kind other than Dark or Light is reported as high contrast.
    const char* theme = t.kind == ThemeKind::Dark ? "dark" : t.kind == ThemeKind::Light ? "light" : "high contrast";
    struct Pair {
      const char* what;
      Color ink, fill;
      double minimum;
    };
    std::vector<Pair> pairs;
    // The panel, chip and button fills are the surface lifted by 0.2, 0.35 and 0.45, so a change
    // to lift or to a surface colour is caught here too.
    const std::pair<const char*, Color> fills[] = {
        {"background", t.background},
        {"surface", t.surface},
        {"raised", t.raised},
        {"composer and account panel", Colors::lift(t.surface, 0.2f)},
        {"chip", Colors::lift(t.surface, 0.35f)},
        {"button", Colors::lift(t.surface, 0.45f)},
        {"selection", t.selection},
    };
    for (const auto& [name, fill] : fills) {
      // The selection fill is recognised by its name, and only there may muted ink drop to 3:1.
      const bool selected = std::string_view(name) == "selection";
      pairs.push_back({name, t.text, fill, 4.5});
      pairs.push_back({name, t.text_secondary, fill, 4.5});
      pairs.push_back({name, t.text_muted, fill, selected ? 3 : 4.5});  // a selected row's muted ink is its icon
      pairs.push_back({name, t.accent, fill, 3});                        // focus ring, icons
    }
    // Danger text is checked only on the three base fills, not on lifted ones or the selection.
    for (const Color fill : {t.background, t.surface, t.raised}) pairs.push_back({"danger text", t.danger, fill, 4.5});
    pairs.push_back({"on accent", t.on_accent, t.accent, 4.5});
    pairs.push_back({"on danger", t.on_danger, t.danger, 4.5});
    // Stage fills have their own pair of inks; controls are the tile lifted by 0.15, and by 0.3
    // when hovered.
    const std::pair<const char*, Color> stage_fills[] = {
        {"stage top", t.stage_top},
        {"stage bottom", t.stage_bottom},
        {"tile", t.stage_tile},
        {"control", Colors::lift(t.stage_tile, 0.15f)},
        {"hovered control", Colors::lift(t.stage_tile, 0.3f)},
    };
    for (const auto& [name, fill] : stage_fills) {
      pairs.push_back({name, t.stage_text, fill, 4.5});
      pairs.push_back({name, t.stage_text_secondary, fill, 4.5});
    }
    // Presence colours are small dots, so 3:1 against the surface is enough.
    for (const Color p : t.presence) pairs.push_back({"presence dot", p, t.surface, 3});
    // The initials' ink is whatever readable_ink picks for each avatar colour, so this checks that
    // choice on every palette entry.
    for (const Color a : t.avatar) pairs.push_back({"avatar initials", a11y::readable_ink(a), a, 4.5});
    for (const Pair& p : pairs) {
      // The streamed theme and pair name say which of the many pairs failed.
      EXPECT_GE(a11y::contrast_ratio(p.ink, p.fill), p.minimum) << theme << ": " << p.what;
    }
  }
}

TEST(Colors, LiftMovesAwayFromTheSurfaceAndHairlineIsVisible) {
  for (const Theme& t : {Theme::dark(), Theme::light()}) {
    const double base = a11y::relative_luminance(t.surface);
    const double lifted = a11y::relative_luminance(Colors::lift(t.surface, 0.72f));
    EXPECT_NE(lifted, base);
    // More lift, further away.
    EXPECT_GT(std::abs(a11y::relative_luminance(Colors::lift(t.surface, 1.0f)) - base), std::abs(lifted - base));
    EXPECT_EQ(Colors::lift(t.surface, 0.0f), t.surface);
    // The hairline must stand out from its surface by more than 1.15:1.
    EXPECT_GT(a11y::contrast_ratio(Colors::hairline_on(t.surface), t.surface), 1.15);
  }
}

TEST(Format, BytesReadLikePeopleWriteThem) {
  // Units step by 1024; below 1024 bytes the count stays whole, and values under ten units keep
  // one decimal while larger ones round to whole: 8500 / 1024 = 8.30 gives "8.3 KB", 132480 / 1024
  // = 129.4 gives "129 KB", and 10239 / 1024 = 9.999 rounds to "10 KB" with no decimal.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},     {1024, "1.0 KB"},          {8500, "8.3 KB"},
      {84'992, "83 KB"},    {132'480, "129 KB"},  {1'048'576, "1.0 MB"},     {33'554'432, "32 MB"},
      {10239, "10 KB"},  {10'485'759, "10 MB"}, {5'368'709'120, "5.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format::bytes(n), text) << n;
}

TEST(Layout, ChildrenResolveInsideTheirParent) {
  LayoutNode root = LayoutNode::fill("root");
  // fraction_of takes left, top, width and height as fractions of the parent: 0.505 × 1280 =
  // 646.4, 0.30 × 800 = 240, 0.25 × 1280 = 320, 0.23 × 800 = 184.
  root.children.push_back(LayoutNode::fraction_of("video", 0.505, 0.30, 0.25, 0.23));
  root.children.push_back(LayoutNode::fixed_at("card", Rect::from_xywh(10, 20, 100, 50)));
  const ResolvedLayout r = resolve_layout(root, Rect{0, 0, 1280, 800});
  ASSERT_NE(r.find("video"), nullptr);
  EXPECT_DOUBLE_EQ(r.find("video")->left, 646.4);
  EXPECT_DOUBLE_EQ(r.find("video")->top, 240);
  EXPECT_DOUBLE_EQ(r.find("video")->width(), 320);
  EXPECT_DOUBLE_EQ(r.find("video")->height(), 184);
  // from_xywh(10, 20, 100, 50) becomes left 10, top 20, right 110, bottom 70, and fixed_at passes
  // it through unscaled.
  EXPECT_EQ(*r.find("card"), (Rect{10, 20, 110, 70}));
  EXPECT_EQ(r.find("missing"), nullptr);
}

TEST(Permissions, PermissiveAllowsAllAndReadOnlyOnlyReads) {
  const auto all = PermissionContext::permissive();
  const auto ro = PermissionContext::read_only();
  EXPECT_TRUE(all.check({"send_message", "chat.channel:c_1", Access::Write}));
  EXPECT_TRUE(ro.check({"open", "chat.channel:c_1", Access::Read}));
  EXPECT_FALSE(ro.check({"send_message", "chat.channel:c_1", Access::Write}));
  EXPECT_FALSE(ro.can_write());
}

TEST(Presence, ColoursAreStablePerIdAndOverridable) {
  // Two calls with the same id give the same colour.
  EXPECT_EQ(presence::user_color("u_ann"), presence::user_color("u_ann"));
  PresenceCtx ctx;
  // A participant listed with its own colour overrides the derived one for that id; any other id
  // falls back to user_color.
  ctx.participants.push_back({"u_ann", "Ann", Color::hex(0x123456)});
  EXPECT_EQ(ctx.color_for("u_ann"), Color::hex(0x123456));
  EXPECT_EQ(ctx.color_for("u_bob"), presence::user_color("u_bob"));
  // Different ids spread over the palette rather than all landing on one colour.
  int distinct = 0;
  const Color first = presence::user_color("u_0");
  // Counts how many of u_1 to u_15 differ from u_0's colour; more than 8 of the 15 must differ.
  for (int i = 1; i < 16; ++i) distinct += presence::user_color("u_" + std::to_string(i)) != first;
  EXPECT_GT(distinct, 8);
}

}  // namespace
}  // namespace ruvo_ui
