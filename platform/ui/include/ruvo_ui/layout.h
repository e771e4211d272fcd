#pragma once
// A small layout description: the root fills the window, children are placed inside it.

#include <string>
#include <vector>

#include "ruvo_ui/geometry.h"

namespace ruvo_ui {

struct LayoutNode {
  enum class Placement { Fill, Fixed, Fraction };

  std::string id;
  Placement placement = Placement::Fill;
  Rect fixed;     // relative to the parent, for Fixed
  Rect fraction;  // left, top, right, bottom as fractions of the parent, for Fraction
  std::vector<LayoutNode> children;

  static LayoutNode fill(std::string id) { return {std::move(id), Placement::Fill, {}, {}, {}}; }
  static LayoutNode fixed_at(std::string id, Rect r) { return {std::move(id), Placement::Fixed, r, {}, {}}; }
  static LayoutNode fraction_of(std::string id, double left, double top, double width, double height) {
    return {std::move(id), Placement::Fraction, {}, {left, top, left + width, top + height}, {}};
  }
};

struct ResolvedNode {
  std::string id;
  Rect rect;  // in window coordinates
};

struct ResolvedLayout {
  std::vector<ResolvedNode> nodes;  // depth first, root first
  const Rect* find(std::string_view id) const {
    for (const auto& n : nodes)
      if (n.id == id) return &n.rect;
    return nullptr;
  }
};

ResolvedLayout resolve_layout(const LayoutNode& root, Rect window);

}  // namespace ruvo_ui
