#pragma once
// A popup list of commands opened at a point: pointer and keyboard driven, with semantic
// item identifiers ("context-menu:item:" and the item's id) for assistive technology.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo_ui/access.h"
#include "ruvo_ui/event.h"
#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

class Painter;
class TextRenderer;
struct Theme;

struct MenuItem {
  std::string id;  // stable within the menu; becomes part of the semantic identifier
  std::string label;
  std::string icon;  // an emoji or symbol drawn before the label, optional
  bool destructive = false;
  bool enabled = true;
};

class ContextMenu {
 public:
  static constexpr std::string_view semantic_prefix = "context-menu:item:";

  struct Response {
    bool consumed = false;
    std::optional<size_t> chosen;  // index of the item picked; the menu is closed then
    bool closed = false;
  };

  void clear();
  void push(MenuItem item);
  const std::vector<MenuItem>& items() const { return items_; }

  // Opens with its top-left corner at `at`.
  void open_at(Point at, const TextRenderer& text);
  // Opens at `at`, moved so that the whole menu stays inside `bounds`.
  void open_at_clamped(Point at, Rect bounds, const TextRenderer& text);
  void close();
  bool is_open() const { return open_; }

  Rect rect() const { return rect_; }
  std::optional<size_t> highlighted() const { return highlighted_; }
  std::string semantic_id(size_t index) const;

  Response handle_event(const Event& event);
  // Picks the item named by a semantic identifier; nothing when closed or unknown.
  std::optional<size_t> perform_semantic_action(std::string_view id);

  void draw(Painter& p, const TextRenderer& text, const Theme& theme) const;
  AccessNode accessibility() const;

 private:
  Size measure(const TextRenderer& text) const;
  Rect item_rect(size_t index) const;
  std::optional<size_t> item_at(Point p) const;
  void step(int dir);
  Response choose(size_t index);

  std::vector<MenuItem> items_;
  bool open_ = false;
  Rect rect_;
  double item_height_ = 32;
  double padding_ = 6;
  std::optional<size_t> highlighted_;
};

}  // namespace ruvo_ui
