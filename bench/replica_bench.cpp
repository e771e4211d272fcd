// Two devices in two processes on 127.0.0.1 keeping a document in step through the
// replicator, each pumping every half millisecond as a window's timer would.
//
// Prints one figure a line:
// - how long a change made on one device takes to be in the other's document (p50, p99 of
//   200 changes made 5 ms apart);
// - a first join from nothing of a workspace of 100,000 messages: the time until the joiner
//   holds the same heads, and the bytes it received against the saved file's;
// - two devices of a 10,000-message workspace that wrote 10 messages each while apart,
//   meeting again: the round trips of the sync protocol until both hold everything, and
//   the bytes of its messages both ways.
// Arguments are ignored (the benchmark runner passes its own).

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "crdt/storage.h"
#include "crdt/sync.h"
#include "replica/replicator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int changes = 200;
constexpr int messages = 100000;

struct Pipe {
  int read_fd = -1, write_fd = -1;
  void say(const std::string& line) const {
    const std::string out = line + "\n";
    if (::write(write_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(2);
  }
  bool ready() const {
    pollfd p{read_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::string hear() const {
    std::string line;
    char c = 0;
    while (::read(read_fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

struct Device {
  std::unique_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<replica::Replicator> replicator;
  crdt::Document& doc;

  Device(crdt::Document& d, const Pipe& pipe) : doc(d) {
    auto key = p2p::SecretKey::generate();
    auto made = p2p::Endpoint::create(*key);
    if (!made) std::exit(2);
    endpoint = std::move(made).value();
    replicator = std::make_unique<replica::Replicator>(*endpoint);
    pipe.say(p2p::serialize_ticket(endpoint->ticket()));
    const auto other = p2p::parse_ticket(pipe.hear());
    if (!other) std::exit(2);
    replicator->set_members({*other});
  }
  void pump_for(std::chrono::microseconds span) {
    const auto until = Clock::now() + span;
    do {
      replicator->pump(doc);
      std::this_thread::sleep_for(500us);
    } while (Clock::now() < until);
  }
};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string heads_text(const crdt::Document& doc) {
  std::string out;
  for (const auto& h : doc.heads()) out += h.hex();
  return out;
}

void fill(crdt::Document& doc, int count = messages) {
  auto tx = doc.transaction();
  const crdt::ObjId list = *tx.put_object(crdt::root, "messages", crdt::ObjType::List);
  tx.commit();
  for (int i = 0; i < count; ++i) {
    auto m = doc.transaction();
    const crdt::ObjId map = *m.insert_object(list, static_cast<size_t>(i), crdt::ObjType::Map);
    (void)m.put(map, "author", std::string(i % 3 ? "u_aria" : "u_zori"));
    // Words drawn from a small vocabulary, as chat text compresses about as well as prose.
    static const char* words[] = {"the", "plan", "for", "week", "we", "agreed", "call", "overlay", "tile", "grid",
                                  "motion", "review", "ship", "friday", "notes", "draft", "looks", "good", "to", "me"};
    std::string text;
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (int w = 0; w < 12; ++w) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      text += words[x % 20];
      text += ' ';
    }
    (void)m.put(map, "text", text);
    (void)m.put(map, "at", int64_t{1782400000} + i);
  }
}

// The writer: a change every 5 ms, then the workspace the other joins.
void writer(const Pipe& pipe) {
  crdt::Document doc;
  Device me(doc, pipe);
  for (int i = 1; i <= changes; ++i) {
    {
      auto tx = doc.transaction();
      (void)tx.put(crdt::root, "stamp", now_ns());
      (void)tx.put(crdt::root, "seq", int64_t{i});
    }
    me.pump_for(5ms);
  }
  me.pump_for(300ms);

  crdt::Document big;
  fill(big);
  pipe.say(std::to_string(crdt::save(big).size()) + " " + heads_text(big));
  Device again(big, pipe);
  while (!pipe.ready()) again.pump_for(1ms);  // until the joiner says it has it all
  pipe.hear();
}

void reader(const Pipe& pipe) {
  crdt::Document doc;
  Device me(doc, pipe);
  std::vector<double> ms;
  int64_t seen = 0;
  const auto give_up = Clock::now() + 20s;
  while (seen < changes && Clock::now() < give_up) {
    me.replicator->pump(doc);
    const auto seq = doc.get(crdt::root, "seq");
    if (seq && std::get<int64_t>(seq->scalar) != seen) {
      seen = std::get<int64_t>(seq->scalar);
      ms.push_back(static_cast<double>(now_ns() - std::get<int64_t>(doc.get(crdt::root, "stamp")->scalar)) / 1e6);
    }
    std::this_thread::sleep_for(500us);
  }
  std::printf("replica.change_to_peer_p50 %.2f ms\n", percentile(ms, 0.5));
  std::printf("replica.change_to_peer_p99 %.2f ms\n", percentile(ms, 0.99));
  std::printf("replica.samples %zu of %d changes\n", ms.size(), changes);

  const std::string line = pipe.hear();
  const size_t file_bytes = std::stoul(line.substr(0, line.find(' ')));
  const std::string heads = line.substr(line.find(' ') + 1);
  crdt::Document joined;
  const auto t0 = Clock::now();
  Device joiner(joined, pipe);
  const auto stop = Clock::now() + 60s;
  while (heads_text(joined) != heads && Clock::now() < stop) joiner.pump_for(0us);
  const double join_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const uint64_t wire = joiner.endpoint->stats().bytes_in;
  pipe.say("done");
  std::printf("replica.join_%d_messages %.0f ms%s\n", messages, join_ms, heads_text(joined) == heads ? "" : " (not finished)");
  std::printf("replica.join_wire_per_file_byte %.2f x (%llu bytes for a file of %zu)\n",
              static_cast<double>(wire) / static_cast<double>(file_bytes), static_cast<unsigned long long>(wire), file_bytes);
}

void post(crdt::Document& doc, int n) {
  auto tx = doc.transaction();
  const auto list = doc.get(crdt::root, "messages");
  if (!list) std::exit(2);
  const crdt::ObjId id = list->obj;
  const crdt::ObjId map = *tx.insert_object(id, tx.length(id), crdt::ObjType::Map);
  (void)tx.put(map, "author", std::string("u_apart"));
  (void)tx.put(map, "text", "written while apart, number " + std::to_string(n));
  (void)tx.put(map, "at", int64_t{1782500000} + n);
}

// The protocol alone, both sides in this process: each round one side speaks and the other
// answers, until neither has anything to say.
void diverged() {
  crdt::Document a;
  fill(a, 10000);
  auto b = crdt::load(crdt::save(a));
  if (!b) std::exit(2);
  crdt::Document& other = *b->doc;
  for (int i = 0; i < 10; ++i) {
    post(a, i);
    post(other, 100 + i);
  }
  crdt::SyncState sa, sb;
  size_t bytes = 0;
  int rounds = 0;
  for (;;) {
    const auto from_a = crdt::generate_sync_message(a, sa);
    if (from_a) {
      const auto wire = crdt::encode_sync_message(*from_a);
      bytes += wire.size();
      if (!crdt::receive_sync_message(other, sb, *crdt::decode_sync_message(wire))) std::exit(2);
    }
    const auto from_b = crdt::generate_sync_message(other, sb);
    if (from_b) {
      const auto wire = crdt::encode_sync_message(*from_b);
      bytes += wire.size();
      if (!crdt::receive_sync_message(a, sa, *crdt::decode_sync_message(wire))) std::exit(2);
    }
    if (!from_a && !from_b) break;
    ++rounds;
    if (rounds > 50) break;
  }
  std::printf("replica.diverged_10_each_round_trips %d%s\n", rounds,
              heads_text(a) == heads_text(other) ? "" : " (not in step)");
  std::printf("replica.diverged_10_each_bytes %zu\n", bytes);
}

}  // namespace

int main() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    reader(Pipe{down[0], up[1]});
    return 0;
  }
  writer(Pipe{up[0], down[1]});
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  diverged();
  return 0;
}
