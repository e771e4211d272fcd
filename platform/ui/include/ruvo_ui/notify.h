#pragma once
// Desktop notifications: the desktop's own, through the freedesktop Notifications service on
// the session bus, so that they look like every other program's and follow the person's
// settings (do not disturb, where they appear, how long they stay).

#include <functional>
#include <memory>
#include <string>

namespace ruvo_ui {

struct Notification {
  std::string title;
  std::string body;
  // Handed back to the widget when the notification is clicked: what it opens.
  std::string target;
  bool operator==(const Notification&) const = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks the service to show it; never waits for the answer. False when there is no bus.
  virtual bool show(const Notification& notification) = 0;
};

struct NotifierOptions {
  std::string app_name;       // as the desktop names the program
  std::string desktop_entry;  // the program's desktop file, without ".desktop"
  std::string bus_address;    // empty: the session bus
};

// `clicked` is called on the thread that made the notifier, with the target of a
// notification the person clicked. Needs a running Qt application.
std::unique_ptr<Notifier> desktop_notifier(NotifierOptions options, std::function<void(std::string target)> clicked);

}  // namespace ruvo_ui
