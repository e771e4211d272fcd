// A call on loopback, through `ruvo-call-probe`: two processes, each with the real media
// threads, codecs and pipelines and injected devices. Each figure is the median over three
// runs of the worse of the two sides.
//   Voice, clicking at each other: mouth-to-ear p50 and p99, joining to first audio, and
//   processor share per process on a clean path; every click heard, p99 and concealment
//   under 5 % loss; how far the echo canceller takes down the far end's voice coming back,
//   in a modelled room and through a real sound server.
//   Cameras at 640 × 480, then screens at 1280 × 960, numbered pictures read off on the
//   other side: pictures decoded, first picture, encode and decode p95, glass to glass,
//   processor share per process; and cameras over a slow link.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "probe_lines.h"

namespace {

// Every value each key took in one run of the probe, one per side.
// `wrapper` runs the probe inside something, such as a sound server of its own.
std::map<std::string, std::vector<std::string>> probe(const std::string& args, const std::string& wrapper = "") {
  return bench::probe_lines(wrapper + RUVO_CALL_PROBE + " " + args);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Runs {
  std::map<std::string, std::vector<double>> worst;  // per key, the worse side of each run
  struct Count {
    int missed = 0, of = 0;
  };
  std::map<std::string, Count> counts;  // per key of the form "K/N", over every side and run
};

Runs run(const std::string& args, int runs = 3, const std::string& wrapper = "") {
  Runs r;
  for (int i = 0; i < runs; ++i) {
    for (const auto& [key, values] : probe(args, wrapper)) {
      if (!values.empty() && values[0].find('/') != std::string::npos) {
        for (const std::string& v : values) {
          const int got = std::atoi(v.c_str()), of = std::atoi(v.substr(v.find('/') + 1).c_str());
          r.counts[key].missed += of - got;
          r.counts[key].of += of;
        }
        continue;
      }
      double worst = -1e9;
      for (const std::string& v : values) worst = std::max(worst, std::atof(v.c_str()));
      r.worst[key].push_back(worst);
    }
  }
  return r;
}

}  // namespace

int main() {
  Runs clean = run("call --audio --seconds 10");
  std::printf("mouth_to_ear_p50_ms %.1f (goal <= 80)\n", median(clean.worst["mouth_to_ear_p50_ms"]));
  std::printf("mouth_to_ear_p99_ms %.1f (goal <= 120)\n", median(clean.worst["mouth_to_ear_p99_ms"]));
  std::printf("join_to_first_audio_ms %.1f (goal <= 300)\n", median(clean.worst["join_to_first_audio_ms"]));
  std::printf("cpu_pct_per_process %.1f (goal <= 5)\n", median(clean.worst["cpu_pct"]));
  std::printf("clicks_missed %d of %d\n", clean.counts["clicks_heard"].missed, clean.counts["clicks_heard"].of);

  Runs lossy = run("call --audio --seconds 10 --loss 5");
  std::printf("loss5_clicks_missed %d of %d (goal 0)\n", lossy.counts["clicks_heard"].missed, lossy.counts["clicks_heard"].of);
  std::printf("loss5_mouth_to_ear_p99_ms %.1f (goal <= 200)\n", median(lossy.worst["mouth_to_ear_p99_ms"]));
  std::printf("loss5_concealed_pct %.2f (goal <= 2)\n", median(lossy.worst["concealed_pct"]));

  Runs echo = run("echo --seconds 8");
  std::printf("echo_attenuation_db %.1f (goal >= 20)\n", median(echo.worst["echo_attenuation_db"]));
  // The same with the devices a call opens, chosen automatically, on a real sound server:
  // PipeWire with no sound card, whose null sink is then the speaker and its monitor the
  // microphone, so that what is played is heard through the server's own buffers and
  // clocks. Each run is a new server, so the worst of them counts too.
  Runs room = run("echo --seconds 8 --room autoaudiosrc autoaudiosink", 5, RUVO_SOUND_SERVER " ");
  const std::vector<double>& rooms = room.worst["echo_attenuation_db"];
  std::printf("sound_server_echo_attenuation_db median %.1f, worst %.1f of %zu runs (goal >= 20)\n", median(rooms),
              rooms.empty() ? -1.0 : *std::min_element(rooms.begin(), rooms.end()), rooms.size());

  for (const char* kind : {"camera", "screen"}) {
    const bool camera = std::string(kind) == "camera";
    Runs v = run(std::string("call --") + kind + " --seconds 10");
    const Runs::Count& n = v.counts["frames_decoded"];
    std::printf("%s_frames_decoded_pct %.1f%s\n", kind, n.of ? 100.0 * (n.of - n.missed) / n.of : 0.0,
                camera ? " (goal >= 95)" : "");
    std::printf("%s_first_picture_ms %.1f%s\n", kind, median(v.worst["first_picture_ms"]), camera ? " (goal <= 500)" : "");
    std::printf("%s_encode_p95_ms %.2f (goal <= %s)\n", kind, median(v.worst["encode_p95_ms"]), camera ? "8" : "35");
    std::printf("%s_decode_p95_ms %.2f%s\n", kind, median(v.worst["decode_p95_ms"]), camera ? " (goal <= 3)" : "");
    std::printf("%s_glass_to_glass_p50_ms %.1f%s\n", kind, median(v.worst["glass_to_glass_p50_ms"]),
                camera ? " (goal <= 150)" : "");
    std::printf("%s_cpu_pct_per_process %.1f%s\n", kind, median(v.worst["cpu_pct"]), camera ? " (goal <= 30)" : "");
  }

  // Cameras over a link of 300 kbit/s each way, half what a camera sends at its best: the
  // pictures' rate comes down to what the link carries, and they stay near live.
  Runs slow = run("call --camera --seconds 20 --rate 300");
  const Runs::Count& n = slow.counts["frames_decoded"];
  std::printf("slow_link_frames_decoded_pct %.1f\n", n.of ? 100.0 * (n.of - n.missed) / n.of : 0.0);
  std::printf("slow_link_glass_to_glass_p50_ms %.1f\n", median(slow.worst["glass_to_glass_p50_ms"]));
  std::printf("slow_link_glass_to_glass_p99_ms %.1f\n", median(slow.worst["glass_to_glass_p99_ms"]));
  return 0;
}
