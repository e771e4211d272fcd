/*
 * Plays the desktop's ScreenCast portal on a test's own bus. The constructor claims the portal's
 * service name and a virtual object over the desktop path and its subpaths. handleMessage records
 * each method name in calls, then answers according to the Answer it was given. Close and
 * OpenPipeWireRemote reply at once; the other steps reply with a request object path and then emit
 * a Response signal on that path carrying a code and results. Start's streams are FakeStream
 * structures, marshalled by the operators below, and tests read calls, selected and closed
 * afterwards.
 */
#pragma once
// The desktop's ScreenCast portal, as far as a client needs one, played by a test on a bus of
// its own: it answers each step as told and hands over a stream of its choosing.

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
#include <functional>
#include <string>
#include <vector>

struct FakeStream {
  uint node = 0;
  QVariantMap properties;
};
// FakeStream travels as a D-Bus structure of a uint node and a string-to-variant map, the shape of
// each entry in Start's streams list.
inline QDBusArgument& operator<<(QDBusArgument& a, const FakeStream& s) {
  a.beginStructure();
  a << s.node << s.properties;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, FakeStream& s) {
  a.beginStructure();
  a >> s.node >> s.properties;
  a.endStructure();
  return a;
}
Q_DECLARE_METATYPE(FakeStream)

namespace ruvo_ui {

// Ok gives one stream, TwoStreams two and NoStream none; Cancel answers Start with code 1, Error
// refuses SelectSources, and Silent never sends Start's Response.
enum class Answer { Ok, Cancel, Error, NoStream, TwoStreams, Silent };

class FakePortal : public QDBusVirtualObject {
 public:
  // `node` is the stream chosen (and `node + 1` the second of two); `open_remote` gives the
  // descriptor handed over for it, by default one end of a pipe that leads nowhere.
  FakePortal(const std::string& address, Answer answer, uint node = 42, std::function<int()> open_remote = {})
      : bus(QDBusConnection::connectToBus(QString::fromStdString(address), "fake-portal")),
        answer_(answer),
        node_(node),
        open_remote_(std::move(open_remote)) {
    // Both types must be registered before Start's results can carry a list of streams.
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
      int fd = -1;
      if (open_remote_) {
        fd = open_remote_();
      } else {
        // By default this is a pipe whose write end is closed at once, so the reader meets end of
        // file.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::close(fds[1]);
        fd = fds[0];
      }
      connection.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
      ::close(fd);  // the message holds its own copy
      return true;
    }
    // Every remaining method carries its options map as its last argument.
    const QVariantMap options = qdbus_cast<QVariantMap>(args.back());
    if (m.member() == "SelectSources") {
      selected = options;
      if (answer_ == Answer::Error) {
        connection.send(m.createErrorReply("org.freedesktop.portal.Error.Failed", "screen capture is off"));
        return true;
      }
    }
    // The request path uses the caller's unique name without its leading colon and with dots
    // turned into underscores, so ":1.42" with token "t" gives .../request/1_42/t.
    QString sender = m.service().mid(1);
    sender.replace('.', '_');
    const QString request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + options.value("handle_token").toString();
    connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QVariantMap results;
    uint code = 0;
    if (m.member() == "CreateSession") {
      results["session_handle"] = "/org/freedesktop/portal/desktop/session/1_2/" + options.value("session_handle_token").toString();
    } else if (m.member() == "Start") {
      // Silent sends the request path but never the Response, which leaves the caller waiting.
      if (answer_ == Answer::Silent) return true;
      if (answer_ == Answer::Cancel) code = 1;
      QList<FakeStream> streams;
      if (answer_ == Answer::Ok || answer_ == Answer::TwoStreams) streams.push_back({node_, {{"source_type", 1u}}});
      if (answer_ == Answer::TwoStreams) streams.push_back({node_ + 1, {}});
      results["streams"] = QVariant::fromValue(streams);
    }
    QDBusMessage response = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
    // Code 0 means success; results hold session_handle after CreateSession and streams after
    // Start, and stay empty for SelectSources.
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
  uint node_;
  std::function<int()> open_remote_;
};

}  // namespace ruvo_ui
