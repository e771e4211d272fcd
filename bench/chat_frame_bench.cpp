// One frame of the window (sync, layout and draw at 1280 × 800, offscreen), at rest, while
// scrolling and right after a message arrives, for the demonstration workspace and for a
// busy one: 100,000 messages in the open channel and 2,000 in each of 50 others; and the
// call's stage while cameras play, also with a real two-person camera call running beside
// the window (capture, encoding and decoding on their own threads), whose frame times
// p50_ms and p99_ms report.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "actions/dispatch.h"
#include "app/chat_app.h"
#include "app/screenshot.h"
#include "call/call_video.h"
#include "call/wire.h"
#include "doc/apply.h"
#include "doc/records.h"
#include "doc/seed.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

struct Window {
  crdt::Document doc;
  ruvo_actions::ActionRegistry registry;
  ruvo_actions::ActionHost host{registry, [this] { return &doc; }};
  ChatApp app{screenshot_identity(), &host, false};
  ruvo_ui::Theme theme = ruvo_ui::Theme::dark();
  ruvo_ui::TextRenderer text{1.0f};
  ruvo_ui::OffscreenRenderer renderer{1280, 800};

  Window() { register_chat_actions(registry); }
  void frame() {
    app.sync(&doc);
    (void)renderer.render_resilient(app, theme, text, ruvo_ui::PermissionContext::permissive(), ruvo_ui::PresenceCtx{});
  }
};

std::string body(int i) {
  std::string s = "Message " + std::to_string(i) + " about the call overlay grid and the motion tokens we agreed";
  s.resize(80 + (i % 5) * 30, '.');
  return s;
}

Window& demo() {
  static Window* w = [] {
    auto* made = new Window();
    made->frame();
    return made;
  }();
  return *w;
}

Window& busy() {
  static Window* w = [] {
    auto* made = new Window();
    {
      auto tx = made->doc.transaction();
      seed_demo(tx);
      for (int c = 0; c < 50; ++c) {
        apply_chat_action(CreateChannel{"ws_acme", "cat_acme_main", "c_busy" + std::to_string(c), "busy-" + std::to_string(c),
                                        ChannelKind::Text},
                          tx);
      }
    }
    int n = 0;
    auto post = [&](const std::string& channel, int count) {
      for (int i = 0; i < count; ++i, ++n) {
        auto tx = made->doc.transaction();
        apply_chat_action(SendMessage{channel, "m_b" + std::to_string(n), "u_" + std::string(n % 3 ? "aria" : "zori"),
                                      1782400000 + n, body(n), std::nullopt, std::nullopt, {}, std::nullopt},
                          tx);
      }
    };
    post("c_crit", 100000);
    for (int c = 0; c < 50; ++c) post("c_busy" + std::to_string(c), 2000);
    made->frame();
    return made;
  }();
  return *w;
}

void at_rest(benchmark::State& state, Window& w) {
  w.app.state_mut().nav.follow_latest = true;
  for (auto _ : state) w.frame();
}

void scrolling(benchmark::State& state, Window& w) {
  w.app.state_mut().nav.follow_latest = false;
  double scroll = 0;
  for (auto _ : state) {
    scroll += 40;
    w.app.state_mut().nav.list_scroll = scroll;
    w.frame();
    if (w.app.state().nav.follow_latest) scroll = 0;  // the top of a short list: start again
  }
}

// A message arrives: the lists are read again before the frame is drawn.
void after_message(benchmark::State& state, Window& w) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tx = w.doc.transaction();
      apply_chat_action(SendMessage{"c_crit", "m_new" + std::to_string(n++), "u_aria", 1782477000, "one more",
                                    std::nullopt, std::nullopt, {}, std::nullopt},
                        tx);
    }
    state.ResumeTiming();
    w.frame();
  }
}

// The call's stage while cameras play: three tiles of 640 × 480 pictures, each frame
// with new pictures (two sets taking turns, so that nothing drawn can be reused).
void CallStageWithVideo(benchmark::State& state) {
  Window w;
  {
    auto tx = w.doc.transaction();
    seed_demo(tx);
  }
  stage_scene(w.app.state_mut(), "call-video");
  w.frame();
  const ruvo_ui::Rect window{0, 0, 1280, 800};
  w.app.stage_scene_after_sync("call-video", window, w.text);
  const CallPictures first = w.app.state().pictures;
  w.app.stage_scene_after_sync("call-video", window, w.text);
  const CallPictures second = w.app.state().pictures;
  bool turn = false;
  for (auto _ : state) {
    w.app.state_mut().pictures = (turn = !turn) ? first : second;
    w.frame();
  }
}

// The same stage drawn with whatever a real camera call delivers: two media threads capture,
// encode, send and decode 30 pictures a second each way while the window draws the newest.
void CallStageWhileACallRuns(benchmark::State& state) {
  using namespace std::chrono_literals;
  Window w;
  {
    auto tx = w.doc.transaction();
    seed_demo(tx);
  }
  stage_scene(w.app.state_mut(), "call-video");
  w.frame();
  w.app.stage_scene_after_sync("call-video", ruvo_ui::Rect{0, 0, 1280, 800}, w.text);
  const CallPictures scene = w.app.state().pictures;

  Wire wire;
  auto options = [](MediaTransport& end, const char* pattern) {
    CallVideo::Options o;
    o.sources.camera = std::string("videotestsrc is-live=true pattern=") + pattern;
    o.take_media = [&end] { return end.drain(); };
    return o;
  };
  CallVideo ada(wire.a, options(wire.a, "ball")), bo(wire.b, options(wire.b, "smpte"));
  auto in_call = [](const char* self, const char* other) {
    CallVideo::Wanted want{.in_call = true, .camera = true};
    want.self.id = self;
    want.people = {other};
    return want;
  };
  ada.want(in_call("u_ada", "u_bo"));
  bo.want(in_call("u_bo", "u_ada"));
  for (int i = 0; i < 500 && !bo.pictures().cameras.count("u_ada"); ++i) std::this_thread::sleep_for(10ms);
  auto wrap = [](const Picture& f) {
    return ruvo_ui::Image::wrap_rgba(f, f->rgba.data(), static_cast<int>(f->width), static_cast<int>(f->height));
  };

  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    CallPictures live = scene;
    const CallVideo::Pictures got = bo.pictures();
    if (auto it = got.cameras.find("u_ada"); it != got.cameras.end()) {
      for (auto& [who, image] : live.cameras) image = wrap(it->second);
    }
    if (got.preview) live.preview = wrap(*got.preview);
    w.app.state_mut().pictures = std::move(live);
    w.frame();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    state.PauseTiming();
    std::this_thread::sleep_for(16ms - (std::chrono::steady_clock::now() - started));  // a display's pace
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["decoded"] = static_cast<double>(bo.stats().decoded);
}

void DemoAtRest(benchmark::State& state) { at_rest(state, demo()); }
void DemoAfterMessage(benchmark::State& state) { after_message(state, demo()); }
void BusyAfterMessage(benchmark::State& state) { after_message(state, busy()); }
void DemoScrolling(benchmark::State& state) { scrolling(state, demo()); }
void BusyAtRest(benchmark::State& state) { at_rest(state, busy()); }
void BusyScrolling(benchmark::State& state) { scrolling(state, busy()); }
BENCHMARK(DemoAtRest)->Unit(benchmark::kMillisecond);
BENCHMARK(DemoScrolling)->Unit(benchmark::kMillisecond);
BENCHMARK(BusyAtRest)->Unit(benchmark::kMillisecond);
BENCHMARK(BusyScrolling)->Unit(benchmark::kMillisecond);
BENCHMARK(DemoAfterMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BusyAfterMessage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CallStageWithVideo)->Unit(benchmark::kMillisecond);
BENCHMARK(CallStageWhileACallRuns)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace
}  // namespace chat

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
