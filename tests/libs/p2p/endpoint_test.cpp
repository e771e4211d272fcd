// Two endpoints on 127.0.0.1: keys proven both ways, frames delivered whole and in order,
// refusals that deliver nothing, and a listener that stays up under hostile datagrams.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "p2p/endpoint.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
const std::string alpn = "ruvo-test/0";

SecretKey new_key() {
  auto k = SecretKey::generate();
  EXPECT_TRUE(k.ok()) << k.error();
  return *k;
}

std::unique_ptr<Endpoint> endpoint(const SecretKey& key, EndpointOptions o = {}) {
  auto e = Endpoint::create(key, std::move(o));
  EXPECT_TRUE(e.ok()) << e.error();
  return std::move(*e);
}

// Polls until `done` or a generous deadline: the network is real, so the wait is bounded,
// never timed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<const std::vector<uint8_t>> frame_of(size_t size, uint32_t seed) {
  auto f = std::make_shared<std::vector<uint8_t>>(size);
  for (size_t i = 0; i < size; ++i) (*f)[i] = static_cast<uint8_t>((i * 31 + seed * 7) & 0xff);
  return f;
}

struct Pair {
  SecretKey server_key = new_key();
  SecretKey client_key = new_key();
  std::unique_ptr<Endpoint> server;
  std::unique_ptr<Endpoint> client;
  std::vector<ConnectionEvent> server_events, client_events;

  explicit Pair(EndpointOptions server_options = {}, EndpointOptions client_options = {}) {
    server = endpoint(server_key, server_options);
    client = endpoint(client_key, client_options);
  }
  void poll() {
    for (auto& e : server->events()) server_events.push_back(e);
    for (auto& e : client->events()) client_events.push_back(e);
  }
  static const ConnectionEvent* ended(const std::vector<ConnectionEvent>& events) {
    for (const auto& e : events)
      if (e.end) return &e;
    return nullptr;
  }
  static bool up(const std::vector<ConnectionEvent>& events) {
    for (const auto& e : events)
      if (!e.end) return true;
    return false;
  }
};

// Sends `frames` and collects what the server receives until all have come or `limit` passes.
std::vector<Received> deliver(Pair& p, ConnectionId id, const std::vector<std::shared_ptr<const std::vector<uint8_t>>>& frames) {
  std::vector<Received> got;
  size_t sent = 0;
  // Empty frames are skipped on the way.
  const size_t expected = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return !f->empty(); });
  eventually([&] {
    while (sent < frames.size() && p.client->send(id, frames[sent])) ++sent;
    for (auto& r : p.server->receive(64)) got.push_back(std::move(r));
    return got.size() == expected;
  }, 30s);
  return got;
}

TEST(Endpoint, FramesArriveWholeAndInOrderFromTheProvenKey) {
  Pair p;
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> frames;
  for (uint32_t i = 0; i < 300; ++i) frames.push_back(frame_of(i % 7 == 0 ? 0 : 1 + (i * 389) % 3000, i));
  frames.push_back(frame_of(1 << 20, 1));  // larger than the stream's window at once
  frames.push_back(frame_of(2097431, 2));  // the largest frame there is
  frames.push_back(frame_of(1200, 3));
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> nonempty;
  for (auto& f : frames)
    if (!f->empty()) nonempty.push_back(f);

  const auto got = deliver(p, *id, frames);
  ASSERT_EQ(got.size(), nonempty.size());  // empty frames are skipped
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].frame, *nonempty[i]) << "frame " << i;
    EXPECT_EQ(got[i].peer, p.client_key.public_key());
    EXPECT_EQ(got[i].alpn, alpn);
  }
  p.poll();
  EXPECT_TRUE(Pair::up(p.server_events));
  EXPECT_TRUE(Pair::up(p.client_events));
  EXPECT_EQ(p.client_events.front().peer, p.server_key.public_key());
}

// A loop that does not wait in receive() is woken for each connection and frame, and a
// cleared wake-up is not called again.
TEST(Endpoint, ArrivalsWakeALoopThatIsNotWaiting) {
  Pair p;
  std::atomic<int> wakes{0};
  p.server->on_arrival([&] { ++wakes; });
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] { return wakes > 0; }));  // the connection came up
  ASSERT_TRUE(p.client->send(*id, frame_of(100, 1)));
  ASSERT_TRUE(eventually([&] { return p.server->receive(8).size() == 1; }));
  const int before = wakes;
  EXPECT_GE(before, 2);  // and the frame did too
  p.server->on_arrival(nullptr);
  ASSERT_TRUE(p.client->send(*id, frame_of(100, 2)));
  ASSERT_TRUE(eventually([&] { return p.server->receive(8).size() == 1; }));
  EXPECT_EQ(wakes, before);
}

// A call's trickle, a frame every 20 ms: the sender wakes to read each acknowledgement,
// and not once more for a loss timer that the acknowledgement left with nothing to do.
TEST(Endpoint, ATrickleOfFramesWakesTheSenderOnlyForItsAcknowledgements) {
  EndpointOptions call;
  call.ack_threshold = 1;  // as a call's transport has it
  Pair p(call, call);
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->send(*id, frame_of(100, 0)));
  ASSERT_TRUE(eventually([&] { return p.server->receive(8).size() == 1; }));
  std::this_thread::sleep_for(200ms);  // the handshake's last timers

  constexpr int frames = 50;
  const EndpointStats before = p.client->stats();
  auto next = std::chrono::steady_clock::now();
  for (int i = 1; i <= frames; ++i) {
    next += 20ms;
    std::this_thread::sleep_until(next);
    ASSERT_TRUE(p.client->send(*id, frame_of(100, static_cast<uint32_t>(i))));
    (void)p.server->receive(8);
  }
  std::this_thread::sleep_for(50ms);  // the last acknowledgement
  const EndpointStats after = p.client->stats();
  const uint64_t wakeups = after.wakeups - before.wakeups, read = after.datagrams_in - before.datagrams_in;
  EXPECT_GE(read, frames / 2u) << "the acknowledgements came back";
  // Each wake-up reads what came, a loaded machine's late acknowledgement costing one more
  // for the probe it draws; one for a timer with nothing to do after every frame is the fault.
  EXPECT_LE(wakeups, read + 8) << wakeups << " wake-ups for " << read << " datagrams read";
}

TEST(Endpoint, EveryFrameArrivesInOrderThroughLossDelayAndReordering) {
  EndpointOptions lossy;
  lossy.impairment = {0.05, 1ms, 0.05, 7};
  Pair p(lossy, lossy);
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> frames;
  for (uint32_t i = 0; i < 400; ++i) frames.push_back(frame_of(1200, i));
  frames.push_back(frame_of(300000, 9));
  const auto got = deliver(p, *id, frames);
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].frame, *frames[i]) << "frame " << i;
}

// A slow link queues what the sender sends faster than it carries: the frames still arrive,
// no faster than the link, and the sender's path shows the queue in its round trip.
TEST(Endpoint, ASlowLinkShowsInTheSendersPathFigures) {
  EndpointOptions slow;
  slow.impairment.rate = 500'000;  // bytes a second, into the server
  Pair p(slow);
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  EXPECT_FALSE(p.client->path(*id + 1000));
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> frames;
  for (uint32_t i = 0; i < 100; ++i) frames.push_back(frame_of(5000, i));
  const auto started = std::chrono::steady_clock::now();
  std::vector<Received> got;
  size_t sent = 0;
  std::chrono::microseconds most_queued{0};
  size_t most_waiting = 0;
  ASSERT_TRUE(eventually([&] {
    while (sent < frames.size() && p.client->send(*id, frames[sent])) ++sent;
    for (auto& r : p.server->receive(64)) got.push_back(std::move(r));
    if (auto f = p.client->path(*id)) {
      most_queued = std::max(most_queued, f->rtt - f->min_rtt);
      most_waiting = std::max(most_waiting, f->waiting_bytes);
    }
    return got.size() == frames.size();
  }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);  // 500 kB at 500 kB a second
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].frame, *frames[i]) << "frame " << i;
  EXPECT_GT(most_queued, 20ms);
  EXPECT_GT(most_waiting, 50'000u);
  EXPECT_FALSE(p.server->path(*id));  // the listener sends nothing of its own
}

// Each way a connection can be refused: the refusing side names it, and the listener
// receives nothing, not even what the client queued before the handshake ended.
TEST(Endpoint, RefusedConnectionsDeliverNothing) {
  const SecretKey stranger = new_key();
  struct Case {
    const char* name;
    std::function<void(EndpointOptions&)> client_options;
    bool admit_client = true;
    bool wrong_server_key = false;
    std::string client_alpn = alpn;
  };
  const Case cases[] = {
      {"the client's key is not admitted", {}, false},
      {"the ticket names another server key", {}, true, true},
      {"the client shows no key", [](EndpointOptions& o) { o.show_no_key = true; }},
      {"the client shows an admitted key it does not hold",
       [&](EndpointOptions& o) { o.impostor_of = stranger.public_key(); }},
      {"the client asks for a protocol not served", {}, true, false, "other/1"},
      {"the client asks for no protocol", [](EndpointOptions& o) { o.offer_no_alpn = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointOptions client_options;
    if (c.client_options) c.client_options(client_options);
    Pair p({}, client_options);
    std::vector<PublicKey> admitted{stranger.public_key()};
    if (c.admit_client) admitted.push_back(p.client_key.public_key());
    p.server->listen(alpn, admitted);
    Ticket ticket = p.server->ticket();
    if (c.wrong_server_key) ticket.id = stranger.public_key();
    const auto id = p.client->dial(ticket, c.client_alpn);
    ASSERT_TRUE(id);
    // Queued while the handshake runs, unless the refusal was quicker than this thread.
    (void)p.client->send(*id, frame_of(100, 1));
    ASSERT_TRUE(eventually([&] {
      p.poll();
      return Pair::ended(p.client_events) != nullptr;
    }));
    const ConnectionEvent* end = Pair::ended(p.client_events);
    EXPECT_EQ(end->end->kind, EndKind::Refused) << end->end->text;
    EXPECT_EQ(end->alpn, c.client_alpn) << "a refusal names the protocol that was asked for";
    EXPECT_FALSE(Pair::up(p.client_events));
    EXPECT_FALSE(Pair::up(p.server_events));
    EXPECT_TRUE(p.server->receive(64).empty());
    EXPECT_FALSE(p.client->is_open(*id));
    EXPECT_FALSE(p.client->send(*id, frame_of(10, 2)));
  }
}

TEST(Endpoint, ClosingAndWithdrawingAdmissionEndTheConnectionOnBothSides) {
  Pair p;
  p.server->listen(alpn, {p.client_key.public_key()});
  auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] {
    p.poll();
    return Pair::up(p.server_events) && Pair::up(p.client_events);
  }));
  p.client->close(*id);
  ASSERT_TRUE(eventually([&] {
    p.poll();
    return Pair::ended(p.server_events) && Pair::ended(p.client_events);
  }));
  EXPECT_EQ(Pair::ended(p.client_events)->end->kind, EndKind::Closed);
  EXPECT_EQ(Pair::ended(p.server_events)->end->kind, EndKind::PeerClosed);

  // A second connection, then the client leaves the admitted set: the listener closes it.
  p.server_events.clear();
  p.client_events.clear();
  id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(eventually([&] {
    p.poll();
    return Pair::up(p.server_events) && Pair::up(p.client_events);
  }));
  p.server->listen(alpn, {});
  ASSERT_TRUE(eventually([&] {
    p.poll();
    return Pair::ended(p.client_events) != nullptr;
  }));
  EXPECT_FALSE(p.client->is_open(*id));
  EXPECT_FALSE(p.client->send(*id, frame_of(10, 1)));
}

// A peer that connects again replaces its connection: the listener keeps one per key.
// A protocol open to anyone takes a key it was never given, and proves it; the endpoint's
// other protocols still admit only their keys, and closing it again ends what came in.
TEST(Endpoint, AProtocolOpenToAnyoneTakesAnyProvenKeyThereOnly) {
  const std::string first_contact = "ruvo-test-hello/0";
  Pair p;
  p.server->listen_to_anyone(first_contact);
  p.server->listen(alpn, {});
  const auto hello = p.client->dial(p.server->ticket(), first_contact);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(p.client->send(*hello, frame_of(50, 3)));
  std::vector<Received> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : p.server->receive(8)) got.push_back(std::move(r));
    return !got.empty();
  }));
  EXPECT_EQ(got[0].peer, p.client_key.public_key());
  EXPECT_EQ(got[0].alpn, first_contact);

  const auto closed = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(eventually([&] {
    p.poll();
    for (const auto& e : p.client_events) {
      if (e.id == *closed && e.end) return e.end->kind == EndKind::Refused;
    }
    return false;
  }));

  p.server->listen(first_contact, {});
  ASSERT_TRUE(eventually([&] { return !p.client->is_open(*hello); }));
}

TEST(Endpoint, AReconnectingPeerReplacesItsConnection) {
  Pair p;
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto first = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return p.client->is_open(*first) && p.server->stats().connections == 1; }));
  const auto second = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return !p.client->is_open(*first); }));
  const auto got = deliver(p, *second, {frame_of(10, 1)});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(p.client->is_open(*second));
}

TEST(Endpoint, AFrameLongerThanTheListenerTakesEndsTheStream) {
  EndpointOptions small;
  small.max_frame = 1000;
  Pair p(small);
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  p.client->send(*id, frame_of(1000, 1));
  p.client->send(*id, frame_of(1001, 2));
  ASSERT_TRUE(eventually([&] {
    p.poll();
    return Pair::ended(p.server_events) && Pair::ended(p.client_events);
  }));
  EXPECT_EQ(Pair::ended(p.server_events)->end->kind, EndKind::StreamError);
  EXPECT_EQ(Pair::ended(p.client_events)->end->kind, EndKind::StreamError);
  const auto got = p.server->receive(64);
  ASSERT_EQ(got.size(), 1u);  // the frame before the fault
  EXPECT_EQ(got[0].frame.size(), 1000u);
}

// A listener that never takes what arrives: the sender's queue fills and refuses, and
// neither side holds more than its bounds, until the frames are taken after all.
TEST(Endpoint, APeerThatNeverReadsIsHeldToTheBounds) {
  EndpointOptions sender;
  sender.send_frames = 1000;
  sender.send_bytes = 6 << 20;
  EndpointOptions listener;
  listener.inbox_frames = 8;
  Pair p(listener, sender);
  p.server->listen(alpn, {p.client_key.public_key()});
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  size_t accepted = 0;
  const auto frame = frame_of(64 * 1024, 1);
  ASSERT_TRUE(eventually([&] {
    while (p.client->send(*id, frame)) ++accepted;
    return accepted > 0 && p.client->is_open(*id);
  }));
  std::this_thread::sleep_for(300ms);
  while (p.client->send(*id, frame)) ++accepted;
  // What the sender queues, plus what the listener's stream window (4 MiB) let through and
  // the listener acknowledged; everything accepted still arrives.
  EXPECT_LE(accepted * (frame->size() + 4), sender.send_bytes + (4u << 20) + frame->size() + 4);
  EXPECT_GT(accepted, 8u);
  std::vector<Received> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : p.server->receive(64)) got.push_back(std::move(r));
    return got.size() == accepted;
  }));
  for (const Received& r : got) EXPECT_EQ(r.frame, *frame);
}

// Raw datagrams from a plain socket: garbage, empty, a short first packet and an unknown
// version.
TEST(Endpoint, HostileDatagramsCostNothingAndAConnectionKeepsFlowing) {
  EndpointOptions o;
  o.max_handshakes = 8;
  Pair p(o);
  p.server->listen(alpn, {p.client_key.public_key()});
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::get<IpAddr>(p.server->ticket().addrs[0]).port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send_raw = [&](const std::vector<uint8_t>& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto reply_size = [&] {
    uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? 0 : static_cast<size_t>(n);
  };
  // A long header of an unknown version, full size: answered with a short version list.
  std::vector<uint8_t> unknown(1200, 0);
  unknown[0] = 0xc0;
  unknown[1] = 0x1a, unknown[2] = 0x2a, unknown[3] = 0x3a, unknown[4] = 0x4a;
  unknown[5] = 8;
  unknown[14] = 8;
  send_raw(unknown);
  const size_t vn = reply_size();
  EXPECT_GT(vn, 0u);
  EXPECT_LT(vn, 3 * unknown.size());
  // The same under 1,200 bytes, garbage, and a version-1 Initial too short: no answer at all.
  send_raw(std::vector<uint8_t>(unknown.begin(), unknown.begin() + 100));
  EXPECT_EQ(reply_size(), 0u);
  std::vector<uint8_t> initial(600, 0x55);
  initial[0] = 0xc0, initial[1] = 0, initial[2] = 0, initial[3] = 0, initial[4] = 1, initial[5] = 8;
  send_raw(initial);
  send_raw({1, 2, 3});
  send_raw({});  // an empty datagram once stopped the listener's thread
  EXPECT_EQ(reply_size(), 0u);
  // A burst of refused attempts, then the admitted client still gets through.
  const SecretKey intruder_key = new_key();
  auto intruder = endpoint(intruder_key);
  for (int i = 0; i < 100; ++i) (void)intruder->dial(p.server->ticket(), alpn);
  EXPECT_LE(p.server->stats().connections, 256u);
  const auto id = p.client->dial(p.server->ticket(), alpn);
  ASSERT_TRUE(id);
  const auto got = deliver(p, *id, {frame_of(5000, 1), frame_of(7, 2)});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_GT(p.server->stats().datagrams_dropped, 0u);
  ::close(fd);
}

}  // namespace
}  // namespace p2p
