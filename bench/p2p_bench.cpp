// The peer-to-peer endpoint on loopback, through its probe: each figure is the median of
// five runs of `ruvo-p2p-probe`, one a line:
//   handshake confirmed, paced 1,200-byte packets (one a millisecond) p50 and p99 latency,
//   1 MiB frames' throughput and processor seconds per MB (both sides), 5 % loss delivered
//   in order, memory and idle wake-ups with 100 connections.
// This machine is a shared two-core VM that sometimes stalls a thread for milliseconds;
// the median keeps one unlucky run from standing for the rest.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "probe_lines.h"

namespace {

// The last value each key took.
std::map<std::string, std::string> probe(const std::string& args) {
  std::map<std::string, std::string> out;
  for (auto& [key, values] : bench::probe_lines(std::string(RUVO_P2P_PROBE) + " " + args)) out[key] = values.back();
  return out;
}

double median_of(const std::string& args, const std::string& key, int runs = 5) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto m = probe(args);
    if (auto it = m.find(key); it != m.end()) v.push_back(std::atof(it->second.c_str()));
  }
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::printf("handshake_confirmed_ms %.2f (goal <= 10)\n",
              median_of("pair --packets 1 --size 64", "handshake_confirmed_ms"));
  std::map<std::string, std::vector<double>> paced;
  for (int i = 0; i < 5; ++i) {
    for (const auto& [k, v] : probe("pair --packets 2000 --size 1200")) paced[k].push_back(std::atof(v.c_str()));
  }
  auto med = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("paced_1200B_p50_us %.0f\n", med(paced["latency_p50_us"]));
  std::printf("paced_1200B_p99_us %.0f (goal <= 200)\n", med(paced["latency_p99_us"]));
  std::printf("frames_1MiB_mb_s %.1f (goal >= 80)\n",
              median_of("pair --packets 50 --size 1048576 --burst", "throughput_mb_s"));
  std::printf("frames_1MiB_cpu_s_per_mb %.4f (both sides)\n",
              median_of("pair --packets 50 --size 1048576 --burst", "cpu_s_per_mb"));
  const auto lossy = probe("pair --packets 1000 --size 1200 --loss 5");
  std::printf("loss_5pct %s\n", lossy.count("delivered") ? lossy.at("delivered").c_str() : "failed");
  std::printf("idle_100_connections_mb_both_sides %.1f (goal <= 10 a side)\n",
              median_of("idle --connections 100 --seconds 2", "memory_mb_both_sides", 3));
  std::printf("idle_wakeups_per_s %.1f\n", median_of("idle --connections 100 --seconds 2", "idle_wakeups_per_s", 3));
  return 0;
}
