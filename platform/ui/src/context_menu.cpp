/*
 * A popup menu: callers push items, open it at a point (optionally clamped into bounds), feed it
 * events and draw it. open_at sets the item height and padding from the text scale and sizes rect_
 * through measure. item_rect, item_at, draw and accessibility all place items from rect_, padding_
 * and item_height_, so they are meaningful only after an open. Keyboard steps move highlighted_
 * over enabled items, and choose reports the picked index and closes. Each Response carries a
 * first flag, set when the menu takes the event, then the chosen index and whether the menu
 * closed.
 */
#include "ruvo_ui/context_menu.h"

#include <algorithm>

#include "ruvo_ui/color.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {
namespace {
constexpr double label_size = 13.5;
constexpr double icon_column = 26;
constexpr double min_width = 180;
}  // namespace

// close also drops the highlight, which could otherwise point past the emptied list.
void ContextMenu::clear() {
  items_.clear();
  close();
}

void ContextMenu::push(MenuItem item) {
  // An item pushed without an id gets its position as one; for example, the third item pushed
  // becomes "2". perform_semantic_action matches the first item with a given id.
  if (item.id.empty()) item.id = std::to_string(items_.size());
  items_.push_back(std::move(item));
}

Size ContextMenu::measure(const TextRenderer& text) const {
  const double scale = text.text_scale();
  const bool icons = std::any_of(items_.begin(), items_.end(), [](const MenuItem& i) { return !i.icon.empty(); });
  double widest = 0;
  for (const auto& item : items_) widest = std::max(widest, text.measure(item.label, label_size));
  // The width is the widest label, plus the icon column when any item has an icon, plus 28 scaled
  // units of margin, and never below 180 scaled. At scale 1 with a widest label of 120 and icons:
  // max(180, 120 + 26 + 28 = 174) = 180.
  const double width = std::max(min_width * scale, widest + (icons ? icon_column * scale : 0) + 28 * scale);
  // The height reads item_height_ and padding_ as last set by open_at.
  return {width, static_cast<double>(items_.size()) * item_height_ + 2 * padding_};
}

void ContextMenu::open_at(Point at, const TextRenderer& text) {
  // Both values must be set before measure, which uses them for the height.
  item_height_ = 32 * text.text_scale();
  padding_ = 6 * text.text_scale();
  const Size s = measure(text);
  rect_ = Rect::from_xywh(at.x, at.y, s.width, s.height);
  // An empty menu still gets a rect but stays closed, so it draws nothing and ignores events.
  open_ = !items_.empty();
  // Each open starts with nothing highlighted, so the first Down lands on the first enabled item.
  highlighted_.reset();
}

void ContextMenu::open_at_clamped(Point at, Rect bounds, const TextRenderer& text) {
  open_at(at, text);
  double dx = 0, dy = 0;
  // The right and bottom edges are pulled in first, then the left and top edges override them, so
  // a menu larger than bounds sits at the top-left of bounds. With bounds right at 800 and a menu
  // spanning 700..900, dx = −100.
  if (rect_.right > bounds.right) dx = bounds.right - rect_.right;
  if (rect_.left + dx < bounds.left) dx = bounds.left - rect_.left;
  if (rect_.bottom > bounds.bottom) dy = bounds.bottom - rect_.bottom;
  if (rect_.top + dy < bounds.top) dy = bounds.top - rect_.top;
  rect_ = rect_.translated(dx, dy);
}

void ContextMenu::close() {
  open_ = false;
  highlighted_.reset();
}

std::string ContextMenu::semantic_id(size_t index) const {
  // An out-of-range index gives the bare prefix.
  return std::string(semantic_prefix) + (index < items_.size() ? items_[index].id : std::string());
}

Rect ContextMenu::item_rect(size_t index) const {
  // Items are stacked item_height_ apart inside the padding on every side.
  const double top = rect_.top + padding_ + static_cast<double>(index) * item_height_;
  return {rect_.left + padding_, top, rect_.right - padding_, top + item_height_};
}

std::optional<size_t> ContextMenu::item_at(Point p) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (item_rect(i).contains(p)) return i;
  return std::nullopt;
}

void ContextMenu::step(int dir) {
  if (items_.empty()) return;
  const size_t n = items_.size();
  // Without a highlight, the walk starts one step outside the list, so the first step lands on
  // item 0 going down or on the last item going up.
  size_t i = highlighted_ ? *highlighted_ : (dir > 0 ? n - 1 : 0);
  // At most n positions are tried, so if no item is enabled the highlight is left as it was.
  for (size_t tries = 0; tries < n; ++tries) {
    // Adding n − 1 instead of subtracting 1 keeps the unsigned value from wrapping. For example,
    // with n = 4, i = 0 and dir −1: (0 + 4 + 3) % 4 = 3.
    i = (i + n + static_cast<size_t>(dir > 0 ? 1 : n - 1)) % n;
    if (items_[i].enabled) {
      highlighted_ = i;
      return;
    }
  }
}

ContextMenu::Response ContextMenu::choose(size_t index) {
  Response r{true, std::nullopt, false};
  // A disabled or out-of-range index is still reported as taken, with nothing chosen and the menu
  // left open.
  if (index >= items_.size() || !items_[index].enabled) return r;
  r.chosen = index;
  r.closed = true;
  close();
  return r;
}

ContextMenu::Response ContextMenu::handle_event(const Event& event) {
  if (!open_) return {};
  if (const auto* move = std::get_if<PointerMove>(&event)) {
    // Hovering moves the highlight only onto enabled items; moving off every item keeps the last
    // highlight.
    if (auto i = item_at(move->pos); i && items_[*i].enabled) highlighted_ = i;
    // Moves outside the panel are not claimed, so whatever lies beneath still sees them.
    return {rect_.contains(move->pos), std::nullopt, false};
  }
  if (const auto* press = std::get_if<PointerPress>(&event)) {
    if (!rect_.contains(press->pos)) {
      // A press elsewhere only dismisses: it must not also act on what lies beneath.
      close();
      return {true, std::nullopt, true};
    }
    // Presses inside the panel with other buttons are swallowed without choosing anything.
    if (press->button != MouseButton::Primary) return {true, std::nullopt, false};
    if (auto i = item_at(press->pos)) return choose(*i);
    return {true, std::nullopt, false};
  }
  // While the menu is open, releases and wheel turns are claimed so they do not reach what lies
  // beneath.
  if (std::holds_alternative<PointerRelease>(event) || std::holds_alternative<Wheel>(event)) {
    return {true, std::nullopt, false};
  }
  if (const auto* key = std::get_if<KeyPress>(&event)) {
    switch (key->key) {
      case Key::Escape:
        close();
        return {true, std::nullopt, true};
      case Key::Down:
        step(1);
        return {true, std::nullopt, false};
      case Key::Up:
        step(-1);
        return {true, std::nullopt, false};
      case Key::Tab:
        // Tab cycles like Down, and Shift+Tab cycles like Up.
        step(key->mods.shift ? -1 : 1);
        return {true, std::nullopt, false};
      case Key::Home:
        // Resetting first makes step start from outside the list, so Home lands on the first
        // enabled item and End on the last.
        highlighted_.reset();
        step(1);
        return {true, std::nullopt, false};
      case Key::End:
        highlighted_.reset();
        step(-1);
        return {true, std::nullopt, false};
      case Key::Enter:
        if (highlighted_) return choose(*highlighted_);
        return {true, std::nullopt, false};
      default:
        // Every other key is claimed while the menu is open.
        return {true, std::nullopt, false};
    }
  }
  // Events of any other kind get a default Response.
  return {};
}

std::optional<size_t> ContextMenu::perform_semantic_action(std::string_view id) {
  // The id must begin with semantic_prefix, as semantic_id produces. The rest is matched against
  // item ids, the first match wins, and a disabled match gives nullopt through choose.
  if (!open_ || id.substr(0, semantic_prefix.size()) != semantic_prefix) return std::nullopt;
  const std::string_view item_id = id.substr(semantic_prefix.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].id == item_id) return choose(i).chosen;
  }
  return std::nullopt;
}

void ContextMenu::draw(Painter& p, const TextRenderer& text, const Theme& theme) const {
  if (!open_) return;
  const double scale = text.text_scale();
  // A soft shadow, then the panel with its hairline.
  p.fill_rounded(rect_.translated(0, 3).inset(-2), 12, Color{0, 0, 0, 0.28f});
  p.fill_rounded(rect_, 10, theme.raised);
  p.stroke_rounded(rect_, 10, 1, Colors::hairline_on(theme.raised));
  const bool icons = std::any_of(items_.begin(), items_.end(), [](const MenuItem& i) { return !i.icon.empty(); });
  for (size_t i = 0; i < items_.size(); ++i) {
    const MenuItem& item = items_[i];
    const Rect r = item_rect(i);
    const bool hot = highlighted_ == i;
    // The highlight is a translucent danger tint for destructive items and the raised colour
    // lifted by 0.8 otherwise.
    if (hot) p.fill_rounded(r, 6, item.destructive ? theme.danger.with_alpha(0.18f) : Colors::lift(theme.raised, 0.8f));
    Color fg = item.destructive ? theme.danger : theme.text;
    // Disabled overrides the destructive colour, so a disabled destructive item shows muted.
    if (!item.enabled) fg = theme.text_muted;
    double x = r.left + 10 * scale;
    // When any item has an icon, every label shifts by the icon column, including labels of items
    // without an icon, so they line up.
    if (icons) {
      if (!item.icon.empty()) text.draw_text_in(p, item.icon, {x, r.top, x + icon_column * scale, r.bottom}, 13, 400, fg);
      x += icon_column * scale;
    }
    text.draw_text_in(p, item.label, {x, r.top, r.right, r.bottom}, label_size, weight::medium, fg);
  }
}

AccessNode ContextMenu::accessibility() const {
  AccessNode menu;
  menu.role = AccessRole::Menu;
  menu.id = "context-menu";
  menu.label = "Context menu";
  menu.rect = rect_;
  if (!open_) return menu;
  // The open menu holds keyboard focus: itself until an item is highlighted.
  menu.focusable = true;
  menu.focused = !highlighted_;
  for (size_t i = 0; i < items_.size(); ++i) {
    AccessNode n;
    n.role = AccessRole::MenuItem;
    n.id = semantic_id(i);
    n.label = items_[i].label;
    n.rect = item_rect(i);
    // Disabled items are still listed but cannot take focus.
    n.focusable = items_[i].enabled;
    n.focused = highlighted_ == i;
    menu.children.push_back(std::move(n));
  }
  return menu;
}

}  // namespace ruvo_ui
