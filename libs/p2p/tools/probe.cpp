// Two endpoints on 127.0.0.1 in one process, each with its own socket and thread, and figures
// about what passed between them, one a line:
//   ruvo-p2p-probe pair [--packets N] [--size B] [--loss PCT] [--burst]
//                       [--wrong-key] [--impostor] [--no-client-key]
//   ruvo-p2p-probe idle [--connections N] [--seconds S]   (N peers, one endpoint each)
//   ruvo-p2p-probe flood [--attempts N]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Offered by every client and served by every listener in all three modes.
const std::string alpn = "ruvo-p2p-probe/0";

// Defaults hold when a flag is absent; loss is kept as a fraction, so --loss 5 becomes 0.05.
struct Args {
  std::string mode;
  size_t packets = 1000;
  size_t size = 1200;
  double loss = 0;
  bool burst = false, wrong_key = false, impostor = false, no_client_key = false;
  size_t connections = 100;
  size_t attempts = 1000;
  double seconds = 3;
};

// Every valued flag reads its number with atof, so text that is not a number becomes 0 and
// --packets 2.7 truncates to 2; a negative value or a flag missing its value fails. --size is
// raised to at least 16, the bytes the number and send time occupy. Flags are accepted in any
// mode, and the mode is checked last.
bool parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view f = argv[i];
    // Advances i past the value it takes, so the loop does not read that value as a flag.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (f == "--burst") a.burst = true;
    else if (f == "--wrong-key") a.wrong_key = true;
    else if (f == "--impostor") a.impostor = true;
    else if (f == "--no-client-key") a.no_client_key = true;
    else if (f == "--packets" || f == "--size" || f == "--loss" || f == "--connections" || f == "--seconds" ||
             f == "--attempts") {
      const char* v = value();
      if (!v) return false;
      const double x = std::atof(v);
      if (x < 0) return false;
      if (f == "--packets") a.packets = static_cast<size_t>(x);
      if (f == "--size") a.size = std::max<size_t>(16, static_cast<size_t>(x));
      if (f == "--loss") a.loss = x / 100;
      if (f == "--connections") a.connections = static_cast<size_t>(x);
      if (f == "--seconds") a.seconds = x;
      if (f == "--attempts") a.attempts = static_cast<size_t>(x);
    } else {
      return false;
    }
  }
  return a.mode == "pair" || a.mode == "idle" || a.mode == "flood";
}

// A failure here ends the process with status 2, the same code as a usage error.
p2p::SecretKey key() {
  auto k = p2p::SecretKey::generate();
  if (!k) {
    std::fprintf(stderr, "no key: %s\n", k.error().c_str());
    std::exit(2);
  }
  return *k;
}

std::unique_ptr<p2p::Endpoint> endpoint(const p2p::SecretKey& k, p2p::EndpointOptions o) {
  auto e = p2p::Endpoint::create(k, std::move(o));
  if (!e) {
    std::fprintf(stderr, "no endpoint: %s\n", e.error().c_str());
    std::exit(2);
  }
  return std::move(*e);
}

// User plus system CPU time of the whole process, so both endpoints' threads and the probe's own
// work all count.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second field of statm is resident pages; times the page size and divided by 2^20 it gives
// MiB. An unreadable file leaves 0.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

uint64_t ns_since(Clock::time_point t0) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// Little-endian, matching get64; e.g. 258 becomes bytes 02 01 00 00 00 00 00 00.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Waits for the dialled connection to come up or end; the end's text, if it ended.
std::optional<std::string> await_up(p2p::Endpoint& e, p2p::ConnectionId id) {
  // Polls every 50 µs for up to 15 s; the first event for this connection decides, an end
  // returning its text and anything else meaning up, and the timeout reports "no answer".
  const auto until = Clock::now() + 15s;
  while (Clock::now() < until) {
    for (const auto& ev : e.events()) {
      if (ev.id != id) continue;
      if (ev.end) return ev.end->text;
      return std::nullopt;
    }
    std::this_thread::sleep_for(50us);
  }
  return std::string("no answer");
}

int pair(const Args& a) {
  // stranger never gets an endpoint; its public key serves as the wrong ticket id, or as the
  // admitted key the impostor claims.
  const p2p::SecretKey server_key = key(), client_key = key(), stranger = key();
  p2p::EndpointOptions so, co;
  if (a.loss > 0) {
    so.impairment = {a.loss, 0us, 0, 11};
    co.impairment = {a.loss, 0us, 0, 12};
  }
  co.show_no_key = a.no_client_key;
  if (a.impostor) co.impostor_of = stranger.public_key();
  auto server = endpoint(server_key, so);
  auto client = endpoint(client_key, co);
  // With --impostor the listener admits the stranger's key rather than the client's, so only a
  // client showing that key passes the admission list.
  server->listen(alpn, {a.impostor ? stranger.public_key() : client_key.public_key()});
  p2p::Ticket ticket = server->ticket();
  // --wrong-key keeps the server's addresses but names a key the server cannot prove it holds.
  if (a.wrong_key) ticket.id = stranger.public_key();

  const auto t0 = Clock::now();
  const auto id = client->dial(ticket, alpn);
  if (!id) {
    std::printf("refused no reachable address\ndelivered 0\n");
    return 1;
  }
  // After a refusal the probe waits 200 ms, then reports what the server delivered anyway; the
  // three refusal flags expect refusal and exit 0, while an unexpected refusal exits 1.
  if (auto refused = await_up(*client, *id)) {
    std::this_thread::sleep_for(200ms);
    std::printf("refused %s\ndelivered %zu\n", refused->c_str(), server->receive(1 << 20).size());
    return a.wrong_key || a.impostor || a.no_client_key ? 0 : 1;
  }
  std::printf("handshake_confirmed_ms %.2f\n", static_cast<double>(ns_since(t0)) / 1e6);

  // Each packet carries its number and the time it was queued.
  std::vector<uint64_t> latency_ns;
  latency_ns.reserve(a.packets);
  bool in_order = true;
  uint64_t last_arrival = 0;
  const auto start = Clock::now();
  const double cpu0 = cpu_seconds();
  std::thread receiver([&] {
    uint64_t expect = 0;
    // Gives up after 60 s plus one millisecond per packet, in line with the sender's pacing of one
    // packet a millisecond.
    const auto until = Clock::now() + 60s + std::chrono::milliseconds(a.packets);
    while (expect < a.packets && Clock::now() < until) {
      // Taken a few times a millisecond's worth, as a window's frame would: arrival times
      // come from the endpoint, so the consumer's own wake-ups stay out of the figures.
      std::this_thread::sleep_for(2ms);
      for (const p2p::Received& r : server->receive(4096)) {
        // Whole and waiting for its consumer: the transport's part of the way ends there.
        const uint64_t now =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(r.arrived - start).count());
        // A wrong size or number clears in_order for the rest of the run; expect still advances,
        // so a gap is flagged without stalling the count.
        if (r.frame.size() != a.size || get64(r.frame.data()) != expect) in_order = false;
        // Arrival and send time are both nanoseconds since start, so the difference is the time
        // from queueing to arrival.
        latency_ns.push_back(now - get64(r.frame.data() + 8));
        last_arrival = now;
        ++expect;
      }
    }
  });
  for (size_t i = 0; i < a.packets; ++i) {
    // Paced at one packet per millisecond from start unless --burst, which queues as fast as send
    // takes them.
    if (!a.burst) std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
    // The fill byte is the low byte of i; the first 16 bytes are then overwritten by the number
    // and the send time.
    auto frame = std::make_shared<std::vector<uint8_t>>(a.size, static_cast<uint8_t>(i));
    put64(frame->data(), i);
    put64(frame->data() + 8, ns_since(start));
    // A full queue is the network pushing back: wait for room rather than drop.
    while (!client->send(*id, frame)) {
      // A closed connection stops the retries for this packet; each later packet still tries once.
      if (!client->is_open(*id)) break;
      std::this_thread::sleep_for(20us);
      // The send time is refreshed on each retry, so waiting for room is not counted as latency.
      put64(frame->data() + 8, ns_since(start));
    }
  }
  receiver.join();
  const double cpu = cpu_seconds() - cpu0;

  std::printf("delivered %zu/%zu %s\n", latency_ns.size(), a.packets, in_order ? "in_order" : "out_of_order");
  if (!latency_ns.empty()) {
    std::vector<uint64_t> sorted = latency_ns;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank on the sorted list, in microseconds: for 1000 samples p99 takes index 989 (0.99
    // × 999 = 989.01, truncated).
    auto pct = [&](double p) { return static_cast<double>(sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))]) / 1e3; };
    const double mb = static_cast<double>(latency_ns.size() * a.size) / 1e6;
    std::printf("latency_p50_us %.0f\nlatency_p99_us %.0f\n", pct(0.5), pct(0.99));
    // Delivered bytes over the time from start to the last arrival.
    std::printf("throughput_mb_s %.1f\n", mb / (static_cast<double>(last_arrival) / 1e9));
    std::printf("cpu_s_per_mb %.4f\n", cpu / mb);
  }
  return latency_ns.size() == a.packets && in_order ? 0 : 1;
}

// `connections` peers, each its own endpoint, connect to one listener and go quiet: what
// the connections cost beyond the endpoints themselves, and how often anything wakes.
int idle(const Args& a) {
  const p2p::SecretKey server_key = key();
  p2p::EndpointOptions o;
  // At least 256, and always 8 above the number of peers, so all of them fit under the listener's
  // limit.
  o.max_connections = std::max<size_t>(256, a.connections + 8);
  auto server = endpoint(server_key, o);
  std::vector<p2p::SecretKey> keys;
  std::vector<std::unique_ptr<p2p::Endpoint>> clients;
  for (size_t i = 0; i < a.connections; ++i) {
    keys.push_back(key());
    clients.push_back(endpoint(keys.back(), {}));
  }
  std::vector<p2p::PublicKey> admitted;
  for (const auto& k : keys) admitted.push_back(k.public_key());
  server->listen(alpn, admitted);
  // The pause lets the endpoints settle before the baseline memory reading, so their own cost
  // stays out of the figure.
  std::this_thread::sleep_for(200ms);
  const double before = rss_mb();
  size_t up = 0, ended = 0;
  // Every client dials at once; the result is ignored, and the loop below counts outcomes from
  // events instead.
  for (auto& c : clients) (void)c->dial(server->ticket(), alpn);
  const auto until = Clock::now() + 30s;
  while (up + ended < clients.size() && Clock::now() < until) {
    for (auto& c : clients) {
      // Each event counts as one up or one ended; the loop stops when the counts cover every
      // client or after 30 s.
      for (const auto& ev : c->events()) (ev.end ? ended : up)++;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::printf("connections_up %zu/%zu\n", up, clients.size());
  // Another 500 ms before the memory reading lets the new connections settle.
  std::this_thread::sleep_for(500ms);
  std::printf("memory_mb_both_sides %.1f\n", rss_mb() - before);
  auto wakeups = [&] {
    uint64_t n = server->stats().wakeups;
    for (auto& c : clients) n += c->stats().wakeups;
    return n;
  };
  // Wakeups are summed over the listener and every client before and after the idle period, so the
  // rate covers all endpoints together.
  const uint64_t w0 = wakeups();
  std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
  std::printf("idle_wakeups_per_s %.1f (all %zu endpoints)\n", static_cast<double>(wakeups() - w0) / a.seconds,
              clients.size() + 1);
  return up == clients.size() ? 0 : 1;
}

// A stranger opens `attempts` connections within a second while an admitted peer sends one
// packet a millisecond: the listener's connections stay within its bounds and the call
// keeps flowing.
int flood(const Args& a) {
  const p2p::SecretKey server_key = key(), client_key = key(), stranger_key = key();
  auto server = endpoint(server_key, {});
  auto client = endpoint(client_key, {});
  p2p::EndpointOptions so;
  // The stranger's own limit sits above the number of attempts, so its side does not stop
  // dialling; the listener keeps its default bounds, which are what is measured.
  so.max_connections = a.attempts + 8;
  auto stranger = endpoint(stranger_key, so);
  server->listen(alpn, {client_key.public_key()});
  const auto id = client->dial(server->ticket(), alpn);
  // Text from await_up means refusal, so either no id or a refusal ends the run.
  if (!id || await_up(*client, *id)) {
    std::printf("refused the admitted peer\n");
    return 1;
  }
  const double before = rss_mb();
  std::atomic<bool> flooding{true};
  size_t most = 0;  // sampled by the sender, once a millisecond
  std::thread attacker([&] {
    const auto start = Clock::now();
    for (size_t i = 0; i < a.attempts; ++i) {
      // Spreads the attempts evenly over one second: attempt i starts at i × 10^6 / attempts µs,
      // every 1000 µs for 1000 attempts; the max avoids dividing by zero.
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / std::max<size_t>(1, a.attempts)));
      (void)stranger->dial(server->ticket(), alpn);
    }
    std::this_thread::sleep_for(500ms);
    // The flag drops 500 ms after the last attempt, so the sender keeps measuring while the
    // listener deals with the tail.
    flooding = false;
  });
  size_t sent = 0, got = 0;
  bool in_order = true;
  const auto start = Clock::now();
  while (flooding) {
    // One packet a millisecond; a failed send leaves sent unchanged, so that slot is tried again.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(sent));
    auto frame = std::make_shared<std::vector<uint8_t>>(1200, 0);
    put64(frame->data(), sent);
    if (client->send(*id, frame)) ++sent;
    // Each frame must carry the next number; got counts every frame, in order or not.
    for (const auto& r : server->receive(256)) in_order = in_order && get64(r.frame.data()) == got++;
    // Peak listener connections, read once each pass.
    most = std::max(most, server->stats().connections);
  }
  attacker.join();
  const auto until = Clock::now() + 5s;
  // After the flood, drains for up to 5 s until every sent packet has arrived.
  while (got < sent && Clock::now() < until) {
    for (const auto& r : server->receive(256, 2ms)) in_order = in_order && get64(r.frame.data()) == got++;
  }
  std::printf("attempts %zu\nlistener_connections_max %zu\n", a.attempts, most);
  std::printf("delivered %zu/%zu %s\n", got, sent, in_order ? "in_order" : "out_of_order");
  std::printf("memory_mb_all_three %.1f\n", rss_mb() - before);
  return got == sent && in_order ? 0 : 1;
}

}  // namespace

// Usage errors exit 2; otherwise the chosen mode's result becomes the exit status.
int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: ruvo-p2p-probe pair [--packets N] [--size B] [--loss PCT] [--burst] [--wrong-key] [--impostor] "
                 "[--no-client-key]\n       ruvo-p2p-probe idle [--connections N] [--seconds S]\n"
                 "       ruvo-p2p-probe flood [--attempts N]\n");
    return 2;
  }
  if (a.mode == "flood") return flood(a);
  return a.mode == "pair" ? pair(a) : idle(a);
}
