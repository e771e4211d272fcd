#pragma once
// The window's text inputs, which of them has focus, and how the composer, the edit
// box and the rename field are drawn.

#include <string>

#include "app/chat_state.h"
#include "app/shell_draw.h"
#include "ruvo_ui/text_input.h"

namespace chat {

struct Editors {
  ruvo_ui::TextInput composer{"Message #"};
  ruvo_ui::TextInput thread{"Reply…"};
  ruvo_ui::TextInput edit{"Edit message…"};
  ruvo_ui::TextInput rename;
  ruvo_ui::TextInput invite{"Paste the invite here"};

  Editors();
};

enum class InputKind { Composer, Thread, Edit, Rename, Invite };

// The input that has focus: the invite field while the join dialog is open, else the rename
// field while renaming, else the edit box while editing, else the thread composer when typing goes to an open thread, else the composer.
InputKind focused_input(const ChatState& s);
ruvo_ui::TextInput& input(Editors& e, InputKind kind);
const ruvo_ui::TextInput& input(const Editors& e, InputKind kind);
// Gives focus to the input the rule names and takes it from the others.
void apply_focus_rule(const ChatState& s, Editors& e);
// Where a composer's unsent text lives in the document; empty when there is nowhere.
std::string composer_key_for(const ChatState& s, InputKind kind);

// The composer block: the height of the strip it needs at a width, and drawing it there.
double composer_block_height(Frame& f, double width, InputKind kind);
void draw_composer_block(Frame& f, ruvo_ui::Rect strip, InputKind kind);
// The edit box in place of a message's body; `top` is where the body would start. Returns
// its height including the controls below it.
double draw_edit_box(Frame& f, double left, double top, double width);
double edit_box_height(Frame& f, double width);

}  // namespace chat
