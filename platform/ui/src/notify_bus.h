#pragma once
// What receives the notification service's signals: a Qt object, since the bus delivers
// signals only to slots.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string>

namespace ruvo_ui {

class NotificationSignals : public QObject {
  Q_OBJECT

 public:
  NotificationSignals(QDBusConnection bus, std::function<void(std::string)> clicked);

  QDBusConnection bus;
  std::function<void(std::string)> clicked;
  // The targets of the notifications shown and not yet closed, by the service's id.
  std::map<uint, std::string> shown;

 public slots:
  void action_invoked(uint id, const QString& action);
  void closed(uint id, uint reason);
};

}  // namespace ruvo_ui
