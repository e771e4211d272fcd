#pragma once
// A multi-line text field: caret, selection by pointer and keys, clipboard, undo.
//
// The owner decides where it is drawn and passes events on; the input remembers where it
// was drawn last to place the caret under the pointer. Enter submits (when asked to) and
// Shift+Enter starts a new line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ruvo_ui/color.h"
#include "ruvo_ui/event.h"
#include "ruvo_ui/geometry.h"
#include "ruvo_ui/widget.h"

namespace ruvo_ui {

class Painter;
class TextRenderer;
struct Theme;

class TextInput {
 public:
  struct Response {
    bool consumed = false;
    bool changed = false;    // the text changed
    bool submitted = false;  // Enter without Shift, with submit on Enter
  };

  explicit TextInput(std::string placeholder = {});
  ~TextInput();
  TextInput(TextInput&&) noexcept;
  TextInput& operator=(TextInput&&) noexcept;

  // Replaces the text without marking it dirty (the text came from the owner). The caret
  // stays where it was when it still fits.
  void set_text(std::string_view text);
  const std::string& text() const;
  void set_placeholder(std::string placeholder);
  const std::string& placeholder() const;
  // Who types here: edits made through this input are attributed to this author.
  void set_author(std::string author);
  const std::string& author() const;
  void set_submit_on_enter(bool on);
  void set_text_size(double size);
  double text_size() const;

  void set_focused(bool focused);
  bool focused() const;

  // Offsets are in bytes of the UTF-8 text, always on code point boundaries.
  size_t cursor() const;
  void set_cursor(size_t byte_offset);
  void set_cursor_end();
  std::optional<std::pair<size_t, size_t>> selection() const;
  void select(size_t from, size_t to);
  void select_all();
  std::string selected_text() const;

  // Types `text` at the caret, replacing the selection. Marks the input dirty.
  void insert_at_cursor(std::string_view text);
  // True once after every change made through the input itself.
  bool take_dirty();

  Response handle_event(const Event& event, const TextRenderer& text);

  // Height the text needs at this width (at least one line).
  double height_for_width(const TextRenderer& text, double width) const;
  void draw(Painter& p, const TextRenderer& text, const Theme& theme, Rect rect);
  Rect last_rect() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo_ui
