#pragma once
// A session bus of the test's own for the services a test plays (notifications, the screen
// portal), and pumping the event loop while they answer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <string>

#include "child_process.h"

namespace ruvo_ui {

// A bus daemon of the test's own, gone with it.
class PrivateBus {
 public:
  PrivateBus() {
    const Child child = spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    EXPECT_GE(child.out, 0) << "dbus-daemon is needed";
    pid_ = child.pid;
    char c;
    while (child.out >= 0 && ::read(child.out, &c, 1) == 1 && c != '\n') address += c;
    if (child.out >= 0) ::close(child.out);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string address;

 private:
  pid_t pid_ = -1;
};

inline bool pump_until(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace ruvo_ui
