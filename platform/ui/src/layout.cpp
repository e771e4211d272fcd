/*
 * Resolves a tree of layout nodes into absolute rectangles, depth first, each child placed within
 * its parent's resolved rectangle. Nodes are listed parent before children, in tree order.
 */
#include "ruvo_ui/layout.h"

namespace ruvo_ui {
namespace {

void resolve_into(const LayoutNode& node, Rect parent, ResolvedLayout& out) {
  Rect r = parent;
  switch (node.placement) {
    case LayoutNode::Placement::Fill:
      break;
    case LayoutNode::Placement::Fixed:
      // Fixed rectangles are offsets from the parent's top-left corner, not from the window.
      r = node.fixed.translated(parent.left, parent.top);
      break;
    case LayoutNode::Placement::Fraction:
      // Fractions scale the parent's size. In a parent at left 100 with width 200, a fraction.left
      // of 0.25 gives a left edge of 150.
      r = {parent.left + parent.width() * node.fraction.left, parent.top + parent.height() * node.fraction.top,
           parent.left + parent.width() * node.fraction.right, parent.top + parent.height() * node.fraction.bottom};
      break;
  }
  out.nodes.push_back({node.id, r});
  for (const auto& child : node.children) resolve_into(child, r, out);
}

}  // namespace

ResolvedLayout resolve_layout(const LayoutNode& root, Rect window) {
  ResolvedLayout out;
  resolve_into(root, window, out);
  return out;
}

}  // namespace ruvo_ui
