#pragma once
// What receives a portal request's answer: a Qt object, since the bus delivers signals only
// to slots.

#include <QObject>
#include <QVariantMap>
#include <functional>

namespace ruvo_ui {

class PortalResponse : public QObject {
  Q_OBJECT

 public:
  std::function<void(uint code, const QVariantMap& results)> answered;

 public slots:
  void response(uint code, const QVariantMap& results) {
    if (answered) answered(code, results);
  }
};

}  // namespace ruvo_ui
