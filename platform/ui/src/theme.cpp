/*
 * Three factories each build a Theme with fixed colour values: one for the dark kind, one for the
 * light kind and one for the high-contrast kind. Each sets the same fields in the same order,
 * including an eight-colour avatar list and a four-colour presence list.
 */
#include "ruvo_ui/theme.h"

namespace ruvo_ui {

Theme Theme::dark() {
  Theme t;
  t.kind = ThemeKind::Dark;
  t.background = Color::hex(0x17181E);
  t.surface = Color::hex(0x1E2028);
  t.rail = Color::hex(0x121318);
  t.raised = Color::hex(0x262934);
  t.text = Color::hex(0xE8EAF0);
  t.text_secondary = Color::hex(0xA9AEBD);
  t.text_muted = Color::hex(0x959AA8);
  t.accent = Color::hex(0x6C8CFF);
  t.on_accent = Color::hex(0x0B0E1A);
  t.danger = Color::hex(0xF0616D);
  t.on_danger = Color::hex(0x1A0A0C);
  t.success = Color::hex(0x58D68C);
  t.warning = Color::hex(0xF2B65A);
  t.hairline = Color::hex(0x2E313C);
  t.selection = Color::hex(0x34406A);
  t.scrim = Color::hex(0x06070A);
  t.stage_top = Color::hex(0x1A1C26);
  t.stage_bottom = Color::hex(0x101117);
  t.stage_tile = Color::hex(0x262A38);
  t.stage_text = Color::hex(0xE8EAF0);
  t.stage_text_secondary = Color::hex(0xB4B9C8);
  // The avatar list holds eight colours here and in both other themes.
  t.avatar = {Color::hex(0x789EFF), Color::hex(0xB096F4), Color::hex(0x78D6C8), Color::hex(0xF0B296),
              Color::hex(0xF48FB1), Color::hex(0x9CD67A), Color::hex(0xF2CC6B), Color::hex(0x7CC4F4)};
  // Here the first three presence colours repeat success, warning and danger.
  t.presence = {Color::hex(0x58D68C), Color::hex(0xF2B65A), Color::hex(0xF0616D), Color::hex(0x7C8293)};
  return t;
}

Theme Theme::light() {
  Theme t;
  t.kind = ThemeKind::Light;
  t.background = Color::hex(0xFFFFFF);
  t.surface = Color::hex(0xF4F5F8);
  t.rail = Color::hex(0xE6E8EE);
  t.raised = Color::hex(0xFFFFFF);
  t.text = Color::hex(0x1B1D24);
  t.text_secondary = Color::hex(0x50566A);
  t.text_muted = Color::hex(0x626879);
  t.accent = Color::hex(0x3D5FD9);
  t.on_accent = Color::hex(0xFFFFFF);
  t.danger = Color::hex(0xC62F3C);
  t.on_danger = Color::hex(0xFFFFFF);
  t.success = Color::hex(0x1E8E4E);
  t.warning = Color::hex(0xA96400);
  t.hairline = Color::hex(0xDDE0E7);
  t.selection = Color::hex(0xC9D5FF);
  t.scrim = Color::hex(0x0C0D12);
  // The five stage colours are the same values the dark theme uses, so stage surfaces look the
  // same in both themes.
  t.stage_top = Color::hex(0x1A1C26);
  t.stage_bottom = Color::hex(0x101117);
  t.stage_tile = Color::hex(0x262A38);
  t.stage_text = Color::hex(0xE8EAF0);
  t.stage_text_secondary = Color::hex(0xB4B9C8);
  t.avatar = {Color::hex(0x3D64D8), Color::hex(0x7A52D0), Color::hex(0x138375), Color::hex(0xC0562E),
              Color::hex(0xC23A72), Color::hex(0x488224), Color::hex(0x936F00), Color::hex(0x1F7BB5)};
  t.presence = {Color::hex(0x1E9E56), Color::hex(0xC07D00), Color::hex(0xD0343F), Color::hex(0x858B9C)};
  return t;
}

Theme Theme::high_contrast() {
  Theme t;
  t.kind = ThemeKind::HighContrast;
  t.background = Color::hex(0x000000);
  t.surface = Color::hex(0x0A0A0A);
  t.rail = Color::hex(0x000000);
  t.raised = Color::hex(0x101010);
  t.text = Color::hex(0xFFFFFF);
  t.text_secondary = Color::hex(0xE6E6E6);
  t.text_muted = Color::hex(0xC8C8C8);
  t.accent = Color::hex(0xFFD400);
  t.on_accent = Color::hex(0x000000);
  t.danger = Color::hex(0xFF6B6B);
  t.on_danger = Color::hex(0x000000);
  t.success = Color::hex(0x5CFF9A);
  t.warning = Color::hex(0xFFB000);
  // The hairline uses the same value as the text colour here.
  t.hairline = Color::hex(0xFFFFFF);
  t.selection = Color::hex(0x1F4FFF);
  t.scrim = Color::hex(0x000000);
  t.stage_top = Color::hex(0x000000);
  t.stage_bottom = Color::hex(0x000000);
  t.stage_tile = Color::hex(0x141414);
  t.stage_text = Color::hex(0xFFFFFF);
  t.stage_text_secondary = Color::hex(0xE6E6E6);
  t.avatar = {Color::hex(0x8FB0FF), Color::hex(0xD0B8FF), Color::hex(0x7FF0DF), Color::hex(0xFFC2A6),
              Color::hex(0xFFA8CB), Color::hex(0xB6F28F), Color::hex(0xFFE27A), Color::hex(0x9AD8FF)};
  // All four presence colours repeat success, warning, danger and text_muted, in that order.
  t.presence = {Color::hex(0x5CFF9A), Color::hex(0xFFB000), Color::hex(0xFF6B6B), Color::hex(0xC8C8C8)};
  return t;
}

}  // namespace ruvo_ui
