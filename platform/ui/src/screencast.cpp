/*
 * Drives the desktop portal's ScreenCast interface over D-Bus so the user can choose one monitor
 * or window, and returns a PipeWire remote descriptor with the chosen node. pick starts a
 * three-step chain, CreateSession, SelectSources and Start. Each call answers through a Response
 * signal on a request object, where answered advances step_ and issues the next call, and started
 * finally asks for the PipeWire remote. A single-shot timer bounds the whole exchange. Every
 * outcome passes through finish, which calls the stored callback once and closes the session
 * unless a stream was handed out.
 */
#include "ruvo_ui/screencast.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QTimer>

#include "screencast_bus.h"

namespace ruvo_ui {
namespace {

const QString desktop = "org.freedesktop.portal.Desktop";
const QString desktop_path = "/org/freedesktop/portal/desktop";
const QString screencast = "org.freedesktop.portal.ScreenCast";

// One stream of the portal's answer: its node and what the portal says of it.
struct PortalStream {
  uint node = 0;
  QVariantMap properties;
};

// The portal's stream entries are structures of a node id and a property map; both directions,
// registered in the constructor, let qdbus_cast decode the list in started.
QDBusArgument& operator<<(QDBusArgument& a, const PortalStream& s) {
  a.beginStructure();
  a << s.node << s.properties;
  a.endStructure();
  return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, PortalStream& s) {
  a.beginStructure();
  a >> s.node >> s.properties;
  a.endStructure();
  return a;
}

}  // namespace
}  // namespace ruvo_ui

Q_DECLARE_METATYPE(ruvo_ui::PortalStream)

namespace ruvo_ui {
namespace {

class DBusScreenCast final : public ScreenCastPortal {
 public:
  // `owned`: the name of a connection of its own, closed with it.
  DBusScreenCast(QDBusConnection bus, QString owned, std::chrono::milliseconds limit)
      : bus_(std::move(bus)), owned_(std::move(owned)) {
    qDBusRegisterMetaType<PortalStream>();
    qDBusRegisterMetaType<QList<PortalStream>>();
    limit_.setSingleShot(true);
    limit_.setInterval(static_cast<int>(limit.count()));
    // A timeout is reported through finish, which also closes any session already created.
    QObject::connect(&limit_, &QTimer::timeout, [this] { finish({.failure = "the desktop did not answer"}); });
    slot_.answered = [this](uint code, const QVariantMap& results) { answered(code, results); };
  }
  ~DBusScreenCast() override {
    unsubscribe();
    close();
    if (!owned_.isEmpty()) QDBusConnection::disconnectFromBus(owned_);
  }

  bool pick(std::function<void(ScreenCastResult)> done) override {
    // Only one pick runs at a time: while a callback is waiting, a further call is refused with
    // false.
    if (done_) return false;
    done_ = std::move(done);
    close();  // a new choice is a new session
    // Without a bus the callback runs before pick returns true.
    if (!bus_.isConnected()) {
      finish({.failure = "no session bus"});
      return true;
    }
    limit_.start();
    step_ = Step::CreateSession;
    // Session and request tokens come from one counter, so no two tokens of this object repeat.
    QVariantMap options{{"session_handle_token", "ruvo" + QString::number(++tokens_)}};
    request("CreateSession", {}, options);
    return true;
  }

  void close() override {
    if (session_.isEmpty()) return;
    bus_.asyncCall(QDBusMessage::createMethodCall(desktop, session_, "org.freedesktop.portal.Session", "Close"));
    session_.clear();
  }

 private:
  enum class Step { CreateSession, SelectSources, Start };

  // A portal method that answers through a request object: the answer is listened for
  // before the call goes, at the path the portal will use.
  void request(const QString& method, QList<QVariant> args, QVariantMap options) {
    // The portal builds the request path from the caller's unique bus name, without its leading
    // colon and with dots turned to underscores (":1.42" becomes "1_42"), plus the token.
    // Subscribing before the call goes out means a quick answer cannot be missed.
    const QString token = "ruvo" + QString::number(++tokens_);
    options.insert("handle_token", token);
    QString sender = bus_.baseService().mid(1);
    sender.replace('.', '_');
    subscribe(desktop_path + "/request/" + sender + "/" + token);
    QDBusMessage call = QDBusMessage::createMethodCall(desktop, desktop_path, screencast, method);
    args.append(options);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, watcher] {
      watcher->deleteLater();
      QDBusPendingReply<QDBusObjectPath> reply = *watcher;
      // A failed call ends the pick; finish also drops the Response subscription.
      if (reply.isError()) {
        finish({.failure = reply.error().message().toStdString()});
        return;
      }
      // An older portal may answer at a path of its own choosing.
      if (const QString path = reply.value().path(); path != request_) subscribe(path);
    });
  }

  void subscribe(const QString& path) {
    // Only one request path is listened to at a time; a new subscription drops the previous one.
    unsubscribe();
    request_ = path;
    bus_.connect(desktop, request_, "org.freedesktop.portal.Request", "Response", &slot_,
                 SLOT(response(uint, QVariantMap)));
  }

  void unsubscribe() {
    if (request_.isEmpty()) return;
    bus_.disconnect(desktop, request_, "org.freedesktop.portal.Request", "Response", &slot_,
                    SLOT(response(uint, QVariantMap)));
    request_.clear();
  }

  void answered(uint code, const QVariantMap& results) {
    // Responses that arrive after finish, with no callback waiting, are ignored.
    if (!done_) return;
    unsubscribe();
    // Code 0 lets the chain proceed, 1 is reported as a cancellation, and any other value as a
    // refusal.
    if (code == 1) {
      finish({.cancelled = true});
      return;
    }
    if (code != 0) {
      finish({.failure = "the desktop refused"});
      return;
    }
    switch (step_) {
      case Step::CreateSession:
        // Every later call, and close, needs the session handle returned here.
        session_ = results.value("session_handle").toString();
        if (session_.isEmpty()) {
          finish({.failure = "the desktop made no session"});
          return;
        }
        step_ = Step::SelectSources;
        // Monitors and windows, one of them, the pointer drawn into the picture, nothing
        // remembered for next time.
        request("SelectSources", {QVariant::fromValue(QDBusObjectPath(session_))},
                {{"types", 3u}, {"multiple", false}, {"cursor_mode", 2u}, {"persist_mode", 0u}});
        return;
      case Step::SelectSources:
        step_ = Step::Start;
        // Start takes the session and an empty window string ahead of its options.
        request("Start", {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {});
        return;
      case Step::Start:
        started(results);
        return;
    }
  }

  void started(const QVariantMap& results) {
    const auto streams = qdbus_cast<QList<PortalStream>>(results.value("streams"));
    // An empty stream list means nothing was chosen, and it is reported as a failure.
    if (streams.isEmpty()) {
      finish({.failure = "no screen was chosen"});
      return;
    }
    const uint node = streams.front().node;  // one was asked for; a second is not shown
    QDBusMessage call = QDBusMessage::createMethodCall(desktop, desktop_path, screencast, "OpenPipeWireRemote");
    call.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap{}});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, watcher, node] {
      watcher->deleteLater();
      QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
      // The received descriptor is duplicated, close-on-exec, to a number of at least 3, so the
      // copy outlives the reply. A failed duplicate gives -1 and is reported as a missing stream.
      const int fd = reply.isError() || !reply.value().isValid() ? -1 : fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) {
        finish({.failure = reply.isError() ? reply.error().message().toStdString() : "the desktop gave no stream"});
        return;
      }
      // The duplicated descriptor passes to the result. The session stays open, since finish
      // closes it only when no stream is given.
      finish({.stream = ScreenCastStream{fd, node}});
    });
  }

  void finish(ScreenCastResult result) {
    limit_.stop();
    unsubscribe();
    // Closing ends the portal session; a stream that has been handed out needs the session to stay
    // open.
    if (!result.stream) close();
    // done_ is cleared before the callback runs, so the callback may start a new pick.
    if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
  }

  QDBusConnection bus_;
  QString owned_;
  QTimer limit_;
  PortalResponse slot_;
  std::function<void(ScreenCastResult)> done_;
  Step step_ = Step::CreateSession;
  QString request_, session_;
  uint64_t tokens_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCastPortal> screencast_portal(const std::string& bus_address, std::chrono::milliseconds limit) {
  // An empty address uses the shared session bus, which the destructor leaves connected because
  // owned_ is empty.
  if (bus_address.empty()) return std::make_unique<DBusScreenCast>(QDBusConnection::sessionBus(), QString(), limit);
  // A name of its own: a connection by name outlives the bus it was made to otherwise.
  static int connections = 0;
  // Each connection gets a fresh name, so two portals never share one that either destructor would
  // disconnect.
  const QString name = "ruvo-screencast-" + QString::number(++connections);
  return std::make_unique<DBusScreenCast>(QDBusConnection::connectToBus(QString::fromStdString(bus_address), name), name,
                                          limit);
}

}  // namespace ruvo_ui
