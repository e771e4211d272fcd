// Asking for a screen through a ScreenCast portal played by the test on a bus of its own:
// the choice made, cancelled, refused, empty, answered twice over, or never answered.

#include "ruvo_ui/screencast.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include "private_bus.h"

namespace {
struct FakeStream {
  uint node = 0;
  QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& a, const FakeStream& s) {
  a.beginStructure();
  a << s.node << s.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, FakeStream& s) {
  a.beginStructure();
  a >> s.node >> s.properties;
  a.endStructure();
  return a;
}
}  // namespace
Q_DECLARE_METATYPE(FakeStream)

namespace ruvo_ui {
namespace {

enum class Answer { Ok, Cancel, Error, NoStream, TwoStreams, Silent };

// The desktop's ScreenCast portal, as far as the client needs one.
class FakePortal : public QDBusVirtualObject {
 public:
  FakePortal(const std::string& address, Answer answer)
      : bus(QDBusConnection::connectToBus(QString::fromStdString(address), "fake-portal")), answer_(answer) {
    qDBusRegisterMetaType<FakeStream>();
    qDBusRegisterMetaType<QList<FakeStream>>();
    EXPECT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    EXPECT_TRUE(bus.registerVirtualObject("/org/freedesktop/portal/desktop", this, QDBusConnection::SubPath));
  }
  ~FakePortal() override {
    bus.unregisterObject("/org/freedesktop/portal/desktop", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus("fake-portal");
  }
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    calls.push_back(m.member());
    if (m.member() == "Close") {
      ++closed;
      connection.send(m.createReply());
      return true;
    }
    const auto args = m.arguments();
    if (m.member() == "OpenPipeWireRemote") {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      connection.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[0]))));
      ::close(fds[0]);
      ::close(fds[1]);
      return true;
    }
    const QVariantMap options = qdbus_cast<QVariantMap>(args.back());
    if (m.member() == "SelectSources") {
      selected = options;
      if (answer_ == Answer::Error) {
        connection.send(m.createErrorReply("org.freedesktop.portal.Error.Failed", "screen capture is off"));
        return true;
      }
    }
    QString sender = m.service().mid(1);
    sender.replace('.', '_');
    const QString request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + options.value("handle_token").toString();
    connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QVariantMap results;
    uint code = 0;
    if (m.member() == "CreateSession") {
      results["session_handle"] = "/org/freedesktop/portal/desktop/session/1_2/" + options.value("session_handle_token").toString();
    } else if (m.member() == "Start") {
      if (answer_ == Answer::Silent) return true;
      if (answer_ == Answer::Cancel) code = 1;
      QList<FakeStream> streams;
      if (answer_ == Answer::Ok || answer_ == Answer::TwoStreams) streams.push_back({42, {{"source_type", 1u}}});
      if (answer_ == Answer::TwoStreams) streams.push_back({43, {}});
      results["streams"] = QVariant::fromValue(streams);
    }
    QDBusMessage response = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
    response.setArguments({code, results});
    connection.send(response);
    return true;
  }

  QDBusConnection bus;
  std::vector<QString> calls;
  QVariantMap selected;
  int closed = 0;

 private:
  Answer answer_;
};

TEST(ScreenCast, EachAnswerOfThePortalEndsInAStreamOrItsReason) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<uint32_t> node;
    bool cancelled;
    std::string failure;  // how it starts
  };
  const Case cases[] = {
      {"chosen", Answer::Ok, 42u, false, ""},
      {"two streams: the first", Answer::TwoStreams, 42u, false, ""},
      {"cancelled", Answer::Cancel, std::nullopt, true, ""},
      {"refused", Answer::Error, std::nullopt, false, "screen capture is off"},
      {"nothing chosen", Answer::NoStream, std::nullopt, false, "no screen was chosen"},
      {"never answers", Answer::Silent, std::nullopt, false, "the desktop did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakePortal fake(bus.address, c.answer);
    auto portal = screencast_portal(bus.address, std::chrono::milliseconds(400));
    std::optional<ScreenCastResult> got;
    ASSERT_TRUE(portal->pick([&](ScreenCastResult r) { got = std::move(r); }));
    EXPECT_FALSE(portal->pick([](ScreenCastResult) {})) << "one choice at a time";
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    EXPECT_EQ(got->stream.has_value(), c.node.has_value());
    if (got->stream) {
      EXPECT_EQ(got->stream->node, *c.node);
      EXPECT_GE(got->stream->fd, 0);
      ::close(got->stream->fd);
      EXPECT_EQ(fake.closed, 0) << "the session stays open while the screen is presented";
      portal->close();
      ASSERT_TRUE(pump_until([&] { return fake.closed == 1; }));
    } else {
      EXPECT_EQ(got->cancelled, c.cancelled);
      EXPECT_EQ(got->failure.rfind(c.failure, 0), 0u) << got->failure;
      if (c.answer != Answer::Error) {
        ASSERT_TRUE(pump_until([&] { return fake.closed == 1; })) << "a session that came to nothing is closed";
      }
    }
    ASSERT_GE(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1], "SelectSources");
    // Monitors and windows, one of them, the pointer in the picture, nothing remembered.
    EXPECT_EQ(fake.selected.value("types").toUInt(), 3u);
    EXPECT_EQ(fake.selected.value("multiple").toBool(), false);
    EXPECT_EQ(fake.selected.value("cursor_mode").toUInt(), 2u);
    EXPECT_EQ(fake.selected.value("persist_mode").toUInt(), 0u);
  }
}

}  // namespace
}  // namespace ruvo_ui
