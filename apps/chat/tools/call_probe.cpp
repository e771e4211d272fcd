// Two people in a voice call on 127.0.0.1, each its own process with the real media clock,
// codec, jitter buffer and pipelines; only the sound devices are injected. Each mouth clicks
// every 500 ms (the two a quarter-second apart) and each ear listens for the other's clicks.
//
//   ruvo-call-probe call --audio [--seconds S] [--loss PCT] [--no-processing]
//
// prints, for each side: clicks_heard K/N, mouth_to_ear_p50_ms, mouth_to_ear_p99_ms,
// concealed_pct and cpu_pct. Clocks agree because both processes read the same monotonic
// clock: a click's time is fixed in advance, from a start both are given.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call/call_audio.h"
#include "media/peer_transport.h"
#include "media/shared_transport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto click_every = 500ms;
constexpr auto warm_up = 1s;  // the call connects and the buffers settle before the first click

struct Options {
  double seconds = 10;
  double loss_pct = 0;
  bool processing = true;
};

int usage() {
  std::fprintf(stderr, "usage: ruvo-call-probe call --audio [--seconds S] [--loss PCT] [--no-processing]\n");
  return 2;
}

// An element of a pipeline the call opened, held for the probe's own threads, and
// replaced when the call opens the device again.
class Held {
 public:
  void set(GstElement* e) {
    std::lock_guard lock(m_);
    if (e_) gst_object_unref(e_);
    e_ = e ? GST_ELEMENT(gst_object_ref(e)) : nullptr;
  }
  GstElement* get() {
    std::lock_guard lock(m_);
    return e_ ? GST_ELEMENT(gst_object_ref(e_)) : nullptr;
  }
  ~Held() { set(nullptr); }

 private:
  std::mutex m_;
  GstElement* e_ = nullptr;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::floor(q * static_cast<double>(v.size() - 1)))];
}

// One side of the call: `mine` is this side's click offset, `theirs` the other's.
int run_side(const Options& o, const std::string& me, const std::string& them, std::chrono::milliseconds mine,
             std::chrono::milliseconds theirs) {
  p2p::EndpointOptions eo{.host = "127.0.0.1"};
  eo.impairment.loss = o.loss_pct / 100;
  eo.impairment.seed = std::hash<std::string>{}(me);
  auto peer = chat::PeerTransport::create(eo);
  if (!peer) {
    std::fprintf(stderr, "%s: %s\n", me.c_str(), peer.error().c_str());
    return 1;
  }
  chat::SharedTransport transport(std::move(*peer));
  std::printf("ticket %s\n", transport.local_ticket()->c_str());
  std::fflush(stdout);
  std::string their_ticket;
  long long start_ns = 0;
  if (!(std::cin >> their_ticket >> start_ns)) return 1;
  const Clock::time_point start{std::chrono::nanoseconds(start_ns)};

  Held mouth, ear;
  chat::CallAudio::Options co;
  co.devices.source =
      "appsrc name=mouth is-live=true format=time do-timestamp=true caps=\"audio/x-raw,format=S16LE,"
      "layout=interleaved,rate=48000,channels=1\"";
  co.devices.sink = "appsink name=ear sync=true max-buffers=50 drop=true";
  co.devices.processing = o.processing;
  co.opened = [&](std::string_view device, chat::AudioPipeline& p) {
    if (device == "microphone") mouth.set(p.element("mouth"));
    else ear.set(p.element("ear"));
  };
  chat::CallAudio audio(transport, co);
  chat::CallAudio::Wanted w;
  w.in_call = w.capture = w.play = true;
  w.self.id = me;
  w.people = {them};
  audio.want(w);
  transport.set_call_peers({{them, their_ticket}});

  const auto end = start + warm_up + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::atomic<bool> done{false};

  // The mouth: a 20 ms frame every 20 ms, with a 10 ms burst of 1 kHz at each click.
  std::thread mouth_thread([&] {
    auto next = start;
    while (next < end) {
      std::this_thread::sleep_until(next);
      GstElement* src = mouth.get();
      if (src) {
        const auto since = next - start - warm_up - mine;
        const bool click = since >= 0ms && since % click_every < 20ms;
        GstBuffer* b = gst_buffer_new_allocate(nullptr, chat::voice_frame_samples * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_WRITE);
        auto* s = reinterpret_cast<int16_t*>(map.data);
        for (size_t i = 0; i < chat::voice_frame_samples; ++i) {
          s[i] = click && i < 480 ? static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 48000)) : 0;
        }
        gst_buffer_unmap(b, &map);
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
        gst_object_unref(src);
      }
      next += 20ms;
    }
  });

  // The ear: the first loud sample after a quiet stretch is a click; which click it is
  // follows from when it was due.
  std::vector<double> delays;
  std::vector<bool> heard;
  const int clicks = static_cast<int>(std::chrono::duration<double>(o.seconds) / click_every);
  heard.assign(static_cast<size_t>(clicks), false);
  std::thread ear_thread([&] {
    Clock::time_point last_loud{};
    while (!done) {
      GstElement* sink = ear.get();
      if (!sink) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 50 * GST_MSECOND);
      const auto at = Clock::now();
      gst_object_unref(sink);
      if (!sample) continue;
      GstBuffer* b = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
        const auto* s = reinterpret_cast<const int16_t*>(map.data);
        const size_t n = map.size / 2;
        for (size_t i = 0; i < n; ++i) {
          if (std::abs(s[i]) < 4000) continue;
          const auto t = at + std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / 48000);
          if (t - last_loud > 200ms) {
            const auto since = t - (start + warm_up + theirs);
            const auto k = static_cast<long>(std::floor(std::chrono::duration<double>(since) / click_every + 0.3));
            if (k >= 0 && k < clicks && !heard[static_cast<size_t>(k)]) {
              heard[static_cast<size_t>(k)] = true;
              delays.push_back(std::chrono::duration<double, std::milli>(since - k * click_every).count());
            }
          }
          last_loud = t;
        }
        gst_buffer_unmap(b, &map);
      }
      gst_sample_unref(sample);
    }
  });

  // The window's part: keep the call's connections up.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto measured_from = Clock::now();
  while (Clock::now() < end + 500ms) {
    transport.connect(their_ticket);
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  mouth_thread.join();
  ear_thread.join();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
  const chat::CallAudio::Stats st = audio.stats();
  const auto status = audio.report().status;
  std::printf("side %s\n", me.c_str());
  std::printf("clicks_heard %zu/%d\n", delays.size(), clicks);
  std::printf("mouth_to_ear_p50_ms %.1f\n", percentile(delays, 0.5));
  std::printf("mouth_to_ear_p99_ms %.1f\n", percentile(delays, 0.99));
  std::printf("concealed_pct %.2f\n", st.frames_played ? 100.0 * static_cast<double>(st.frames_concealed) / static_cast<double>(st.frames_played) : 0.0);
  std::printf("cpu_pct %.1f\n", 100 * (cpu(after) - cpu(before)) / wall);
  std::printf("frames_sent %llu frames_played %llu\n", static_cast<unsigned long long>(st.frames_sent),
              static_cast<unsigned long long>(st.frames_played));
  if (status) std::printf("status %s\n", status->c_str());
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // what we write to it
  FILE* out = nullptr;  // what it prints
};

Child spawn(const std::vector<std::string>& args) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[1]);
    close(from[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  return {pid, fdopen(to[1], "w"), fdopen(from[0], "r")};
}

std::string read_line(FILE* f) {
  char line[4096];
  if (!std::fgets(line, sizeof line, f)) return {};
  std::string s = line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  std::string side;
  bool audio = false;
  if (args.empty() || args[0] != "call") return usage();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
    if (a == "--audio") {
      audio = true;
    } else if (a == "--seconds") {
      const char* v = value();
      if (!v) return usage();
      o.seconds = std::atof(v);
    } else if (a == "--loss") {
      const char* v = value();
      if (!v) return usage();
      o.loss_pct = std::atof(v);
    } else if (a == "--no-processing") {
      o.processing = false;
    } else if (a == "--side") {
      const char* v = value();
      if (!v) return usage();
      side = v;
    } else {
      return usage();
    }
  }
  if (!audio || o.seconds <= 0 || o.loss_pct < 0 || o.loss_pct >= 100) return usage();
  gst_init(&argc, &argv);
  if (side == "a") return run_side(o, "u_ada", "u_bo", 0ms, 250ms);
  if (side == "b") return run_side(o, "u_bo", "u_ada", 250ms, 0ms);

  std::vector<std::string> base{argv[0]};
  for (const auto& a : args) base.push_back(a);
  auto with_side = [&](const char* s) {
    auto v = base;
    v.push_back("--side");
    v.push_back(s);
    return v;
  };
  Child a = spawn(with_side("a"));
  Child b = spawn(with_side("b"));
  if (!a.in || !b.in) return 1;
  const std::string ta = read_line(a.out), tb = read_line(b.out);
  if (ta.rfind("ticket ", 0) != 0 || tb.rfind("ticket ", 0) != 0) return 1;
  const long long start =
      std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() + 200ms).time_since_epoch()).count();
  std::fprintf(a.in, "%s %lld\n", tb.substr(7).c_str(), start);
  std::fprintf(b.in, "%s %lld\n", ta.substr(7).c_str(), start);
  std::fflush(a.in);
  std::fflush(b.in);
  int failures = 0;
  for (Child* c : {&a, &b}) {
    for (std::string line = read_line(c->out); !line.empty() && line != "end"; line = read_line(c->out)) {
      std::printf("%s\n", line.c_str());
    }
    int status = 0;
    waitpid(c->pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures ? 1 : 0;
}
