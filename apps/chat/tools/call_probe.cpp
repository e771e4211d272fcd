// Two people in a voice call on 127.0.0.1, each its own process with the real media clock,
// codec, jitter buffer and pipelines; only the sound devices are injected. Each mouth clicks
// every 500 ms (the two a quarter-second apart) and each ear listens for the other's clicks.
//
//   ruvo-call-probe call --audio [--seconds S] [--loss PCT] [--delay MS] [--no-processing]
//
// prints, for each side: clicks_heard K/N, mouth_to_ear_p50_ms, mouth_to_ear_p99_ms,
// join_to_first_audio_ms, concealed_pct, cpu_pct (the call running, per process, less the
// thread that stands in for the sound server) and join_cpu_ms (what joining cost). Clocks
// agree because both processes read the same monotonic clock: a click's time is fixed in
// advance, from a start both are given.
//
//   ruvo-call-probe call --camera|--screen [--seconds S] [--loss PCT] [--delay MS] [--rate KBPS] [--png PREFIX]
//
// runs the same call with cameras, or with each side presenting a screen, instead (see call_probe_video.cpp): frames_decoded K/N,
// first_picture_ms, encode_p95_ms, decode_p95_ms, glass_to_glass_p50_ms and _p99_ms,
// cpu_pct; with --png, each side's last received picture goes to PREFIX-<side>.png.
//
//   ruvo-call-probe echo [--seconds S] [--room MIC SPEAKER]
//
// measures the echo canceller: a far end talks to a near end whose speaker its microphone
// hears, and how loud the far end's voice comes back is compared with the canceller off
// and on. The room is modelled (the speaker's buffers fed back 30 ms later, 6 dB down), or
// with --room real devices, given as pipeline descriptions, whose microphone hears the
// speaker: "pulsesrc device=SINK.monitor" "pulsesink device=SINK" on a sound server's sink.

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
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call/call_audio.h"
#include "media/peer_transport.h"
#include "media/shared_transport.h"
#include "call_probe.h"

using namespace std::chrono_literals;
using Clock = probe::Clock;
using probe::Options;
using probe::Held;
using probe::percentile;
using probe::cpu_seconds;

namespace {

constexpr auto click_every = 500ms;
constexpr auto warm_up = 1s;  // the call connects and the buffers settle before the first click

int usage() {
  std::fprintf(stderr,
               "usage: ruvo-call-probe call --audio [--seconds S] [--loss PCT] [--delay MS] [--no-processing]\n"
               "       ruvo-call-probe call --camera|--screen [--seconds S] [--loss PCT] [--delay MS] [--rate KBPS]\n"
               "                            [--png PREFIX]\n"
               "       ruvo-call-probe echo [--seconds S] [--room MIC SPEAKER]\n");
  return 2;
}

// The call's devices, injected: an application source as the mouth and an application sink
// that plays in time as the ear.
struct Devices {
  Held mouth, ear;
  // Given what the speaker plays as it plays it, on the speaker's own thread as a sound
  // card's would be; without it, `listen` takes what was played.
  std::function<void(const std::vector<int16_t>&, Clock::time_point)> heard;

  chat::CallAudio::Options options(bool processing) {
    chat::CallAudio::Options o;
    o.devices.source =
        "appsrc name=mouth is-live=true format=time do-timestamp=true caps=\"audio/x-raw,format=S16LE,"
        "layout=interleaved,rate=48000,channels=1\"";
    o.devices.sink = "appsink name=ear sync=true max-buffers=50 drop=true";
    o.devices.processing = processing;
    o.opened = [this](std::string_view device, chat::MediaPipeline& p) {
      if (device == "Microphone") {
        mouth.set(p.element("mouth"));
        return;
      }
      GstElement* sink = p.element("ear");
      ear.set(sink);
      if (!heard || !sink) return;
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = [](GstAppSink* s, gpointer self) {
        while (GstSample* sample = gst_app_sink_try_pull_sample(s, 0)) {
          static_cast<Devices*>(self)->heard(samples_of(sample), Clock::now());
        }
        return GST_FLOW_OK;
      };
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    };
    return o;
  }
  // Into the microphone, if it is open.
  bool speak(const int16_t* samples, size_t n) {
    GstElement* src = mouth.get();
    if (!src) return false;
    GstBuffer* b = gst_buffer_new_allocate(nullptr, n * sizeof(int16_t), nullptr);
    gst_buffer_fill(b, 0, samples, n * sizeof(int16_t));
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
    gst_object_unref(src);
    return true;
  }
  // What the speaker played next, and when it played it; waits up to 50 ms.
  std::optional<std::pair<std::vector<int16_t>, Clock::time_point>> listen() {
    GstElement* sink = ear.get();
    if (!sink) {
      std::this_thread::sleep_for(5ms);
      return std::nullopt;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 50 * GST_MSECOND);
    const auto at = Clock::now();
    gst_object_unref(sink);
    if (!sample) return std::nullopt;
    return std::make_pair(samples_of(sample), at);
  }

 private:
  // What a sample holds; the sample goes.
  static std::vector<int16_t> samples_of(GstSample* sample) {
    std::vector<int16_t> out;
    GstBuffer* b = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
      out.resize(map.size / sizeof(int16_t));
      std::memcpy(out.data(), map.data, out.size() * sizeof(int16_t));
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(sample);
    return out;
  }
};

// 20 ms of a 1 kHz burst (its first half) or of silence.
chat::VoiceFrame click_frame(bool click) {
  chat::VoiceFrame f{};
  for (size_t i = 0; click && i < f.size() / 2; ++i) {
    f[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / chat::voice_rate));
  }
  return f;
}

// One side of the call: `mine` is this side's click offset, `theirs` the other's. Both join
// at `start`; each mouth says one click as soon as its microphone is open (the first audio
// of the call), then clicks on its schedule from the end of the warm-up.
int run_side(const Options& o, const std::string& me, const std::string& them, std::chrono::milliseconds mine,
             std::chrono::milliseconds theirs) {
  auto joined = probe::join(o, me);
  if (!joined) return 1;
  chat::SharedTransport& transport = *joined->transport;
  const std::string their_ticket = joined->their_ticket;
  const Clock::time_point start = joined->start;
  const auto clicks_from = start + warm_up;
  const auto end = clicks_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  // The first loud sample after a quiet stretch is a click; which one follows from when it
  // was due. The speaker's thread hears; this one reads the figures at the end.
  const int clicks = static_cast<int>(std::chrono::duration<double>(o.seconds) / click_every);
  std::mutex ear_m;
  std::vector<double> delays;
  std::vector<bool> heard(static_cast<size_t>(clicks), false);
  std::optional<double> first_audio_ms;
  Clock::time_point last_loud{};
  Devices devices;
  devices.heard = [&](const std::vector<int16_t>& samples, Clock::time_point at) {
    std::lock_guard lock(ear_m);
    for (size_t i = 0; i < samples.size(); ++i) {
      if (std::abs(samples[i]) < 4000) continue;
      const auto t = at + std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / chat::voice_rate);
      if (t - last_loud > 200ms) {
        if (t < clicks_from) {
          if (!first_audio_ms) first_audio_ms = std::chrono::duration<double, std::milli>(t - start).count();
        } else {
          const auto since = t - (clicks_from + theirs);
          const auto k = static_cast<long>(std::floor(std::chrono::duration<double>(since) / click_every + 0.3));
          if (k >= 0 && k < clicks && !heard[static_cast<size_t>(k)]) {
            heard[static_cast<size_t>(k)] = true;
            delays.push_back(std::chrono::duration<double, std::milli>(since - k * click_every).count());
          }
        }
      }
      last_loud = t;
    }
  };
  chat::CallAudio audio(transport, devices.options(o.processing));
  std::this_thread::sleep_until(start);
  const double cpu_from = cpu_seconds();
  chat::CallAudio::Wanted w;
  w.in_call = w.capture = w.play = true;
  w.self.id = me;
  w.people = {them};
  audio.want(w);
  transport.set_call_peers({{them, their_ticket}});
  transport.connect(their_ticket);

  // The mouth stands in for a sound server, another process: what its thread uses while
  // the call is measured is not the call's.
  double mouth_cpu = 0;
  std::thread mouth([&] {
    bool said_hello = false;
    std::optional<double> measured_cpu_from;
    for (auto next = start; next < end; next += 20ms) {
      if (!measured_cpu_from && next >= clicks_from) measured_cpu_from = cpu_seconds(RUSAGE_THREAD);
      std::this_thread::sleep_until(next);
      const auto since = next - clicks_from - mine;
      const bool click = !said_hello || (since >= 0ms && since % click_every < 20ms);
      const chat::VoiceFrame f = click_frame(click);
      if (devices.speak(f.data(), f.size())) said_hello = true;
    }
    if (measured_cpu_from) mouth_cpu = cpu_seconds(RUSAGE_THREAD) - *measured_cpu_from;
  });

  // The window's part: keep the call's connection up. What the call costs is measured once
  // it runs, apart from what joining it cost (the pipelines' plugins loading, the handshake).
  double cpu_at_clicks = -1;
  Clock::time_point measured_from{};
  while (Clock::now() < end) {
    transport.connect(their_ticket);
    if (cpu_at_clicks < 0 && Clock::now() >= clicks_from) {
      cpu_at_clicks = cpu_seconds();
      measured_from = Clock::now();
    }
    std::this_thread::sleep_until(std::min(Clock::now() + 50ms, end));
  }
  const double process_cpu = cpu_seconds() - cpu_at_clicks;
  const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
  std::this_thread::sleep_for(500ms);  // the last click on its way
  mouth.join();
  const double cpu = process_cpu - mouth_cpu;
  std::lock_guard lock(ear_m);
  const chat::CallAudio::Stats st = audio.stats();
  const auto status = audio.report().status;
  std::printf("side %s\n", me.c_str());
  std::printf("clicks_heard %zu/%d\n", delays.size(), clicks);
  std::printf("mouth_to_ear_p50_ms %.1f\n", percentile(delays, 0.5));
  std::printf("mouth_to_ear_p99_ms %.1f\n", percentile(delays, 0.99));
  std::printf("join_to_first_audio_ms %.1f\n", first_audio_ms.value_or(NAN));
  std::printf("concealed_pct %.2f\n", st.frames_decoded ? 100.0 * static_cast<double>(st.frames_concealed) / static_cast<double>(st.frames_decoded) : 0.0);
  std::printf("cpu_pct %.1f\n", 100 * cpu / wall);
  std::printf("join_cpu_ms %.0f\n", 1000 * (cpu_at_clicks - cpu_from));
  if (status) std::printf("status %s\n", status->c_str());
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

// A voice-like sound for the far end: noise shaped into syllables, three a second, so that
// noise suppression does not take it for steady noise.
chat::VoiceFrame syllables(uint64_t frame, std::minstd_rand& rng) {
  std::uniform_int_distribution<int> noise(-8000, 8000);
  chat::VoiceFrame f{};
  for (size_t i = 0; i < f.size(); ++i) {
    const double t = static_cast<double>(frame * chat::voice_frame_samples + i) / chat::voice_rate;
    const double envelope = std::max(0.0, std::sin(2 * M_PI * 1.5 * t));
    f[i] = static_cast<int16_t>(envelope * noise(rng));
  }
  return f;
}

// How loud the far end's own voice comes back to it from a near end whose speaker is heard
// by its microphone (a copy of what it played, 6 dB down and 30 ms later), in dBFS over the
// second half of the run.
std::optional<double> echo_level(const Options& o, bool processing) {
  const double seconds = o.seconds;
  auto far = chat::PeerTransport::create(p2p::EndpointOptions{.host = "127.0.0.1"});
  auto near_peer = chat::PeerTransport::create(p2p::EndpointOptions{.host = "127.0.0.1"});
  if (!far || !near_peer) return std::nullopt;
  chat::SharedTransport near(std::move(*near_peer));
  const std::string near_ticket = *near.local_ticket(), far_ticket = *(*far)->local_ticket();
  (*far)->set_call_peers({{"u_near", near_ticket}});
  near.set_call_peers({{"u_far", far_ticket}});
  Devices devices;
  chat::CallAudio::Options options = devices.options(processing);
  const bool modelled = o.room_mic.empty();
  if (!modelled) {
    options.devices.source = o.room_mic;
    options.devices.sink = o.room_speaker;
  }
  chat::CallAudio audio(near, options);
  chat::CallAudio::Wanted w;
  w.in_call = w.capture = w.play = true;
  w.self.id = "u_near";
  w.people = {"u_far"};
  audio.want(w);

  std::atomic<bool> done{false};
  std::thread room([&] {
    std::deque<std::pair<Clock::time_point, std::vector<int16_t>>> air;
    while (!done && modelled) {
      if (auto got = devices.listen()) air.emplace_back(got->second, std::move(got->first));
      while (!air.empty() && Clock::now() - air.front().first >= 30ms) {
        std::vector<int16_t>& s = air.front().second;
        for (int16_t& x : s) x = static_cast<int16_t>(x / 2);
        devices.speak(s.data(), s.size());
        air.pop_front();
      }
    }
  });

  chat::VoiceEncoder encoder;
  chat::VoiceDecoder decoder;
  std::minstd_rand rng(7);
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 2));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // What comes back over the second half, in energy a sample; frames the near end did not
  // send (it pauses when it hears nobody) are silence.
  double energy = 0;
  size_t packets = 0;
  uint64_t i = 0;
  for (auto next = start; next < end; next += 20ms, ++i) {
    std::this_thread::sleep_until(next);
    (*far)->connect(near_ticket);
    near.connect(far_ticket);
    std::vector<uint8_t> voice = encoder.encode(syllables(i, rng));
    if (!voice.empty()) (*far)->send(chat::MediaPacket{"u_far", std::move(voice), i * 20ms, i, chat::MediaKind::Microphone});
    for (const chat::MediaPacket& p : (*far)->drain()) {
      chat::VoiceFrame f;
      if (p.sender != "u_near" || !decoder.decode(p.payload, f)) continue;
      ++packets;
      if (Clock::now() < measure_from) continue;
      for (int16_t x : f) energy += static_cast<double>(x) * x;
    }
  }
  done = true;
  room.join();
  if (!packets) return std::nullopt;  // it never came up
  const double samples = std::chrono::duration<double>(end - measure_from).count() * chat::voice_rate;
  const double rms = std::sqrt(energy / samples) / 32768;
  return rms > 1e-6 ? 20 * std::log10(rms) : -120.0;
}

int run_echo(const Options& o) {
  const auto off = echo_level(o, false);
  const auto on = echo_level(o, true);
  if (!off || !on) {
    std::fprintf(stderr, "the near end sent nothing back\n");
    return 1;
  }
  std::printf("echo_level_without_canceller_db %.1f\n", *off);
  std::printf("echo_level_with_canceller_db %.1f\n", *on);
  std::printf("echo_attenuation_db %.1f\n", *off - *on);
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

namespace probe {

std::optional<Joined> join(const Options& o, const std::string& me) {
  p2p::EndpointOptions eo{.host = "127.0.0.1"};
  eo.impairment.loss = o.loss_pct / 100;
  eo.impairment.delay = std::chrono::microseconds(static_cast<int64_t>(o.delay_ms * 1000));
  eo.impairment.seed = std::hash<std::string>{}(me);
  eo.impairment.rate = static_cast<uint64_t>(o.rate_kbps * 125);
  auto peer = chat::PeerTransport::create(eo);
  if (!peer) {
    std::fprintf(stderr, "%s: %s\n", me.c_str(), peer.error().c_str());
    return std::nullopt;
  }
  Joined j{std::make_unique<chat::SharedTransport>(std::move(*peer)), {}, {}};
  std::printf("ticket %s\n", j.transport->local_ticket()->c_str());
  std::fflush(stdout);
  long long start_ns = 0;
  if (!(std::cin >> j.their_ticket >> start_ns)) return std::nullopt;
  j.start = Clock::time_point{std::chrono::nanoseconds(start_ns)};
  return j;
}

}  // namespace probe

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  std::string side;
  bool audio = false, camera = false, screen = false;
  if (args.empty() || (args[0] != "call" && args[0] != "echo")) return usage();
  const bool echo = args[0] == "echo";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
    if (a == "--audio") {
      audio = true;
    } else if (a == "--camera") {
      camera = true;
    } else if (a == "--screen") {
      camera = screen = true;
    } else if (a == "--png") {
      const char* v = value();
      if (!v) return usage();
      o.png = v;
    } else if (a == "--seconds") {
      const char* v = value();
      if (!v) return usage();
      o.seconds = std::atof(v);
    } else if (a == "--loss") {
      const char* v = value();
      if (!v) return usage();
      o.loss_pct = std::atof(v);
    } else if (a == "--delay") {
      const char* v = value();
      if (!v) return usage();
      o.delay_ms = std::atof(v);
    } else if (a == "--rate") {
      const char* v = value();
      if (!v) return usage();
      o.rate_kbps = std::atof(v);
    } else if (a == "--room" && echo) {
      const char* mic = value();
      const char* speaker = value();
      if (!mic || !speaker) return usage();
      o.room_mic = mic;
      o.room_speaker = speaker;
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
  if ((audio == camera && !echo) || o.seconds <= 0 || o.loss_pct < 0 || o.loss_pct >= 100 || o.delay_ms < 0 || o.delay_ms > 1000 || o.rate_kbps < 0) return usage();
  gst_init(&argc, &argv);
  if (echo) return run_echo(o);
  if (camera && (side == "a" || side == "b")) {
    return probe::run_video_side(o, side == "a" ? "u_ada" : "u_bo", side == "a" ? "u_bo" : "u_ada", screen);
  }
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
