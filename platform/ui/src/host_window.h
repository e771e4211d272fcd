#pragma once
// The native window: turns Qt's events into the toolkit's and paints frames on demand.

#include <QImage>
#include <QRasterWindow>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

#include "accessibility.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/notify.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/widget.h"

namespace ruvo_ui {

class HostWindow;

// The widget's surface on the desktop: a small frameless window that stays above others
// (on Wayland, which keeps nothing on top at a client's asking, a popup hung on its window,
// above that window). Its top strip moves it; everything else goes to the widget.
// Assistive technology reads it as a window of its own.
class DesktopSurface : public QRasterWindow {
 public:
  DesktopSurface(HostWindow& host, App& app, Widget& widget);
  ~DesktopSurface() override;
  QAccessibleInterface* accessibleRoot() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void deliver(const Event& e);

  HostWindow& host_;
  App& app_;
  Widget& widget_;
  QImage surface_;
  std::unique_ptr<AccessTree> access_;
  bool hung_ = false;                    // hung on its window rather than a window of its own
  std::optional<QPoint> dragged_from_;  // while its strip is dragged: the press, from its corner
};

class HostWindow : public QRasterWindow {
 public:
  HostWindow(App& app, Widget& widget);
  ~HostWindow() override;

  uint64_t frames_drawn() const { return frames_; }
  // The widget's desktop surface while it has one.
  DesktopSurface* desktop_surface() const { return desktop_.get(); }
  // Something on the desktop surface changed what the window shows.
  void surface_changed();
  // Quit the event loop once the first frame is on screen (start-up measurements).
  void set_quit_after_first_frame(bool on) { quit_after_first_frame_ = on; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  // The window's node, through which the application's node lists it: assistive technology
  // browsing from the application finds the window there.
  QAccessibleInterface* accessibleRoot() const override;

 private:
  void deliver(const Event& e);
  // Runs `act` with an event context, as input does, and shows what it changed.
  template <class F>
  bool act(F&& act);
  // Hands new changes to the saver and picks up anything it wants to tell the person.
  void after_change();
  // The widget's background work, and when it is next due.
  void tick();
  void schedule_tick();

  App& app_;
  Widget& widget_;
  QImage surface_;
  QTimer animation_timer_;
  QTimer tick_timer_;
  // Set while a wake-up is on its way to the event loop, so a burst of them posts one.
  std::shared_ptr<std::atomic<bool>> wake_posted_ = std::make_shared<std::atomic<bool>>(false);
  PermissionContext permissions_ = PermissionContext::permissive();
  PresenceCtx presence_;
  bool relayout_ = true;
  bool quit_after_first_frame_ = false;
  uint64_t frames_ = 0;
  double wheel_remainder_ = 0;
  std::string notice_;
  QTimer notice_timer_;
  std::unique_ptr<AccessTree> access_;
  std::unique_ptr<DesktopSurface> desktop_;
  std::unique_ptr<Notifier> notifier_;  // made with the first notification
  // Raises the widget's notifications while the window is not focused.
  void notify();
  // Says the notice and the widget's announcements to assistive technology, as one text.
  void announce(const std::vector<std::string>& said);
  // Opens, resizes or closes the desktop surface as the widget asks.
  void follow_desktop_surface();
};

// Translations from Qt, exposed for tests.
Event translate_key(int qt_key, Qt::KeyboardModifiers mods, const QString& text);

}  // namespace ruvo_ui
