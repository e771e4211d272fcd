/*
 * Exposes the widget's accessibility tree to Qt. A factory installed once per process answers for
 * each registered QWindow with a root NodeInterface. Each NodeInterface keeps only its tree and a
 * key, and asks the AccessTree for its node on every call. AccessTree reads the tree from its
 * source only when a frame made it stale, indexes every node by key into places_, and keeps one
 * registered Qt interface per key in ids_, so readers see the same object from frame to frame.
 * Presses, focus, scrolling and text edits leave through the Hooks by semantic id; tell_changes
 * and announce push events after a frame.
 */
#include "accessibility.h"

#include <QWindow>
#include <map>
#include <mutex>

namespace ruvo_ui {
namespace {

// Every AccessRole has a case here; a value outside the enumerators maps to NoRole.
QAccessible::Role role_of(AccessRole r) {
  switch (r) {
    case AccessRole::Window: return QAccessible::Window;
    case AccessRole::Group: return QAccessible::Grouping;
    case AccessRole::Button: return QAccessible::Button;
    case AccessRole::Link: return QAccessible::Link;
    case AccessRole::Heading: return QAccessible::Heading;
    case AccessRole::List: return QAccessible::List;
    case AccessRole::ListItem: return QAccessible::ListItem;
    case AccessRole::TextInput: return QAccessible::EditableText;
    case AccessRole::Menu: return QAccessible::PopupMenu;
    case AccessRole::MenuItem: return QAccessible::MenuItem;
    case AccessRole::StaticText: return QAccessible::StaticText;
    case AccessRole::Image: return QAccessible::Graphic;
    case AccessRole::Notification: return QAccessible::Notification;
  }
  return QAccessible::NoRole;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// One node of the tree. It looks its node up anew on every question, so that it always
// answers for the tree as last drawn.
class NodeInterface : public QAccessibleInterface,
                      public QAccessibleActionInterface,
                      public QAccessibleTextInterface,
                      public QAccessibleEditableTextInterface {
 public:
  // The key is empty for the window itself, otherwise a semantic id or a place path such as "/0/2"
  // (third child of the root's first child, neither with an id).
  NodeInterface(AccessTree* tree, std::string key) : tree_(tree), key_(std::move(key)) {}

  // Becomes invalid once a redraw drops the node's key, even though the interface object still
  // exists.
  bool isValid() const override { return tree_ && tree_->node(key_); }
  // Only the root stands for a QObject, the window; every inner node is drawn, not a QObject.
  QObject* object() const override { return key_.empty() ? tree_->window() : nullptr; }
  QWindow* window() const override { return tree_->window(); }

  QAccessibleInterface* parent() const override {
    if (key_.empty()) return QAccessible::queryAccessibleInterface(qApp);
    return tree_->interface_for(tree_->parent_of(key_));
  }
  // Bounds-checked against the node's children; interface_for then creates the child's interface
  // or returns the one already registered for that key.
  QAccessibleInterface* child(int index) const override {
    const AccessNode* n = tree_->node(key_);
    if (!n || index < 0 || index >= static_cast<int>(n->children.size())) return nullptr;
    return tree_->interface_for(tree_->child_key(key_, index));
  }
  int childCount() const override {
    const AccessNode* n = tree_->node(key_);
    return n ? static_cast<int>(n->children.size()) : 0;
  }
  // Pointer comparison works because interface_for hands out one interface per key for as long as
  // the key survives refreshes.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < childCount(); ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  // Only direct children are tested, last first, so of overlapping siblings the later one answers.
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = childCount() - 1; i >= 0; --i) {
      QAccessibleInterface* c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  // Depth-first: a focused child wins; otherwise the first focused node found inside any child's
  // subtree.
  QAccessibleInterface* focusChild() const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* c = child(i);
      if (!c) continue;
      if (c->state().focused) return c;
      if (QAccessibleInterface* deeper = c->focusChild()) return deeper;
    }
    return nullptr;
  }

  QString text(QAccessible::Text t) const override {
    const AccessNode* n = tree_->node(key_);
    if (!n) return {};
    switch (t) {
      case QAccessible::Name: return q(n->label);
      case QAccessible::Description: return q(n->description);
      case QAccessible::Value: return q(n->value);
      case QAccessible::UserText: return q(n->id);  // the semantic id, for tools and tests
      default: return {};
    }
  }
  // Only the value is writable, and only through the set_text hook.
  void setText(QAccessible::Text t, const QString& text) override {
    if (t == QAccessible::Value) set_value(text.toStdString());
  }
  // Node rectangles are relative to the window; e.g. window origin at (100, 50) and node left 10.7
  // gives x 110 after truncation.
  QRect rect() const override {
    const AccessNode* n = tree_->node(key_);
    if (!n || !tree_->window()) return {};
    const QPoint origin = tree_->window()->mapToGlobal(QPoint(0, 0));
    return QRect(origin.x() + static_cast<int>(n->rect.left), origin.y() + static_cast<int>(n->rect.top),
                 static_cast<int>(n->rect.width()), static_cast<int>(n->rect.height()));
  }
  QAccessible::Role role() const override {
    const AccessNode* n = tree_->node(key_);
    if (!n) return QAccessible::NoRole;
    // A button that stays on or off reads as a check box: readers say a push button's name
    // and nothing of its state.
    return n->checkable && n->role == AccessRole::Button ? QAccessible::CheckBox : role_of(n->role);
  }
  // A vanished node reports only invalid; active is set only on the root, from the window's own
  // state.
  QAccessible::State state() const override {
    QAccessible::State s;
    const AccessNode* n = tree_->node(key_);
    if (!n) {
      s.invalid = true;
      return s;
    }
    s.focusable = n->focusable;
    s.focused = n->focused;
    s.checkable = n->checkable;
    s.checked = n->checked;
    s.selectable = n->role == AccessRole::ListItem;
    s.selected = n->selected;
    s.editable = n->role == AccessRole::TextInput;
    s.multiLine = s.editable;
    if (key_.empty()) s.active = tree_->window() && tree_->window()->isActive();
    return s;
  }
  // Without focusable or scrollable the node exposes no actions, and only text inputs expose the
  // two text interfaces.
  void* interface_cast(QAccessible::InterfaceType t) override {
    const AccessNode* n = tree_->node(key_);
    if (t == QAccessible::ActionInterface && n && (n->focusable || n->scrollable)) {
      return static_cast<QAccessibleActionInterface*>(this);
    }
    if (n && n->role == AccessRole::TextInput) {
      if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
      if (t == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
    }
    return nullptr;
  }

  // Actions: pressing runs the element, focusing moves keyboard focus to it, scrolling pages
  // through what a list holds.
  QStringList actionNames() const override {
    const AccessNode* n = tree_->node(key_);
    QStringList names;
    if (n && n->focusable) names << pressAction() << setFocusAction();
    if (n && n->scrollable) names << scrollUpAction() << scrollDownAction();
    return names;
  }
  // Nodes without a semantic id cannot be acted on, since every hook takes an id; the hooks'
  // results are not reported back.
  void doAction(const QString& name) override {
    const AccessNode* n = tree_->node(key_);
    if (!n || n->id.empty()) return;
    const std::string id = n->id;  // the hooks redraw, which replaces the node
    const AccessTree::Hooks& hooks = tree_->hooks();
    if (name == pressAction() && hooks.press) hooks.press(id);
    if (name == setFocusAction() && hooks.focus) hooks.focus(id);
    if ((name == scrollUpAction() || name == scrollDownAction()) && hooks.scroll) {
      // Scroll up pages by -1, scroll down by +1, matching scroll_semantic's sign.
      hooks.scroll(id, name == scrollUpAction() ? -1 : 1);
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // Text: the input's whole text, read as one run with the caret at its end.
  QString whole() const { return text(QAccessible::Value); }
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  // Counts are QString UTF-16 units, not the UTF-8 byte offsets TextInput uses.
  int cursorPosition() const override { return static_cast<int>(whole().size()); }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return whole().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(whole().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  // The whole text is one run with no attributes.
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }
  void deleteText(int start, int end) override { replaceText(start, end, {}); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  // Clamping keeps bad offsets inside the text: on "hello", replaceText(3, 99, "p") clamps end to
  // 5 and sends "help". The hook always receives the whole new text, not the edit.
  void replaceText(int start, int end, const QString& text) override {
    QString now = whole();
    start = std::clamp(start, 0, static_cast<int>(now.size()));
    end = std::clamp(end, start, static_cast<int>(now.size()));
    now.replace(start, end - start, text);
    set_value(now.toStdString());
  }

 private:
  // Does nothing when the node is gone, has no id, or no set_text hook is set.
  void set_value(const std::string& value) {
    const AccessNode* n = tree_->node(key_);
    if (n && !n->id.empty() && tree_->hooks().set_text) tree_->hooks().set_text(std::string(n->id), value);
  }

  AccessTree* tree_;
  std::string key_;
};

// Guards the window-to-tree map shared by the factory and register/unregister.
std::mutex registry_mutex;
std::map<const QWindow*, AccessTree*>& trees() {
  static std::map<const QWindow*, AccessTree*> m;
  return m;
}

// Answers only for registered windows, with a fresh root interface; nullptr for anything else.
QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* window = qobject_cast<QWindow*>(object);
  if (!window) return nullptr;
  const std::lock_guard lock(registry_mutex);
  const auto it = trees().find(window);
  return it == trees().end() ? nullptr : new NodeInterface(it->second, "");
}

}  // namespace

// stale_ starts true, so the first question reads the source.
AccessTree::AccessTree(QWindow* window, std::function<AccessNode()> source, Hooks hooks)
    : window_(window), source_(std::move(source)), hooks_(std::move(hooks)) {}

// Every interface registered through interface_for is deleted with the tree.
AccessTree::~AccessTree() {
  for (const auto& [key, id] : ids_) QAccessible::deleteAccessibleInterface(id);
}

// Builds places_ depth-first; focused_ takes the first focused node in pre-order. Siblings [id
// "send", no id, id "send"] under the root get keys "send", "/1" and "/2". Place::node points into
// tree_, so it stays valid only until the next refresh.
void AccessTree::index(const AccessNode& node, const std::string& key, const std::string& parent, int at) const {
  places_.insert_or_assign(key, Place{&node, parent, at, {}});
  if (node.focused && focused_.empty()) focused_ = key;
  std::vector<std::string> children;
  for (size_t i = 0; i < node.children.size(); ++i) {
    const AccessNode& c = node.children[i];
    // Ids are unique in a well-made tree; a repeated one falls back to the node's place.
    std::string ck = c.id.empty() || places_.contains(c.id) ? key + "/" + std::to_string(i) : c.id;
    index(c, ck, key, static_cast<int>(i));
    children.push_back(std::move(ck));
  }
  // Looked up again after the recursion instead of holding a reference from before the inserts.
  places_.at(key).children = std::move(children);
}

// tree_ is replaced before indexing because places_ points into it; indexing comes before pruning
// so keys that survive keep their Qt id and interface.
void AccessTree::refresh() const {
  if (!stale_) return;
  stale_ = false;
  tree_ = source_ ? source_() : AccessNode{};
  if (!announced_.empty()) {
    AccessNode said;
    said.role = AccessRole::Notification;
    said.id = "announcement";
    said.label = announced_;
    // A 1x1 rectangle at the root's top-left corner.
    said.rect = {tree_.rect.left, tree_.rect.top, tree_.rect.left + 1, tree_.rect.top + 1};
    tree_.children.push_back(std::move(said));
  }
  places_.clear();
  focused_.clear();
  index(tree_, "", "", 0);
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (places_.contains(it->first)) {
      ++it;
      continue;
    }
    QAccessible::deleteAccessibleInterface(it->second);
    it = ids_.erase(it);
  }
}

// Clearing the told state while nothing listens makes the next active call a first look, which
// tells nothing but records everything.
void AccessTree::tell_changes() {
  if (!QAccessible::isActive()) {
    told_nodes_.clear();
    told_marks_.clear();
    told_focus_.clear();
    return;
  }
  refresh();
  // New nodes under known ones; on the first look everything is new and nothing is told.
  std::unordered_set<std::string> now;
  now.reserve(places_.size());
  for (const auto& [key, place] : places_) {
    now.insert(key);
    // A node is told only if new and its parent was already known, so a whole new subtree raises
    // one event for its top node.
    if (told_nodes_.empty() || told_nodes_.contains(key) || !told_nodes_.contains(place.parent)) continue;
    if (QAccessibleInterface* added = interface_for(key)) {
      QAccessibleEvent event(added, QAccessible::ObjectCreated);
      QAccessible::updateAccessibility(&event);
    }
  }
  told_nodes_ = std::move(now);
  // Switches turned and items chosen, among nodes already told.
  std::unordered_map<std::string, std::pair<bool, bool>> marks;
  // Only switches and list items are tracked; a change raises a state event whose flags name which
  // of checked and selected differ.
  for (const auto& [key, place] : places_) {
    if (!place.node->checkable && place.node->role != AccessRole::ListItem) continue;
    const std::pair<bool, bool> now_marked{place.node->checked, place.node->selected};
    marks.emplace(key, now_marked);
    const auto was = told_marks_.find(key);
    if (was == told_marks_.end() || was->second == now_marked) continue;
    QAccessibleInterface* changed = interface_for(key);
    if (!changed) continue;
    QAccessible::State which;
    which.checked = was->second.first != now_marked.first;
    which.selected = was->second.second != now_marked.second;
    QAccessibleStateChangeEvent event(changed, which);
    QAccessible::updateAccessibility(&event);
  }
  told_marks_ = std::move(marks);
  // Losing focus entirely is recorded but not told.
  if (focused_ == told_focus_) return;
  told_focus_ = focused_;
  if (focused_.empty()) return;
  if (QAccessibleInterface* focused = interface_for(focused_)) {
    QAccessibleEvent event(focused, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  }
}

// Empty text is ignored; stale_ forces a re-read so the announcement child is appended before it
// is looked up.
void AccessTree::announce(const std::string& text) {
  if (text.empty() || !QAccessible::isActive()) return;
  announced_ = text;
  stale_ = true;
  refresh();
  if (QAccessibleInterface* said = interface_for("announcement")) {
    // A notification that shows is read out as it appears.
    QAccessibleEvent event(said, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
  }
}

// Goes through Qt, which asks the installed factory for the window.
QAccessibleInterface* AccessTree::root() { return QAccessible::queryAccessibleInterface(window_); }

// Empty key means the window; an unknown key gives nullptr; otherwise the interface is created and
// registered on first request and reused from ids_ afterwards.
QAccessibleInterface* AccessTree::interface_for(const std::string& key) {
  if (key.empty()) return root();
  refresh();
  if (!places_.contains(key)) return nullptr;
  if (const auto it = ids_.find(key); it != ids_.end()) return QAccessible::accessibleInterface(it->second);
  auto* iface = new NodeInterface(this, key);
  ids_.emplace(key, QAccessible::registerAccessibleInterface(iface));
  return iface;
}

// Each accessor refreshes first, so it answers for the latest frame; the returned pointer dies at
// the next refresh.
const AccessNode* AccessTree::node(const std::string& key) const {
  refresh();
  const auto it = places_.find(key);
  return it == places_.end() ? nullptr : it->second.node;
}

// An unknown key also yields the empty key, which interface_for treats as the window.
std::string AccessTree::parent_of(const std::string& key) const {
  refresh();
  const auto it = places_.find(key);
  return it == places_.end() ? std::string() : it->second.parent;
}

std::string AccessTree::child_key(const std::string& key, int index) const {
  refresh();
  const auto it = places_.find(key);
  if (it == places_.end() || index < 0 || index >= static_cast<int>(it->second.children.size())) return {};
  return it->second.children[static_cast<size_t>(index)];
}

// -1 for a key not in the tree.
int AccessTree::index_in_parent(const std::string& key) const {
  refresh();
  const auto it = places_.find(key);
  return it == places_.end() ? -1 : it->second.index;
}

// The factory is installed once per process; registering a window again replaces its earlier tree.
void register_access_tree(QWindow* window, AccessTree* tree) {
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(factory); });
  const std::lock_guard lock(registry_mutex);
  trees()[window] = tree;
}

// Only drops the mapping; the tree and its interfaces are left to their owner.
void unregister_access_tree(QWindow* window) {
  const std::lock_guard lock(registry_mutex);
  trees().erase(window);
}

}  // namespace ruvo_ui
