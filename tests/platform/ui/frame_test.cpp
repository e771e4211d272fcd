// Drawing a widget offscreen and in a window: layout, resilience, PNG, repaint policy.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "host_window.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/launch.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"
#include "ruvo_ui/widget.h"

namespace ruvo_ui {
namespace {

// Paints a red square in its "box" node, and can be told to fail or to keep animating.
class Probe : public Widget {
 public:
  // Counting syncs lets a test check that each drawn frame synced first.
  void sync(Document*) override { ++syncs; }
  LayoutNode build_layout(Rect) override {
    LayoutNode root = LayoutNode::fill("root");
    // The box sits a quarter of the way in on each side and is half the size, so in 200 by 100 it
    // is left 50, top 25, right 150, bottom 75.
    root.children.push_back(LayoutNode::fraction_of("box", 0.25, 0.25, 0.5, 0.5));
    return root;
  }
  void apply_layout(const ResolvedLayout& layout) override { box = *layout.find("box"); }
  void draw(DrawCtx& ctx) override {
    ++draws;
    ctx.painter.fill_rect(box, Color::hex(0xFF0000));
    // The throw falls between the two fills, so a failing draw keeps the red box but never paints
    // the green corner.
    if (fail) throw std::runtime_error("boom");
    ctx.painter.fill_rect(Rect::from_xywh(0, 0, 4, 4), Color::hex(0x00FF00));
  }
  bool handle_event(const Event& e, EventCtx&) override {
    ++events;
    // Only key presses count as handled, though every event is counted.
    return std::holds_alternative<KeyPress>(e);
  }
  std::string_view name() const override { return "Probe"; }
  bool needs_animation_frame() const override { return animate; }
  bool tick(Document*, Clock::time_point) override {
    ++ticks;
    // tick_changes tells the host whether this tick changed anything worth a frame.
    return tick_changes;
  }
  std::chrono::milliseconds tick_interval() const override { return interval; }
  void set_waker(std::function<void()> w) override { waker = std::move(w); }

  Rect box;
  std::chrono::milliseconds interval{0};
  bool tick_changes = false;
  std::function<void()> waker;
  std::atomic<int> ticks{0};
  bool fail = false;
  bool animate = false;
  int syncs = 0, draws = 0, events = 0;
};

TEST(Offscreen, RendersLayoutAndEncodesPng) {
  Probe probe;
  OffscreenRenderer renderer(200, 100);
  const TextRenderer text;
  ASSERT_TRUE(renderer.render_resilient(probe, Theme::light(), text, PermissionContext::permissive(), {}));
  EXPECT_EQ(probe.box, (Rect{50, 25, 150, 75}));
  const Image img = renderer.image();
  EXPECT_EQ(img.pixel(100, 50), Color::hex(0xFF0000));
  EXPECT_EQ(img.pixel(1, 1), Color::hex(0x00FF00));
  // A corner outside the box shows the theme background, so the frame is cleared before drawing.
  EXPECT_EQ(img.pixel(190, 90), Theme::light().background);

  const auto png = renderer.encode_png();
  ASSERT_TRUE(png);
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(png->data(), static_cast<int>(png->size()), "png"));
  EXPECT_EQ(decoded.size(), QSize(200, 100));
  EXPECT_EQ(decoded.pixelColor(100, 50), QColor(255, 0, 0));
}

TEST(Offscreen, AFailingWidgetKeepsWhatItDrew) {
  Probe probe;
  probe.fail = true;
  // At device scale 2 the image is 400 by 200, and logical (100, 50), the box's centre, lands at
  // (200, 100).
  OffscreenRenderer renderer(200, 100, 2.0f);
  const TextRenderer text;
  const auto result = renderer.render_resilient(probe, Theme::dark(), text, PermissionContext::permissive(), {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("boom"), std::string::npos);
  const Image img = renderer.image();
  EXPECT_EQ(img.width(), 400);  // device scale 2
  EXPECT_EQ(img.pixel(200, 100), Color::hex(0xFF0000));
  // Pixel (2, 2) lies inside the green square's 8 by 8 device area yet shows background, because
  // draw threw before painting it.
  EXPECT_EQ(img.pixel(2, 2), Theme::dark().background);
}

// Lets the event loop run for a while.
void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Shows a small window and lets its first frames settle.
void show_settled(HostWindow& window) {
  window.resize(320, 200);
  window.show();
  pump(200);
}

TEST(HostWindow, RepaintsOnlyOnInputOrWhileAnimating) {
  App app("io.ruvo.test");
  Probe probe;
  HostWindow window(app, probe);
  show_settled(window);
  const uint64_t settled = window.frames_drawn();
  ASSERT_GE(settled, 1u);
  EXPECT_EQ(probe.syncs, probe.draws);  // every frame syncs first

  pump(300);
  EXPECT_EQ(window.frames_drawn(), settled) << "an idle window must not repaint";

  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QCoreApplication::sendEvent(&window, &press);
  pump(100);
  EXPECT_EQ(probe.events, 1);
  // One key press gives exactly one more frame.
  EXPECT_EQ(window.frames_drawn(), settled + 1);

  probe.animate = true;
  // The update starts the first frame; after that needs_animation_frame keeps frames coming, more
  // than five in 300 ms.
  window.update();
  pump(300);
  EXPECT_GT(window.frames_drawn(), settled + 5);
  probe.animate = false;
  // This wait lets a frame that is already scheduled finish before the count is taken.
  pump(100);
  const uint64_t stopped = window.frames_drawn();
  pump(200);
  EXPECT_EQ(window.frames_drawn(), stopped);
}

// Background work runs on its interval and when woken from another thread, and draws a
// frame only when it says something changed; the waker is taken back with the window.
TEST(HostWindow, TicksOnTheirIntervalAndWhenWoken) {
  App app("io.ruvo.test");
  Probe probe;
  {
    HostWindow window(app, probe);
    show_settled(window);
    ASSERT_TRUE(probe.waker);
    const int idle = probe.ticks;
    pump(200);
    EXPECT_EQ(probe.ticks, idle) << "no interval, no ticks";

    // Fifty wake-ups from another thread must give at least one tick and at most fifty, since
    // wake-ups are coalesced.
    std::thread([&] { for (int i = 0; i < 50; ++i) probe.waker(); }).join();
    pump(100);
    EXPECT_GE(probe.ticks, idle + 1);
    EXPECT_LE(probe.ticks, idle + 50) << "a burst of wake-ups posts few ticks";

    const uint64_t frames = window.frames_drawn();
    probe.interval = std::chrono::milliseconds(20);
    // One wake-up makes the new 20 ms interval take effect; 400 ms allows about 20 ticks, and at
    // least 8 are required.
    probe.waker();  // the interval is read again after each tick
    pump(400);
    EXPECT_GE(probe.ticks, idle + 8);
    EXPECT_EQ(window.frames_drawn(), frames) << "a tick that changed nothing draws nothing";

    // From now on each tick reports a change, so frames follow.
    probe.tick_changes = true;
    pump(200);
    EXPECT_GT(window.frames_drawn(), frames);
  }
  EXPECT_FALSE(probe.waker) << "the window takes its waker back";
}

TEST(HostWindow, KeysArriveNamedWithTheirText) {
  auto k = [](int qt, Qt::KeyboardModifiers m, const char* text) {
    // std::get throws if translate_key returns anything other than a KeyPress.
    return std::get<KeyPress>(translate_key(qt, m, QString::fromUtf8(text)));
  };
  EXPECT_EQ(k(Qt::Key_Escape, Qt::NoModifier, "\x1b").key, Key::Escape);
  // F6 is named Jump rather than kept as a function key.
  EXPECT_EQ(k(Qt::Key_F6, Qt::NoModifier, "").key, Key::Jump);
  // Backtab arrives as Tab with shift held.
  const KeyPress backtab = k(Qt::Key_Backtab, Qt::ShiftModifier, "");
  EXPECT_EQ(backtab.key, Key::Tab);
  EXPECT_TRUE(backtab.mods.shift);
  const KeyPress copy = k(Qt::Key_C, Qt::ControlModifier, "\x03");
  EXPECT_EQ(copy.key, Key::Character);
  // With Ctrl held, Qt gives the control character 0x03 as the text, yet the key press carries
  // "c".
  EXPECT_EQ(copy.text, "c");
  EXPECT_TRUE(copy.mods.ctrl);
  // An unknown key code keeps its text, here a non-ASCII letter.
  EXPECT_EQ(k(Qt::Key_unknown, Qt::NoModifier, "é").text, "é");
  // A modifier pressed on its own is Other.
  EXPECT_EQ(k(Qt::Key_Shift, Qt::ShiftModifier, "").key, Key::Other);
}

TEST(Launch, ArgumentsSelectScreenshotMode) {
  using launch::parse_arguments;
  auto none = parse_arguments({});
  ASSERT_TRUE(none);
  // No arguments is success holding no request, which means an ordinary launch.
  EXPECT_FALSE(none.value());

  auto full = parse_arguments({"--screenshot", "out/a.png", "--scene", "compact", "--size", "1000x700", "--scale", "1.25"});
  ASSERT_TRUE(full);
  ASSERT_TRUE(full.value());
  // The first star unwraps the result and the second the request inside it.
  const auto& req = **full;
  EXPECT_EQ(req.output, std::filesystem::path("out/a.png"));
  EXPECT_EQ(req.scene, "compact");
  EXPECT_EQ(req.size, std::make_pair(1000u, 700u));
  EXPECT_FLOAT_EQ(*req.scale, 1.25f);

  // Rejected: a screenshot without a path, a scene without a screenshot, a size without a height,
  // a zero dimension, an unreadable scale, a scale of 9, and an unknown flag.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--screenshot"}, {"--scene", "x"}, {"--screenshot", "a.png", "--size", "100"},
           {"--screenshot", "a.png", "--size", "0x10"}, {"--screenshot", "a.png", "--scale", "abc"},
           {"--screenshot", "a.png", "--scale", "9"}, {"--verbose"}}) {
    EXPECT_FALSE(parse_arguments(bad)) << bad.front();
  }
}

}  // namespace
}  // namespace ruvo_ui
