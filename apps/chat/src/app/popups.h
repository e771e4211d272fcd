#pragma once
// The popups drawn over the window: the emoji picker and the attachment picker.

#include <span>
#include <string_view>

#include "app/shell_draw.h"

namespace chat {

struct EmojiSection {
  std::string_view name;
  std::span<const std::string_view> emoji;
};
std::span<const EmojiSection> emoji_sections();

void draw_emoji_picker(Frame& f);
// `above` is the point the panel stands on: the attach button's top-left corner.
void draw_attachment_picker(Frame& f, ruvo_ui::Point above);
// "Delete #name?" with the choice to keep it, over a dimmed window.
void draw_delete_confirm(Frame& f);

}  // namespace chat
