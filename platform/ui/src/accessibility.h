#pragma once
// The widget's accessibility tree as Qt's accessibility interfaces, so that assistive
// technology on the AT-SPI bus can read the window and press its buttons.
//
// The widget builds a fresh tree each frame; the interfaces Qt holds stay the same object
// for the same node from frame to frame: a node is known by its semantic id, or by its
// place under its parent when it has none.

#include <QAccessible>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ruvo_ui/access.h"

class QWindow;

namespace ruvo_ui {

class AccessTree {
 public:
  // What pressing, focusing and typing through assistive technology do to the widget.
  struct Hooks {
    std::function<bool(const std::string& id)> press;
    std::function<bool(const std::string& id)> focus;
    std::function<bool(const std::string& id, const std::string& text)> set_text;
    std::function<bool(const std::string& id, int pages)> scroll;
  };

  // `source` gives the widget's tree as last drawn; it is asked again after `invalidate`,
  // only when something reads the tree, so that nobody pays for it while no assistive
  // technology listens.
  AccessTree(QWindow* window, std::function<AccessNode()> source, Hooks hooks);
  ~AccessTree();
  AccessTree(const AccessTree&) = delete;
  AccessTree& operator=(const AccessTree&) = delete;

  // A new frame was drawn: the tree is read again when next needed.
  void invalidate() { stale_ = true; }
  // After a frame: tells assistive technology what changed that it would not see by itself:
  // keyboard focus moved (a focus event names the control), nodes appeared under ones it
  // knew (a message arriving in the list, say), a switch was turned or an item chosen. Only
  // while something listens: otherwise nothing is read.
  void tell_changes();
  // Says `text` through assistive technology, politely: it is shown as a notification node
  // under the window ("announcement", holding the last thing said) and raised; readers
  // fetch its text later, so what is said together goes in one call. Nothing happens while
  // nobody listens.
  void announce(const std::string& text);

  // The interface for the window itself (the root node).
  QAccessibleInterface* root();
  QAccessibleInterface* interface_for(const std::string& key);

  const AccessNode* node(const std::string& key) const;
  std::string parent_of(const std::string& key) const;
  std::string child_key(const std::string& key, int index) const;
  int index_in_parent(const std::string& key) const;
  QWindow* window() const { return window_; }
  const Hooks& hooks() const { return hooks_; }

 private:
  // Reads the tree again if a frame was drawn since; interfaces of nodes that are gone are
  // let go.
  void refresh() const;
  void index(const AccessNode& node, const std::string& key, const std::string& parent, int at) const;

  QWindow* window_;
  std::function<AccessNode()> source_;
  Hooks hooks_;
  mutable bool stale_ = true;
  mutable AccessNode tree_;
  struct Place {
    const AccessNode* node;
    std::string parent;
    int index;
    std::vector<std::string> children;
  };
  mutable std::unordered_map<std::string, Place> places_;
  mutable std::unordered_map<std::string, QAccessible::Id> ids_;
  mutable std::string focused_;  // the key of the focused node as last read; empty if none
  std::string told_focus_;       // the focus assistive technology was last told of
  std::unordered_set<std::string> told_nodes_;  // the keys it was last told of
  // Checked and selected, as told, of the switches and list items.
  std::unordered_map<std::string, std::pair<bool, bool>> told_marks_;
  std::string announced_;  // the last thing said, kept as the notification node's text
};

// Makes Qt ask `tree` for `window`'s interfaces. Once per process; windows register as
// they are created and leave when destroyed.
void register_access_tree(QWindow* window, AccessTree* tree);
void unregister_access_tree(QWindow* window);

}  // namespace ruvo_ui
