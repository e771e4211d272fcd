// The window as assistive technology sees it: read and pressed through Qt's accessibility
// interfaces, which the AT-SPI bridge serves on the desktop's accessibility bus.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "doc/view.h"
#include "host_window.h"
#include "ruvo_ui/persist.h"

namespace chat {
namespace {

// Runs the event loop until ms milliseconds have passed, handling events in slices of at most 10
// ms, so that paints, timers and posted work happen before the next check.
void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Searches depth-first, in child order, for the first descendant whose UserText equals id; null
// children are skipped, and nullptr comes back when nothing matches.
QAccessibleInterface* by_id(QAccessibleInterface* root, const QString& id) {
  for (int i = 0; i < root->childCount(); ++i) {
    QAccessibleInterface* c = root->child(i);
    if (!c) continue;
    if (c->text(QAccessible::UserText) == id) return c;
    if (QAccessibleInterface* deeper = by_id(c, id)) return deeper;
  }
  return nullptr;
}

TEST(Accessibility, TheWindowReadsAndPressesThroughQt) {
  ruvo_ui::App app("io.ruvo.chat.test");
  register_chat_actions(app.action_registry_mut());
  app.set_session(ruvo_ui::persist::open({"io.ruvo.chat.test"}, {}));
  ChatApp chat(screenshot_identity(), &app.action_host(), false);
  ruvo_ui::HostWindow window(app, chat);
  window.resize(1280, 800);
  window.show();
  // The accessible nodes are checked against the window's hits, so at least one frame must be
  // drawn first.
  pump(300);
  ASSERT_GE(window.frames_drawn(), 1u);

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Window);
  EXPECT_EQ(root->text(QAccessible::Name), "Chat");

  // A node for every labelled element, with its semantic id.
  size_t labelled = 0;
  // Only hits with an accessibility label must appear as nodes; each one's name must equal that
  // label.
  for (const Hit& h : chat.hits().hits()) {
    if (!accessibility_label(h.target, chat.state())) continue;
    ++labelled;
    QAccessibleInterface* node = by_id(root, QString::fromStdString(semantic_id(h.target)));
    ASSERT_NE(node, nullptr) << semantic_id(h.target);
    EXPECT_EQ(node->text(QAccessible::Name).toStdString(), *accessibility_label(h.target, chat.state()));
  }
  EXPECT_GT(labelled, 20u);
  QAccessibleInterface* general = by_id(root, "chat.channel:c_general");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->role(), QAccessible::ListItem);
  EXPECT_NE(by_id(root, "message-list"), nullptr);
  EXPECT_EQ(by_id(root, "conversation-heading")->text(QAccessible::Name), "# design-crit");

  // The same node keeps its interface from frame to frame.
  window.update();
  pump(100);
  EXPECT_EQ(by_id(root, "chat.channel:c_general"), general);

  // Pressing and typing reach the window.
  ASSERT_NE(general->actionInterface(), nullptr);
  // The press is dispatched through the window's event loop, so the state is read only after
  // pumping.
  general->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  pump(100);
  EXPECT_EQ(chat.state().current_channel, "c_general");

  QAccessibleInterface* composer = by_id(root, "chat.composer");
  ASSERT_NE(composer, nullptr);
  EXPECT_EQ(composer->role(), QAccessible::EditableText);
  ASSERT_NE(composer->editableTextInterface(), nullptr);
  // The press above made c_general current, so the inserted text is expected as that channel's
  // draft in the document and as the composer's value.
  composer->editableTextInterface()->insertText(0, "hello from a screen reader");
  pump(100);
  EXPECT_EQ(read_draft(*app.doc(), "c_general"), "hello from a screen reader");
  EXPECT_EQ(by_id(root, "chat.composer")->text(QAccessible::Value), "hello from a screen reader");
}

}  // namespace
}  // namespace chat
