/*
 * Hosts a widget in a native window. It turns window-system input into toolkit events, paints
 * frames through draw_frame, and keeps accessibility, notices, notifications, ticks and a desktop
 * surface in step with the widget. Input goes through deliver and act, which build an EventCtx,
 * run the widget, then call after_change to collect notices, announcements and notifications
 * before asking for a repaint. paintEvent syncs with the document, draws, refreshes accessibility,
 * then creates, resizes or removes the DesktopSurface. Ticks come from a single-shot timer set
 * again after every tick and frame, or from the widget's waker.
 */
#include "host_window.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>

#include "frame.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "qt_convert.h"

namespace ruvo_ui {
namespace {

Modifiers modifiers(Qt::KeyboardModifiers m) {
  return {m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier),
          m.testFlag(Qt::MetaModifier)};
}

std::optional<MouseButton> button(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Primary;
    case Qt::RightButton:
      return MouseButton::Secondary;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Named keys map first; Backtab becomes Tab with shift set, and F6 becomes Jump.
Event translate_key(int qt_key, Qt::KeyboardModifiers qmods, const QString& text) {
  KeyPress k;
  k.mods = modifiers(qmods);
  switch (qt_key) {
    case Qt::Key_Escape: k.key = Key::Escape; return k;
    case Qt::Key_Tab: k.key = Key::Tab; return k;
    case Qt::Key_Backtab: k.key = Key::Tab; k.mods.shift = true; return k;
    case Qt::Key_Return:
    case Qt::Key_Enter: k.key = Key::Enter; return k;
    case Qt::Key_Backspace: k.key = Key::Backspace; return k;
    case Qt::Key_Delete: k.key = Key::Delete; return k;
    case Qt::Key_Left: k.key = Key::Left; return k;
    case Qt::Key_Right: k.key = Key::Right; return k;
    case Qt::Key_Up: k.key = Key::Up; return k;
    case Qt::Key_Down: k.key = Key::Down; return k;
    case Qt::Key_Home: k.key = Key::Home; return k;
    case Qt::Key_End: k.key = Key::End; return k;
    case Qt::Key_PageUp: k.key = Key::PageUp; return k;
    case Qt::Key_PageDown: k.key = Key::PageDown; return k;
    case Qt::Key_F6: k.key = Key::Jump; return k;
    default: break;
  }
  // With Ctrl held Qt reports a control character; shortcuts want the letter itself.
  if ((k.mods.ctrl || k.mods.meta) && qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) {
    k.key = Key::Character;
    // For example, Ctrl+C gives Character "c"; the letter is always lowercase, and shift shows
    // only in mods.
    k.text = std::string(1, static_cast<char>('a' + (qt_key - Qt::Key_A)));
    return k;
  }
  // Only text starting with a printable character counts; control characters and empty text fall
  // through to Other.
  if (!text.isEmpty() && text.at(0).isPrint()) {
    k.key = Key::Character;
    k.text = text.toStdString();
    return k;
  }
  k.key = Key::Other;
  return k;
}

HostWindow::HostWindow(App& app, Widget& widget) : app_(app), widget_(widget) {
  AccessTree::Hooks hooks;
  // Every assistive-technology hook runs through act, so its effects go through after_change and a
  // repaint just as input does.
  hooks.press = [this](const std::string& id) {
    return act([&](EventCtx& ctx) { return widget_.perform_semantic_action(id, ctx); });
  };
  hooks.focus = [this](const std::string& id) {
    return act([&](EventCtx&) { return widget_.focus_synthetic_accessibility(id); });
  };
  hooks.set_text = [this](const std::string& id, const std::string& text) {
    return act([&](EventCtx& ctx) { return widget_.set_semantic_text(id, text, ctx); });
  };
  hooks.scroll = [this](const std::string& id, int pages) {
    return act([&](EventCtx& ctx) { return widget_.scroll_semantic(id, pages, ctx); });
  };
  access_ = std::make_unique<AccessTree>(this, [this] { return widget_.accessibility(); }, std::move(hooks));
  register_access_tree(this, access_.get());
  // Animation frames come from this single-shot timer, restarted at 16 ms by paintEvent while the
  // widget wants them.
  animation_timer_.setSingleShot(true);
  animation_timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&animation_timer_, &QTimer::timeout, [this] { update(); });
  notice_timer_.setSingleShot(true);
  // The notice disappears when this fires, 15 s after after_change last set one.
  QObject::connect(&notice_timer_, &QTimer::timeout, [this] {
    notice_.clear();
    update();
  });
  tick_timer_.setSingleShot(true);
  QObject::connect(&tick_timer_, &QTimer::timeout, [this] { tick(); });
  // posted holds its own copy of wake_posted_. While a tick is queued, further wakes post nothing
  // until tick clears the flag.
  widget_.set_waker([this, posted = wake_posted_] {
    if (posted->exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] { tick(); }, Qt::QueuedConnection);
  });
  schedule_tick();
}

QAccessibleInterface* HostWindow::accessibleRoot() const { return access_ ? access_->root() : nullptr; }

HostWindow::~HostWindow() {
  // The waker is cleared first so nothing more is posted to this window, and the desktop surface
  // goes before the accessibility tree.
  widget_.set_waker(nullptr);
  desktop_.reset();
  unregister_access_tree(this);
  access_.reset();
}

void HostWindow::follow_desktop_surface() {
  const std::optional<Size> wanted = widget_.desktop_surface_size();
  // A missing size, or a width or height under 1, removes the surface.
  if (!wanted || wanted->width < 1 || wanted->height < 1) {
    desktop_.reset();
    return;
  }
  // Rounding up keeps the whole logical size inside the window.
  const QSize size(static_cast<int>(std::ceil(wanted->width)), static_cast<int>(std::ceil(wanted->height)));
  if (!desktop_) {
    desktop_ = std::make_unique<DesktopSurface>(*this, app_, widget_);
    desktop_->resize(size);
    // It first appears beside the window's top-right corner.
    desktop_->setPosition(mapToGlobal(QPoint(width() - size.width() - 24, 72)));
    desktop_->show();
  } else if (desktop_->size() != size) {
    desktop_->resize(size);
  }
  // The surface is repainted after every window frame.
  desktop_->update();
}

void HostWindow::surface_changed() {
  after_change();
  update();
}

DesktopSurface::DesktopSurface(HostWindow& host, App& app, Widget& widget)
    : host_(host), app_(app), widget_(widget) {
  // Wayland keeps no window on top of others at a client's asking, nor places one where it
  // asks; a surface hung on the window (a popup that takes no grab) stays above it and
  // where it was put. Moving it is then the surface's own work.
  hung_ = QGuiApplication::platformName().startsWith("wayland");
  if (hung_) {
    setTransientParent(&host);
    setFlags(Qt::ToolTip | Qt::FramelessWindowHint);
  } else {
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  }
  setTitle(host.title());
  AccessTree::Hooks hooks;
  hooks.press = [this](const std::string& id) {
    // The context carries the surface's own logical rect, not the window's.
    EventCtx ctx{app_.doc(), app_.text(), app_.theme(), logical_rect(surface_), Clock::now()};
    const bool done = widget_.perform_desktop_surface_action(id, ctx);
    update();
    // The host then runs after_change and repaints, since the action may change what the window
    // shows.
    host_.surface_changed();
    return done;
  };
  access_ = std::make_unique<AccessTree>(this, [this] { return widget_.desktop_surface_accessibility(); }, std::move(hooks));
  register_access_tree(this, access_.get());
}

DesktopSurface::~DesktopSurface() {
  unregister_access_tree(this);
  access_.reset();
}

QAccessibleInterface* DesktopSurface::accessibleRoot() const { return access_ ? access_->root() : nullptr; }

void DesktopSurface::paintEvent(QPaintEvent*) {
  const qreal dpr = devicePixelRatio();
  // A new image is made when there is none or when the pixel size no longer matches.
  if (surface_.isNull() || surface_.size() != size() * dpr) surface_ = qt::make_surface(width(), height(), dpr);
  surface_.fill(qt::color(app_.theme().raised));
  {
    QPainter qp(&surface_);
    Painter painter(qp);
    DrawCtx ctx{painter, app_.text(), app_.theme(), logical_rect(surface_), Clock::now()};
    try {
      widget_.draw_desktop_surface(ctx);
    } catch (const std::exception& e) {
      // A drawing failure is logged, and the partly drawn image is still shown.
      qWarning("drawing the desktop surface failed: %s", e.what());
    }
  }
  access_->invalidate();
  access_->tell_changes();
  QPainter window_painter(this);
  window_painter.drawImage(QPointF(0, 0), surface_);
}

void DesktopSurface::deliver(const Event& e) {
  EventCtx ctx{app_.doc(), app_.text(), app_.theme(), logical_rect(surface_), Clock::now()};
  widget_.handle_desktop_surface_event(e, ctx);
  update();
  host_.surface_changed();
}

void DesktopSurface::mousePressEvent(QMouseEvent* e) {
  // The top strip carries the surface, as a title bar would.
  if (e->button() == Qt::LeftButton && e->position().y() < 28) {
    if (hung_) {
      // A hung surface only records the grab offset here; the release moves it.
      dragged_from_ = e->globalPosition().toPoint() - position();
      return;
    }
    // Otherwise the window system moves it; if it declines, the press goes to the widget.
    if (startSystemMove()) return;
  }
  if (auto b = button(e->button())) deliver(PointerPress{{e->position().x(), e->position().y()}, *b, modifiers(e->modifiers()), 1});
}

void DesktopSurface::mouseReleaseEvent(QMouseEvent* e) {
  // The exchange ends the drag state on any release.
  if (const auto from = std::exchange(dragged_from_, std::nullopt)) {
    // A hung surface is not moved while it shows (not every desktop can): it shows anew
    // where it was dropped.
    if (const QPoint to = e->globalPosition().toPoint() - *from; to != position()) {
      hide();
      setPosition(to);
      show();
    }
    return;
  }
  if (auto b = button(e->button())) deliver(PointerRelease{{e->position().x(), e->position().y()}, *b, modifiers(e->modifiers())});
}

void DesktopSurface::mouseMoveEvent(QMouseEvent* e) {
  // Moves are not delivered while the surface is being dragged.
  if (dragged_from_) return;
  deliver(PointerMove{{e->position().x(), e->position().y()}, modifiers(e->modifiers())});
}

// Builds a context from the main surface, runs the action, then calls after_change and repaints;
// the action's result is passed back.
template <class F>
bool HostWindow::act(F&& act) {
  EventCtx ctx{app_.doc(), app_.text(), app_.theme(), logical_rect(surface_), Clock::now()};
  const bool done = act(ctx);
  after_change();
  update();
  return done;
}

void HostWindow::tick() {
  // The flag is cleared before ticking, so a wake during the tick queues another tick.
  wake_posted_->store(false);
  // The window repaints only when the widget reports a change.
  if (widget_.tick(app_.doc(), Clock::now())) {
    after_change();
    update();
  }
  schedule_tick();
}

void HostWindow::schedule_tick() {
  const auto interval = widget_.tick_interval();
  // A zero or negative interval stops ticking. A running timer restarts only for a sooner
  // interval: 300 ms left with an interval of 100 restarts it, while 50 ms left keeps it.
  if (interval.count() <= 0) {
    tick_timer_.stop();
  } else if (!tick_timer_.isActive() || tick_timer_.remainingTime() > interval.count()) {
    tick_timer_.start(static_cast<int>(interval.count()));
  }
}

void HostWindow::after_change() {
  std::optional<std::string> notice;
  if (const auto& session = app_.session()) {
    // The session's changes are noted and its notice taken first.
    session->note_changes();
    notice = session->take_notice();
  }
  if (!notice) notice = widget_.take_notice();  // the saver's news first; the widget's waits
  std::vector<std::string> said = widget_.take_announcements();
  if (notice) {
    qWarning("%s", notice->c_str());
    // The notice is announced ahead of the widget's announcements.
    said.insert(said.begin(), *notice);
    notice_ = std::move(*notice);
    // A new notice replaces the old one and restarts the 15 s timer.
    notice_timer_.start(15000);
    update();
  }
  announce(said);
  notify();
}

void HostWindow::announce(const std::vector<std::string>& said) {
  std::string text;
  for (const std::string& s : said) {
    if (s.empty()) continue;
    if (!text.empty()) {
      // Parts are joined with ". " unless the text so far ends in sentence punctuation, and empty
      // parts are skipped: "Saved" and "Copied" become "Saved. Copied".
      const bool ended = text.ends_with('.') || text.ends_with('!') || text.ends_with('?') || text.ends_with("…");
      text += ended ? " " : ". ";
    }
    text += s;
  }
  // This is called even when the text is empty.
  access_->announce(text);
}

void HostWindow::notify() {
  std::vector<Notification> wanted = widget_.take_notifications();
  // The widget's queue is already emptied, so notifications raised while the window is active are
  // dropped.
  if (wanted.empty() || isActive()) return;  // the person is looking at the window
  if (!notifier_) {
    // The notifier is made on first need. Clicking a notification brings the window forward and
    // opens its target through act.
    notifier_ = desktop_notifier({title().toStdString(), app_.app_id(), {}}, [this](std::string target) {
      requestActivate();
      raise();
      act([&](EventCtx&) {
        widget_.open_notification(target);
        return true;
      });
    });
  }
  for (const Notification& n : wanted) notifier_->show(n);
}

void HostWindow::paintEvent(QPaintEvent*) {
  const qreal dpr = devicePixelRatio();
  // A new size or pixel ratio gets a fresh surface and forces a relayout.
  if (surface_.isNull() || surface_.size() != size() * dpr || surface_.devicePixelRatio() != dpr) {
    surface_ = qt::make_surface(width(), height(), dpr);
    relayout_ = true;
  }
  // The widget syncs with the document before it is laid out and drawn.
  widget_.sync(app_.doc());
  const auto result = draw_frame(widget_, surface_,
                                 FrameInputs{app_.theme(), app_.text(), permissions_, presence_, relayout_, &notice_});
  if (!result) qWarning("%s", result.error().c_str());
  // The relayout request lasts one frame; a resize or a new surface sets it again.
  relayout_ = false;
  access_->invalidate();
  access_->tell_changes();
  QPainter window_painter(this);
  window_painter.drawImage(QPointF(0, 0), surface_);
  ++frames_;

  // Running after drawing picks up notices and announcements the draw produced; a new notice asks
  // for another frame.
  after_change();
  follow_desktop_surface();
  schedule_tick();
  // When asked to, the app quits through a zero-delay timer once the first frame is shown.
  if (quit_after_first_frame_ && frames_ == 1) {
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  }
  // An idle window schedules nothing: the next frame comes from input or a change.
  if (widget_.needs_animation_frame()) animation_timer_.start(16);
}

void HostWindow::resizeEvent(QResizeEvent* event) {
  // The next paint lays the widget out again at the new size.
  relayout_ = true;
  QRasterWindow::resizeEvent(event);
}

void HostWindow::deliver(const Event& e) {
  // A press on the notice dismisses it and goes no further.
  if (const auto* press = std::get_if<PointerPress>(&e); press && !notice_.empty()) {
    if (notice_rect(app_.text(), notice_, logical_rect(surface_)).contains(press->pos)) {
      notice_.clear();
      update();
      return;
    }
  }
  act([&](EventCtx& ctx) { return widget_.handle_event(e, ctx); });
}

void HostWindow::mouseMoveEvent(QMouseEvent* e) {
  deliver(PointerMove{{e->position().x(), e->position().y()}, modifiers(e->modifiers())});
}

void HostWindow::mousePressEvent(QMouseEvent* e) {
  if (auto b = button(e->button())) {
    deliver(PointerPress{{e->position().x(), e->position().y()}, *b, modifiers(e->modifiers()), 1});
  }
}

void HostWindow::mouseDoubleClickEvent(QMouseEvent* e) {
  if (auto b = button(e->button())) {
    deliver(PointerPress{{e->position().x(), e->position().y()}, *b, modifiers(e->modifiers()), 2});
  }
}

void HostWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (auto b = button(e->button())) {
    deliver(PointerRelease{{e->position().x(), e->position().y()}, *b, modifiers(e->modifiers())});
  }
}

void HostWindow::wheelEvent(QWheelEvent* e) {
  // 120 units are one notch; touchpads send fractions, which add up.
  wheel_remainder_ += e->angleDelta().y() / 120.0;
  if (std::abs(wheel_remainder_) < 0.01) return;
  const double lines = wheel_remainder_;
  wheel_remainder_ = 0;
  deliver(Wheel{{e->position().x(), e->position().y()}, lines, modifiers(e->modifiers())});
}

namespace {

// Local files among dropped or pasted data.
std::vector<std::string> local_files(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

// A pasted picture becomes a PNG file of its own, so that it is shared like any file.
std::optional<std::string> write_pasted_image(const QImage& image) {
  // The process id and a per-process counter give each paste a directory of its own.
  static int pasted = 0;
  const QString dir = QDir::tempPath() + QStringLiteral("/ruvo-paste-%1-%2").arg(QCoreApplication::applicationPid()).arg(++pasted);
  if (!QDir().mkpath(dir)) return std::nullopt;
  const QString path = dir + QStringLiteral("/pasted-image.png");
  if (!image.save(path, "PNG")) return std::nullopt;
  return path.toStdString();
}

}  // namespace

void HostWindow::keyPressEvent(QKeyEvent* e) {
  // Pasting files or a picture shares them; pasting text is the text field's business.
  if (e->matches(QKeySequence::Paste)) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    std::vector<std::string> files = local_files(data);
    // An image is used only when no files came with it and no text, so text that also carries an
    // image stays with the text path.
    if (files.empty() && data && data->hasImage() && !data->hasText()) {
      if (auto path = write_pasted_image(qvariant_cast<QImage>(data->imageData()))) files.push_back(*path);
    }
    if (!files.empty()) {
      // Pasted files arrive as a drop at the window's centre.
      deliver(FilesDropped{std::move(files), {width() / 2.0, height() / 2.0}});
      return;
    }
  }
  // Every other key, including a text paste, is delivered as a key event.
  deliver(translate_key(e->key(), e->modifiers(), e->text()));
}

bool HostWindow::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Leave:
      // After PointerLeave is delivered, the base class still handles the event.
      deliver(PointerLeave{});
      break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(e);
      // A drag is accepted only when it carries local files; either way, the event stops here.
      if (!local_files(drag->mimeData()).empty()) drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(e);
      std::vector<std::string> files = local_files(drop->mimeData());
      // A drop without local files is swallowed without being accepted.
      if (files.empty()) return true;
      drop->acceptProposedAction();
      deliver(FilesDropped{std::move(files), {drop->position().x(), drop->position().y()}});
      return true;
    }
    case QEvent::InputMethod: {
      auto* im = static_cast<QInputMethodEvent*>(e);
      // Only committed text is delivered; composing text is accepted and dropped.
      if (!im->commitString().isEmpty()) deliver(TextCommit{im->commitString().toStdString()});
      im->accept();
      return true;
    }
    default:
      break;
  }
  return QRasterWindow::event(e);
}

}  // namespace ruvo_ui
