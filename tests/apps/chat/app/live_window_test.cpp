// A real window on the toolkit: as assistive technology sees it (read and pressed through
// Qt's accessibility interfaces, which the AT-SPI bridge serves on the desktop's bus), and
// files dropped or pasted onto it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <algorithm>
#include <QMouseEvent>
#include <QMimeData>
#include <QUrl>
#include <fstream>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "doc/view.h"
#include "host_window.h"
#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"
#include "ruvo_ui/persist.h"
#include "scratch_dir.h"

namespace chat {
namespace {

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QAccessibleInterface* by_id(QAccessibleInterface* root, const QString& id) {
  for (int i = 0; i < root->childCount(); ++i) {
    QAccessibleInterface* c = root->child(i);
    if (!c) continue;
    if (c->text(QAccessible::UserText) == id) return c;
    if (QAccessibleInterface* deeper = by_id(c, id)) return deeper;
  }
  return nullptr;
}

// The chat window as the toolkit shows it, on a document in memory.
struct LiveWindow {
  ruvo_ui::App app{"io.ruvo.chat.test"};
  std::unique_ptr<ChatApp> chat;
  std::unique_ptr<ruvo_ui::HostWindow> window;

  LiveWindow() {
    register_chat_actions(app.action_registry_mut());
    app.set_session(ruvo_ui::persist::open({"io.ruvo.chat.test"}, {}));
    chat = std::make_unique<ChatApp>(screenshot_identity(), &app.action_host(), false);
    window = std::make_unique<ruvo_ui::HostWindow>(app, *chat);
    window->resize(1280, 800);
    window->show();
    pump(300);
  }
};

TEST(Accessibility, TheWindowReadsAndPressesThroughQt) {
  LiveWindow live;
  ruvo_ui::HostWindow& window = *live.window;
  ChatApp& chat = *live.chat;
  ruvo_ui::App& app = live.app;
  ASSERT_GE(window.frames_drawn(), 1u);

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Window);
  EXPECT_EQ(root->text(QAccessible::Name), "Chat");
  // Browsing from the application, as a screen reader does, finds the window.
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  ASSERT_NE(application, nullptr);
  ASSERT_EQ(application->childCount(), 1);
  EXPECT_EQ(application->child(0), root);
  EXPECT_EQ(root->parent(), application);

  // A node for every labelled element, with its semantic id.
  size_t labelled = 0;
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
  // The channels are one list, and the window reads in order: the channels, the heading, the
  // messages, the composer.
  ASSERT_NE(general->parent(), nullptr);
  EXPECT_EQ(general->parent()->role(), QAccessible::List);
  EXPECT_EQ(general->parent()->text(QAccessible::Name), "Channels");
  std::vector<QString> order;
  for (int i = 0; i < root->childCount(); ++i) order.push_back(root->child(i)->text(QAccessible::UserText));
  const auto at = [&](const QString& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("channel-list"), at("conversation-heading"));
  EXPECT_LT(at("conversation-heading"), at("message-list"));
  EXPECT_LT(at("message-list"), at("chat.composer"));
  EXPECT_LT(at("chat.composer"), static_cast<ptrdiff_t>(order.size()));
  EXPECT_NE(by_id(root, "message-list"), nullptr);
  EXPECT_EQ(by_id(root, "conversation-heading")->text(QAccessible::Name), "# design-crit");

  // What is shown without being pressed is read too: the topic, the open thread's messages,
  // who is in each call.
  ASSERT_NE(by_id(root, "conversation-topic"), nullptr);
  EXPECT_TRUE(by_id(root, "conversation-topic")->text(QAccessible::Name).startsWith("Topic: "));
  EXPECT_EQ(by_id(root, "thread-list"), nullptr);  // the pane is closed at this width
  by_id(root, "chat.toggle-details")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  pump(600);  // the pane slides open
  EXPECT_EQ(by_id(root, "chat.toggle-details")->text(QAccessible::Name), "Hide people or thread");
  QAccessibleInterface* thread = by_id(root, "thread-list");
  ASSERT_NE(thread, nullptr);
  ASSERT_GE(thread->childCount(), 2);
  EXPECT_TRUE(thread->child(0)->text(QAccessible::Name).contains(": "));
  by_id(root, "chat.toggle-details")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  pump(600);
  QAccessibleInterface* huddle = by_id(root, "chat.voice-channel:c_huddle");
  ASSERT_NE(huddle, nullptr);
  EXPECT_EQ(huddle->childCount(), 3);
  EXPECT_TRUE(huddle->text(QAccessible::Name).endsWith(", 3 in the call")) << huddle->text(QAccessible::Name).toStdString();

  // The list shows part of the conversation and pages through the rest: a page up brings in
  // earlier messages, a page down goes back to the newest.
  QAccessibleInterface* list = by_id(root, "message-list");
  ASSERT_NE(list->actionInterface(), nullptr);
  ASSERT_TRUE(list->actionInterface()->actionNames().contains(QAccessibleActionInterface::scrollUpAction()));
  const auto first_shown = [&] {
    QAccessibleInterface* l = by_id(root, "message-list");
    return l->childCount() > 0 ? l->child(0)->text(QAccessible::UserText) : QString();
  };
  const auto place = [&](const QString& id) {
    const auto& m = chat.state().messages;
    return std::find_if(m.begin(), m.end(), [&](const MessageView& v) { return "chat.message:" + v.id == id.toStdString(); }) -
           m.begin();
  };
  const QString newest_first = first_shown();
  list->actionInterface()->doAction(QAccessibleActionInterface::scrollUpAction());
  pump(100);
  EXPECT_LT(place(first_shown()), place(newest_first));
  by_id(root, "message-list")->actionInterface()->doAction(QAccessibleActionInterface::scrollDownAction());
  pump(100);
  EXPECT_EQ(first_shown(), newest_first);
  EXPECT_TRUE(chat.state().nav.follow_latest);

  // The same node keeps its interface from frame to frame.
  window.update();
  pump(100);
  EXPECT_EQ(by_id(root, "chat.channel:c_general"), general);

  // Pressing and typing reach the window.
  ASSERT_NE(general->actionInterface(), nullptr);
  general->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  pump(100);
  EXPECT_EQ(chat.state().nav.current_channel, "c_general");
  // The open channel is the selected item, and a switch says how it is set.
  EXPECT_TRUE(by_id(root, "chat.channel:c_general")->state().selected);
  EXPECT_FALSE(by_id(root, "chat.channel:c_crit")->state().selected);
  QAccessibleInterface* mute = by_id(root, "chat.call-mute");
  ASSERT_NE(mute, nullptr);
  EXPECT_TRUE(mute->state().checkable);
  EXPECT_FALSE(mute->state().checked);
  mute->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  pump(100);
  EXPECT_TRUE(by_id(root, "chat.call-mute")->state().checked);

  QAccessibleInterface* composer = by_id(root, "chat.composer");
  ASSERT_NE(composer, nullptr);
  EXPECT_EQ(composer->role(), QAccessible::EditableText);
  ASSERT_NE(composer->editableTextInterface(), nullptr);
  composer->editableTextInterface()->insertText(0, "hello from a screen reader");
  pump(100);
  EXPECT_EQ(read_draft(*app.doc(), "c_general"), "hello from a screen reader");
  EXPECT_EQ(by_id(root, "chat.composer")->text(QAccessible::Value), "hello from a screen reader");
}

// Waits for the newest message of a channel to be one with an attachment.
std::optional<MessageView> wait_for_attachment(ruvo_ui::HostWindow& window, const crdt::ReadDoc& doc,
                                               std::string_view channel, size_t before) {
  for (int i = 0; i < 100; ++i) {
    window.update();  // each frame's sync takes the workers' results
    pump(20);
    const auto messages = list_messages(doc, channel);
    if (messages.size() > before && messages.back().attachment) return messages.back();
  }
  return std::nullopt;
}

TEST(Sharing, DroppingAndPastingFiles) {
  ScratchDir dir;
  mirvane::blobstore::set_store(
      std::make_shared<mirvane::blobstore::FsBlobStore>(dir.path() / "blobs", 1 << 20, 8 << 20, 100, 16384));
  LiveWindow live;
  ruvo_ui::HostWindow& window = *live.window;
  ChatApp& chat = *live.chat;
  ruvo_ui::App& app = live.app;
  const crdt::ReadDoc& doc = *app.doc();

  const auto notes = dir.path() / "notes.txt";
  std::ofstream(notes) << "minutes of the crit";
  QMimeData dropped;
  dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(notes.string()))});
  QDropEvent drop(QPointF(800, 400), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  size_t before = list_messages(doc, "c_crit").size();
  QCoreApplication::sendEvent(&window, &drop);
  auto posted = wait_for_attachment(window, doc, "c_crit", before);
  ASSERT_TRUE(posted);
  EXPECT_EQ(std::get<File>(*posted->attachment).name, "notes.txt");
  EXPECT_EQ(chat.state().attachments.status, "Attachment shared");

  QImage picture(4, 3, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  QGuiApplication::clipboard()->setImage(picture);
  before = list_messages(doc, "c_crit").size();
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, "\x16");
  QCoreApplication::sendEvent(&window, &paste);
  posted = wait_for_attachment(window, doc, "c_crit", before);
  ASSERT_TRUE(posted);
  const auto& image = std::get<Image>(*posted->attachment);
  EXPECT_EQ(image.name, "pasted-image.png");
  EXPECT_EQ(image.w, 4u);
  EXPECT_EQ(image.h, 3u);
  mirvane::blobstore::set_store(nullptr);
}

void mouse(QWindow& w, QEvent::Type type, QPointF at) {
  QMouseEvent e(type, at, w.mapToGlobal(at), Qt::LeftButton,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &e);
}

TEST(CallCard, TornOffOntoTheDesktopAndBack) {
  LiveWindow live;
  ruvo_ui::HostWindow& window = *live.window;
  ChatApp& chat = *live.chat;
  chat.state_mut().call.in_call = true;
  chat.state_mut().call.call_channel = "c_huddle";
  window.update();
  pump(100);
  const Hit* grip = chat.hits().find("chat.control:CallDragHandle");
  ASSERT_NE(grip, nullptr);
  const QPointF from((grip->rect.left + grip->rect.right) / 2, grip->rect.top + 10);

  // Dragged out of the window: it leaves for a surface of its own.
  mouse(window, QEvent::MouseButtonPress, from);
  mouse(window, QEvent::MouseMove, QPointF(-300, 300));
  mouse(window, QEvent::MouseButtonRelease, QPointF(-300, 300));
  pump(400);  // the hand-over plays out
  window.update();
  pump(100);
  ASSERT_NE(window.desktop_surface(), nullptr);
  EXPECT_EQ(window.desktop_surface()->width(), 320);  // a quarter of the window
  EXPECT_EQ(chat.hits().find("chat.call-expand"), nullptr);  // no longer drawn in the window

  // Where the desktop will not keep it on top (Wayland), it hangs on its window, beside it.
  if (QGuiApplication::platformName().startsWith("wayland")) {
    EXPECT_EQ(window.desktop_surface()->transientParent(), &window);
    EXPECT_EQ(window.desktop_surface()->type(), Qt::ToolTip);
    EXPECT_EQ(window.desktop_surface()->position(), window.mapToGlobal(QPoint(1280 - 320 - 24, 72)));
  }
  // Assistive technology reads and presses it as a window of its own.
  window.desktop_surface()->requestUpdate();
  pump(100);
  QAccessibleInterface* card = QAccessible::queryAccessibleInterface(window.desktop_surface());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text(QAccessible::Name), "Call");
  QAccessibleInterface* mute = by_id(card, "chat.call-mute");
  ASSERT_NE(mute, nullptr);
  EXPECT_FALSE(mute->state().checked);
  mute->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  pump(100);
  EXPECT_TRUE(chat.state().call.muted);
  EXPECT_TRUE(by_id(card, "chat.call-mute")->state().checked);

  // "Expand" on the desktop card brings the call back into the window, on the stage.
  const Hit* expand = chat.desktop_hits().find("chat.call-expand");
  ASSERT_NE(expand, nullptr);
  const QPointF at((expand->rect.left + expand->rect.right) / 2, (expand->rect.top + expand->rect.bottom) / 2);
  mouse(*window.desktop_surface(), QEvent::MouseButtonPress, at);
  pump(100);
  EXPECT_TRUE(chat.state().call.stage_expanded);
  window.update();
  pump(100);
  EXPECT_EQ(window.desktop_surface(), nullptr);
}

}  // namespace
}  // namespace chat
