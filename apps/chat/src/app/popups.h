#pragma once
// The popups drawn over the window: the emoji picker, the attachment picker, and the
// dialogs that confirm a deletion, show an invite and take one.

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
// An invite just made, to copy and send to one person.
void draw_invite_card(Frame& f);
// The field that takes an invite someone was sent, and the join button.
void draw_join_dialog(Frame& f);
// In place of the conversation while the inviter has not yet let this device in.
void draw_joining(Frame& f, ruvo_ui::Rect area);

}  // namespace chat
