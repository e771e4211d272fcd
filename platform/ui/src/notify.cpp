/*
 * Posts desktop notifications over D-Bus to the freedesktop notification service and reports
 * clicks back through a callback. show() sends Notify asynchronously and, once the reply gives an
 * id, records that id with the notification's target in NotificationSignals. The service's
 * ActionInvoked and NotificationClosed signals are routed to slots there, which call the click
 * callback or drop the record. The record is trimmed to max_remembered entries.
 */
#include "ruvo_ui/notify.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <cstdlib>

#include "notify_bus.h"

namespace ruvo_ui {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Notifications a busy service has not closed yet are forgotten past this many, oldest first.
constexpr size_t max_remembered = 64;

// The body is markup to some services: what people wrote is shown as written.
QString plain(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

class DesktopNotifier : public Notifier {
 public:
  DesktopNotifier(NotifierOptions options, QDBusConnection bus, std::function<void(std::string)> clicked)
      : options_(std::move(options)), signals_(std::move(bus), std::move(clicked)) {
    // Subscribes to both service signals on the chosen bus, with the slots living on signals_,
    // which outlives these connections because it is a member.
    for (const auto& [name, slot] : {std::pair{"ActionInvoked", SLOT(action_invoked(uint, QString))},
                                     std::pair{"NotificationClosed", SLOT(closed(uint, uint))}}) {
      signals_.bus.connect(service, path, interface, QString::fromLatin1(name), &signals_, slot);
    }
  }

  bool show(const Notification& n) override {
    if (!signals_.bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(options_.desktop_entry));
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    // Notify takes the app name, the id to replace (0 for a new one), an icon (none), the summary,
    // the body, action pairs of key and label, hints, and a timeout where -1 lets the service
    // decide.
    call << QString::fromStdString(options_.app_name) << uint(0) << QString() << QString::fromStdString(n.title)
         << plain(n.body) << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << int(-1);
    // The watcher is parented to signals_ and deletes itself once the reply arrives. Failed or
    // invalid replies are simply not remembered.
    auto* watcher = new QDBusPendingCallWatcher(signals_.bus.asyncCall(call), &signals_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &signals_,
                     [this, target = n.target](QDBusPendingCallWatcher* w) {
                       const QDBusPendingReply<uint> reply = *w;
                       if (reply.isValid()) remember(reply.value(), target);
                       w->deleteLater();
                     });
    // True means only that the request was sent; whether the service showed it is not known here.
    return true;
  }

 private:
  void remember(uint id, std::string target) {
    signals_.shown[id] = std::move(target);
    while (signals_.shown.size() > max_remembered) signals_.shown.erase(signals_.shown.begin());
  }

  NotifierOptions options_;
  NotificationSignals signals_;
};

}  // namespace

NotificationSignals::NotificationSignals(QDBusConnection bus_in, std::function<void(std::string)> clicked_in)
    : bus(std::move(bus_in)), clicked(std::move(clicked_in)) {}

void NotificationSignals::action_invoked(uint id, const QString& action) {
  const auto it = shown.find(id);
  // Only the default action, a click on the notification body, counts. Ids that are unknown or
  // already forgotten are ignored.
  if (it == shown.end() || action != QStringLiteral("default")) return;
  // The target is copied before the callback runs, so the callback may change `shown` without
  // invalidating it.
  std::string target = it->second;
  if (clicked) clicked(std::move(target));
}

void NotificationSignals::closed(uint id, uint) { shown.erase(id); }

std::unique_ptr<Notifier> desktop_notifier(NotifierOptions options, std::function<void(std::string target)> clicked) {
  // The session bus as the environment names it now (Qt's own connection to it is made
  // once, perhaps before the environment said where it is).
  if (options.bus_address.empty()) {
    // An address given in the options wins over the environment.
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS")) options.bus_address = session;
  }
  QDBusConnection bus =
      options.bus_address.empty()
          ? QDBusConnection::sessionBus()
          : QDBusConnection::connectToBus(QString::fromStdString(options.bus_address),
                                          QString::fromStdString("ruvo-notifications " + options.bus_address));
  return std::make_unique<DesktopNotifier>(std::move(options), std::move(bus), std::move(clicked));
}

}  // namespace ruvo_ui
