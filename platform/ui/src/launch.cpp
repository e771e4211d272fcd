/*
 * Starts a program described by a Description, either as a headless screenshot run or as a desktop
 * window driving the event loop. run_or_exit lets the program take its own arguments first, then
 * parses the rest. With --screenshot it renders through the description's screenshot callback, on
 * Qt's offscreen platform unless another is set. Otherwise it checks for a display, builds the
 * App, its session, its actions and root widget, and shows a HostWindow. SIGTERM and SIGINT then
 * quit the loop through a socket pair.
 */
#include "ruvo_ui/launch.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host_window.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/widget.h"

#include <sys/socket.h>
#include <unistd.h>

namespace ruvo_ui::launch {
namespace {

constexpr const char* usage =
    "usage: %s [--screenshot PATH [--scene NAME] [--size WxH] [--scale S]]\n";

// Accepts only a whole unsigned decimal: "12x", an empty string or a value that overflows 32 bits
// all give nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "io.ruvo.chat" → "Ruvo Chat": the identifier's last two labels, capitalised.
std::string window_title(const std::string& app_id) {
  // The loop runs while start <= size, so a trailing dot yields a final empty label, which is
  // skipped below. "io.ruvo." gives labels io, ruvo and "", and the title is just "Ruvo".
  std::vector<std::string> labels;
  size_t start = 0;
  while (start <= app_id.size()) {
    const size_t dot = app_id.find('.', start);
    labels.push_back(app_id.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string title;
  // One label gives a single capitalised word: "chat" becomes "Chat".
  for (size_t i = labels.size() >= 2 ? labels.size() - 2 : 0; i < labels.size(); ++i) {
    if (labels[i].empty()) continue;
    if (!title.empty()) title += ' ';
    title += static_cast<char>(std::toupper(static_cast<unsigned char>(labels[i][0])));
    title += labels[i].substr(1);
  }
  return title;
}

// SIGTERM and SIGINT end the program as closing its window does: the event loop returns and
// everything is put away (the document saved, connections closed so that peers see it go at
// once). The handler only writes a byte; the loop reads it.
int signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  // The handler only calls write(), which is async-signal-safe; the quit itself happens later in
  // the event loop.
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

std::unique_ptr<QSocketNotifier> quit_on_stop_signals() {
  // If the socket pair cannot be made, no handler is installed and both signals keep their default
  // action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(signal_pipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts system calls the signal interrupts, so they do not fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return notifier;
}

bool has_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  // A platform chosen through QT_QPA_PLATFORM counts as a display too, so offscreen or other
  // platforms can still open a window.
  return set("WAYLAND_DISPLAY") || set("DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace

base::Result<std::optional<ScreenshotRequest>> parse_arguments(const std::vector<std::string>& args) {
  ScreenshotRequest req;
  bool screenshot = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and advances `i` past it. It returns nullopt
    // when the option is last.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--screenshot") {
      auto v = value();
      if (!v) return base::err("--screenshot needs a path");
      screenshot = true;
      req.output = *v;
    } else if (a == "--scene") {
      auto v = value();
      if (!v) return base::err("--scene needs a name");
      req.scene = *v;
    } else if (a == "--size") {
      auto v = value();
      const auto x = v ? v->find('x') : std::string::npos;
      if (x == std::string::npos) return base::err("--size needs WIDTHxHEIGHT, for example 1280x800");
      auto w = parse_u32(std::string_view(*v).substr(0, x));
      auto h = parse_u32(std::string_view(*v).substr(x + 1));
      // Both sides are limited to 1..16384. "0x800", "1280x" and "1280x800x2" are all refused.
      if (!w || !h || *w == 0 || *h == 0 || *w > 16384 || *h > 16384) {
        return base::err("--size needs two numbers from 1 to 16384, for example 1280x800");
      }
      req.size = std::make_pair(*w, *h);
    } else if (a == "--scale") {
      auto v = value();
      float s = 0;
      if (v) {
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), s);
        if (ec != std::errc() || end != v->data() + v->size()) s = 0;
      }
      // The negated range test also rejects NaN, and a scale that failed to parse stays 0 and
      // fails here too.
      if (!(s >= 0.5f && s <= 4.0f)) return base::err("--scale needs a number from 0.5 to 4");
      req.scale = s;
    } else {
      return base::err("unknown argument: " + a);
    }
  }
  if (!screenshot && (req.scene || req.size || req.scale)) {
    return base::err("--scene, --size and --scale only apply with --screenshot PATH");
  }
  // An empty optional means no screenshot was asked for, so the caller opens a window.
  if (!screenshot) return std::optional<ScreenshotRequest>{};
  return std::optional<ScreenshotRequest>{std::move(req)};
}

// Returns 2 for bad arguments or a missing piece of the description, 1 when no display is found or
// the screenshot fails, and otherwise the event loop's exit code.
int run_or_exit(Description d, int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "ruvo";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The program's own hook may remove the arguments it handles before the common parser sees the
  // rest. Its error is reported just like a parse error.
  auto own = d.take_arguments ? d.take_arguments(args) : base::Result<void>{};
  auto parsed = own ? parse_arguments(args) : base::Result<std::optional<ScreenshotRequest>>(own.failure());
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\n", program, parsed.error().c_str());
    std::fprintf(stderr, usage, program);
    if (!d.usage.empty()) std::fprintf(stderr, "%s\n", d.usage.c_str());
    return 2;
  }

  if (parsed.value()) {
    // Screenshots need no display: draw into memory unless the caller chose a platform.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication qapp(argc, argv);
    if (!d.screenshot) {
      std::fprintf(stderr, "%s: this program has no screenshot mode\n", program);
      return 2;
    }
    auto result = d.screenshot(**parsed);
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", program, result.error().c_str());
      return 1;
    }
    return 0;
  }

  if (!has_display()) {
    std::fprintf(stderr,
                 "%s: no display found (neither WAYLAND_DISPLAY nor DISPLAY is set), so no window can open.\n"
                 "Without a display you can still render the interface to a PNG file:\n"
                 "  %s --screenshot out.png [--scene NAME] [--size WxH] [--scale S]\n",
                 program, program);
    return 1;
  }

  QGuiApplication qapp(argc, argv);
  QGuiApplication::setApplicationName(QString::fromStdString(d.app_id));
  QGuiApplication::setDesktopFileName(QString::fromStdString(d.app_id));

  App app(d.app_id);
  // open_document wins if both hooks are set. save_document alone opens the default persisted
  // session.
  if (d.open_document) {
    app.set_session(d.open_document(persist::Owner{d.app_id}, persist::Options{}));
  } else if (d.save_document) {
    app.set_session(persist::open(persist::Owner{d.app_id}, persist::Options{}));
  }
  if (d.register_actions) d.register_actions(app);
  if (!d.root_widget) {
    std::fprintf(stderr, "%s: no root widget\n", program);
    return 2;
  }
  std::unique_ptr<Widget> root = d.root_widget(app);
  // Without a size hook the window opens at 1280 by 800.
  const WindowSize size = d.window_size ? d.window_size() : WindowSize{1280, 800};

  HostWindow window(app, *root);
  window.setTitle(QString::fromStdString(window_title(d.app_id)));
  if (d.frameless) window.setFlag(Qt::FramelessWindowHint, true);
  window.resize(static_cast<int>(size.width), static_cast<int>(size.height));
  window.setMinimumSize(QSize(360, 420));
  if (const char* quit = std::getenv("RUVO_UI_QUIT_AFTER_FIRST_FRAME"); quit && std::string_view(quit) == "1") {
    window.set_quit_after_first_frame(true);
  }
  window.show();
  // The notifier must outlive exec(); it is destroyed only after the loop returns.
  const auto stop_signals = quit_on_stop_signals();
  return QGuiApplication::exec();
}

}  // namespace ruvo_ui::launch
