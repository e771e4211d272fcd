// Desktop notifications over a bus of the test's own, to a notification service played by
// the test: what is sent, clicks that come back, and the window that raises them only while
// the person is looking elsewhere.

#include "ruvo_ui/notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QVariantMap>
#include <functional>

#include "private_bus.h"
#include "host_window.h"
#include "ruvo_ui/app.h"

namespace ruvo_ui {
namespace {

// The well-known name and object path of the desktop notification service.
const QString service = "org.freedesktop.Notifications";
const QString path = "/org/freedesktop/Notifications";

// The desktop's notification service, as far as the test needs one.
class FakeService : public QDBusVirtualObject {
 public:
  struct Shown {
    QString app, summary, body, desktop_entry;
    QStringList actions;
  };
  explicit FakeService(const std::string& address)
      : bus(QDBusConnection::connectToBus(QString::fromStdString(address), "fake-notifications")) {
    EXPECT_TRUE(bus.registerService(service));
    EXPECT_TRUE(bus.registerVirtualObject(path, this));
  }
  ~FakeService() override {
    bus.unregisterObject(path);
    QDBusConnection::disconnectFromBus("fake-notifications");
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    // Only Notify is answered; other members are left unhandled.
    if (m.member() != "Notify") return false;
    const auto a = m.arguments();
    // Notify's arguments follow the notification spec: app name at 0, summary at 3, body at 4,
    // actions at 5 and hints at 6, where desktop-entry is read.
    shown.push_back({a[0].toString(), a[3].toString(), a[4].toString(),
                     qdbus_cast<QVariantMap>(a[6]).value("desktop-entry").toString(), a[5].toStringList()});
    // Ids are the running count, so the first notification gets 1 and the second 2.
    connection.send(m.createReply(QVariant::fromValue(uint(shown.size()))));
    return true;
  }
  void emit_signal(const char* name, QList<QVariant> args) {
    // Signals go out from the service's own connection, as the real service's would.
    QDBusMessage s = QDBusMessage::createSignal(path, service, name);
    s.setArguments(args);
    bus.send(s);
  }

  QDBusConnection bus;
  std::vector<Shown> shown;
};

TEST(Notifier, ShowsThroughTheServiceAndHandsBackWhatWasClicked) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  FakeService fake(bus.address);
  std::vector<std::string> clicked;
  auto notifier =
      desktop_notifier({"Ruvo Chat", "io.ruvo.chat", bus.address}, [&](std::string t) { clicked.push_back(t); });
  ASSERT_TRUE(notifier->show({"Ada mentioned you in #crit", "see <b>this</b> & that", "chat.message:m_1"}));
  ASSERT_TRUE(notifier->show({"Bo mentioned you in #random", "hi", "chat.message:m_2"}));
  ASSERT_TRUE(pump_until([&] { return fake.shown.size() == 2; }));
  const auto& first = fake.shown[0];
  EXPECT_EQ(first.app, "Ruvo Chat");
  EXPECT_EQ(first.summary, "Ada mentioned you in #crit");
  // The body arrives with <, > and & turned into entities.
  EXPECT_EQ(first.body, "see &lt;b&gt;this&lt;/b&gt; &amp; that") << "what people wrote is never markup";
  EXPECT_EQ(first.desktop_entry, "io.ruvo.chat");
  EXPECT_TRUE(first.actions.contains("default"));
  // Ids come back in the replies; without this wait the notifier could not yet match clicks to
  // their targets.
  pump(50);  // the ids come back with the replies

  // Only clicks on the notification itself, on ours, and on one still open count.
  fake.emit_signal("ActionInvoked", {uint(7), QString("default")});
  fake.emit_signal("ActionInvoked", {uint(2), QString("snooze")});
  fake.emit_signal("NotificationClosed", {uint(1), uint(2)});
  fake.emit_signal("ActionInvoked", {uint(1), QString("default")});
  fake.emit_signal("ActionInvoked", {uint(2), QString("default")});
  ASSERT_TRUE(pump_until([&] { return !clicked.empty(); }));
  // A further wait gives any wrongly counted click time to arrive before the comparison.
  pump(50);
  EXPECT_EQ(clicked, std::vector<std::string>{"chat.message:m_2"});
}

TEST(Notifier, WithoutABusNothingIsShown) {
  // Nothing listens at this path, so show fails; no click callback is given.
  auto notifier = desktop_notifier({"Ruvo Chat", "io.ruvo.chat", "unix:path=/nonexistent/bus"}, nullptr);
  EXPECT_FALSE(notifier->show({"t", "b", "x"}));
}

// Hands out what it is given to notify of, and remembers what was opened.
class Notifying : public Widget {
 public:
  void sync(Document*) override {}
  LayoutNode build_layout(Rect) override { return LayoutNode::fill("root"); }
  void draw(DrawCtx&) override {}
  bool handle_event(const Event&, EventCtx&) override { return false; }
  std::string_view name() const override { return "Notifying"; }
  bool tick(Document*, Clock::time_point) override { return !pending.empty(); }
  void set_waker(std::function<void()> w) override { waker = std::move(w); }
  // Taking empties pending, which the test checks later.
  std::vector<Notification> take_notifications() override { return std::exchange(pending, {}); }
  void open_notification(std::string_view target) override { opened.emplace_back(target); }

  std::vector<Notification> pending;
  std::vector<std::string> opened;
  std::function<void()> waker;
};

TEST(Notifier, TheWindowNotifiesOnlyWhileNotFocusedAndOpensWhatWasClicked) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);  // before anything asks for the session bus
  FakeService fake(bus.address);
  App app("io.ruvo.chat");
  Notifying widget;
  HostWindow window(app, widget);
  window.resize(200, 100);
  window.show();
  window.requestActivate();
  pump(100);

  ASSERT_TRUE(window.isActive());
  // While the window is active, the notification is taken but not shown.
  widget.pending = {{"while focused", "", "chat.message:m_seen"}};
  widget.waker();
  pump(200);
  EXPECT_TRUE(widget.pending.empty()) << "taken";
  EXPECT_TRUE(fake.shown.empty()) << "the person is looking at the window";

  Notifying elsewhere;
  // Showing and activating a second window takes focus from the first.
  HostWindow other(app, elsewhere);  // focus goes to another window
  other.resize(200, 100);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(pump_until([&] { return !window.isActive(); }));
  const size_t before = fake.shown.size();
  widget.pending = {{"while away", "", "chat.message:m_new"}};
  widget.waker();
  ASSERT_TRUE(pump_until([&] { return fake.shown.size() == before + 1; }));
  EXPECT_EQ(fake.shown.back().summary, "while away");
  pump(50);
  // The fake's ids equal its count, so shown.size() is the id of the notification just raised.
  fake.emit_signal("ActionInvoked", {uint(fake.shown.size()), QString("default")});
  ASSERT_TRUE(pump_until([&] { return !widget.opened.empty(); }));
  // The click reaches open_notification on the widget whose notification it was.
  EXPECT_EQ(widget.opened, std::vector<std::string>{"chat.message:m_new"});
}

}  // namespace
}  // namespace ruvo_ui
