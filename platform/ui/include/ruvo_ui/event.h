#pragma once
// Input as the toolkit hands it to widgets: already in logical pixels, keys already named.

#include <string>
#include <variant>
#include <vector>

#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

enum class MouseButton { Primary, Secondary, Middle };

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  bool none() const { return !shift && !ctrl && !alt && !meta; }
};

// Named keys. Letters and digits arrive as `Character` with their text, so shortcuts
// such as Ctrl+C are a `Character` key with text "c" and ctrl set.
enum class Key {
  Character,
  Escape,
  Tab,
  Enter,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  // Scrolls a conversation to its newest message. The physical key is F6, which no
  // text field claims, so the jump works while typing.
  Jump,
  Other,
};

struct PointerMove {
  Point pos;
  Modifiers mods;
};
struct PointerPress {
  Point pos;
  MouseButton button = MouseButton::Primary;
  Modifiers mods;
  int clicks = 1;  // 2 for a double click
};
struct PointerRelease {
  Point pos;
  MouseButton button = MouseButton::Primary;
  Modifiers mods;
};
struct Wheel {
  Point pos;
  double lines = 0;  // positive away from the user (scrolls content toward older items)
  Modifiers mods;
};
struct KeyPress {
  Key key = Key::Other;
  std::string text;  // what the key types, UTF-8; empty for named keys
  Modifiers mods;
};
// Committed text from an input method or a paste from outside the key path.
struct TextCommit {
  std::string text;
};
struct PointerLeave {};
// Files given to the window: dropped onto it, or pasted (a pasted picture arrives as a
// PNG file written for the purpose).
struct FilesDropped {
  std::vector<std::string> paths;
  Point pos;
};

using Event =
    std::variant<PointerMove, PointerPress, PointerRelease, Wheel, KeyPress, TextCommit, PointerLeave, FilesDropped>;

}  // namespace ruvo_ui
