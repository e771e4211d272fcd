#include "p2p/endpoint.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "connection.h"

namespace p2p {

using detail::Connection;
using detail::SocketAddr;

namespace {

constexpr size_t max_events = 4096;
constexpr size_t reads_per_pass = 64;
constexpr size_t max_delayed = 4096;

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

std::optional<SocketAddr> socket_addr(const IpAddr& ip) {
  SocketAddr out;
  if (ip.host.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(ip.port);
    if (inet_pton(AF_INET, ip.host.c_str(), &in->sin_addr) != 1) return std::nullopt;
    out.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(ip.port);
    if (inet_pton(AF_INET6, ip.host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace

struct Endpoint::Impl final : detail::ConnectionHost {
  struct Datagram {
    SocketAddr from;
    std::vector<uint8_t> bytes;
  };

  Impl(const SecretKey& secret, EndpointOptions o) : key(secret), options(std::move(o)), rng(options.impairment.seed) {}

  // Set up before the loop starts, read-only after.
  SecretKey key;
  EndpointOptions options;
  Ticket ticket;
  SocketAddr local;
  std::shared_ptr<detail::TlsCredential> server_credential;
  std::shared_ptr<detail::TlsCredential> client_credential;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::ip::udp::socket socket{io};
  asio::steady_timer timer{io};
  uint64_t timer_at = UINT64_MAX;
  std::thread thread;

  // The loop's own.
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> conns;
  std::unordered_map<std::string, Connection*> cids;
  // Who may connect for each protocol served: the keys given, or anyone who proves a key.
  struct Admission {
    bool anyone = false;
    std::set<PublicKey> keys;
    bool admits(const PublicKey& peer) const { return anyone || keys.contains(peer); }
  };
  std::map<std::string, Admission, std::less<>> protocols;
  std::mt19937_64 rng;
  std::multimap<uint64_t, Datagram> delayed;
  uint64_t link_free_at = 0;  // when the impaired link has carried what it holds
  std::set<Connection*> touched;
  size_t pump_turn = 0;

  // Shared with the callers' threads.
  struct Link {
    std::shared_ptr<FrameBudget> budget;  // outgoing only
    std::optional<PathFigures> path;      // outgoing only, once measured
  };
  mutable std::mutex mu;
  std::condition_variable arrived;
  std::unordered_map<ConnectionId, Link> links;  // connections not yet ended
  std::deque<Received> inbox;
  size_t inbox_bytes = 0;
  std::deque<ConnectionEvent> event_queue;
  // Told when something arrives; its own lock, so clearing it waits out a call in progress.
  std::mutex wake_mu;
  std::function<void()> wake;
  std::atomic<ConnectionId> next_id{1};
  std::atomic<uint64_t> datagrams_in{0}, datagrams_out{0}, datagrams_dropped{0}, bytes_in{0}, bytes_out{0}, wakeups{0};
  std::atomic<size_t> n_conns{0}, n_handshakes{0};

  ~Impl() override = default;

  base::Result<void> bind() {
    asio::error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) return base::err("the endpoint's address does not parse: " + options.host);
    const asio::ip::udp::endpoint at(address, options.port);
    socket.open(at.protocol(), ec);
    if (!ec) socket.bind(at, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return base::err("the endpoint does not bind: " + ec.message());
    // Room for a burst of a large frame; the system may grant less, which QUIC repairs as loss.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(2 << 20), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(2 << 20), ignored);
    const auto bound = socket.local_endpoint(ec);
    if (ec) return base::err("the endpoint has no address: " + ec.message());
    std::memcpy(&local.addr, bound.data(), bound.size());
    local.len = static_cast<socklen_t>(bound.size());
    ticket.id = key.public_key();
    ticket.addrs = {IpAddr{bound.address().to_string(), bound.port()}};
    return {};
  }

  void start() {
    wait_readable();
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "ruvo-endpoint");
      io.run();
    });
  }

  void stop() {
    asio::post(io, [this] {
      const uint64_t now = detail::monotonic_now();
      for (auto& [id, c] : conns) c->close({EndKind::Closed, "the endpoint closed"}, now);
      asio::error_code ec;
      socket.close(ec);
      timer.cancel();
      work.reset();
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }

  // ---- the loop

  void wait_readable() {
    socket.async_wait(asio::ip::udp::socket::wait_read, [this](const asio::error_code& ec) {
      if (ec) return;
      on_readable();
      wait_readable();
    });
  }

  void on_readable() {
    ++wakeups;
    std::array<uint8_t, 65536> buf;
    const uint64_t now = detail::monotonic_now();
    for (size_t i = 0; i < reads_per_pass; ++i) {
      SocketAddr from;
      from.len = sizeof from.addr;
      const ssize_t n = ::recvfrom(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from.addr), &from.len);
      if (n < 0) break;
      ++datagrams_in;
      bytes_in += static_cast<uint64_t>(n);
      impair(from, {buf.data(), static_cast<size_t>(n)}, now);
    }
    service(now);
  }

  // The seeded faults of a poor network, applied before anything reads the datagram.
  void impair(const SocketAddr& from, std::span<const uint8_t> bytes, uint64_t now) {
    const Impairment& imp = options.impairment;
    std::uniform_real_distribution<double> unit(0, 1);
    if (imp.loss > 0 && unit(rng) < imp.loss) return;
    uint64_t delay = static_cast<uint64_t>(imp.delay.count()) * 1000;
    if (imp.reorder > 0 && unit(rng) < imp.reorder) delay += std::max<uint64_t>(delay, NGTCP2_MILLISECONDS);
    if (imp.rate > 0) {
      const uint64_t start = std::max(now, link_free_at);
      if (start - now > static_cast<uint64_t>(imp.queue.count()) * NGTCP2_MILLISECONDS) return;  // the queue is full
      link_free_at = start + bytes.size() * NGTCP2_SECONDS / imp.rate;
      delay += link_free_at - now;
    }
    if (delay == 0) {
      handle(from, bytes, now);
      return;
    }
    if (delayed.size() >= max_delayed) return;  // a held-back flood is loss too
    delayed.emplace(now + delay, Datagram{from, {bytes.begin(), bytes.end()}});
  }

  void handle(const SocketAddr& from, std::span<const uint8_t> data, uint64_t now) {
    // The QUIC stack asserts on an empty buffer, and UDP allows an empty datagram.
    if (data.empty()) {
      ++datagrams_dropped;
      return;
    }
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), detail::local_cid_len);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // Only for a full-sized first packet, so the answer is never larger than the question.
      if (data.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(from, vc);
      return;
    }
    if (rv != 0) {
      ++datagrams_dropped;
      return;
    }
    if (auto it = cids.find(cid_key(vc.dcid, vc.dcidlen)); it != cids.end()) {
      Connection* c = it->second;  // reading may add or retire ids
      c->read(from, data, now);
      touched.insert(c);
      return;
    }
    accept(from, data, now);
  }

  void accept(const SocketAddr& from, std::span<const uint8_t> data, uint64_t now) {
    // A new connection starts with a client's Initial, padded to full size; and only while
    // there is room, so that a flood of attempts costs bounded memory.
    const bool long_header = !data.empty() && (data[0] & 0x80);
    if (!long_header || data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !admits_anyone() ||
        conns.size() >= options.max_connections || !room_for_handshake(from, now)) {
      ++datagrams_dropped;
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) {
      ++datagrams_dropped;
      return;
    }
    detail::ConnectionConfig config;
    config.id = next_id++;
    config.credential = server_credential;
    config.local = local;
    config.remote = from;
    for (const auto& [alpn, admission] : protocols) config.alpns.push_back(alpn);
    config.options = &options;
    auto c = Connection::accept(*this, std::move(config), hd, now);
    if (!c) {
      ++datagrams_dropped;
      return;
    }
    Connection* raw = c->get();
    conns.emplace(raw->id(), std::move(*c));
    raw->read(from, data, now);
    touched.insert(raw);
  }

  void send_version_negotiation(const SocketAddr& to, const ngtcp2_version_cid& vc) {
    std::array<uint8_t, 256> buf;
    uint8_t unused;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_datagram(to, {buf.data(), static_cast<size_t>(n)});
  }

  // Handshakes others started with us; our own dials do not take their room.
  size_t handshakes() const {
    size_t n = 0;
    for (const auto& [id, c] : conns) n += c->incoming() && c->state() == Connection::State::Handshaking;
    return n;
  }

  bool admits_anyone() const {
    return std::any_of(protocols.begin(), protocols.end(),
                       [](const auto& p) { return p.second.anyone || !p.second.keys.empty(); });
  }

  // A few handshakes per address, and a stalled one makes way: an honest handshake takes
  // milliseconds, so whoever holds a slot longest is the likeliest to be stalling on purpose.
  bool room_for_handshake(const SocketAddr& from, uint64_t now) {
    constexpr size_t per_address = 4;
    constexpr uint64_t stalled = 250 * NGTCP2_MILLISECONDS;
    size_t from_there = 0;
    Connection* oldest = nullptr;
    for (const auto& [id, c] : conns) {
      if (!c->incoming() || c->state() != Connection::State::Handshaking) continue;
      from_there += detail::same_address(c->remote(), from);
      if (!oldest || c->created() < oldest->created()) oldest = c.get();
    }
    if (from_there >= per_address) return false;
    if (handshakes() < options.max_handshakes) return true;
    if (!oldest || now - oldest->created() < stalled) return false;
    oldest->drop({EndKind::TimedOut, "the handshake stalled while others waited"});
    reap();
    return true;
  }

  // After reads, timers or offers: write for every connection touched, drop the dead, and
  // set the timer to the next thing due.
  void service(uint64_t now) {
    write_touched(now);
    // A deadline that passed while writing (the pacing gap after a small packet is a few
    // microseconds) is met here: through the timer it would cost a wake-up and three
    // system calls for every packet sent.
    const uint64_t after = detail::monotonic_now();
    if (expire(after)) write_touched(after);
    reap();
    arm();
  }

  void write_touched(uint64_t now) {
    for (Connection* c : std::exchange(touched, {})) {
      if (c->write(now)) more(c->id());
      if (auto figures = c->path_figures(now)) {
        std::lock_guard lock(mu);
        if (auto it = links.find(c->id()); it != links.end()) it->second.path = figures;
      }
    }
  }

  // Whether any connection had something due.
  bool expire(uint64_t now) {
    bool any = false;
    for (auto& [id, c] : conns) {
      if (c->expiry() <= now) {
        c->on_expiry(now);
        touched.insert(c.get());
        any = true;
      }
    }
    return any;
  }

  // The send quantum ran out: let reads in before the next batch.
  void more(ConnectionId id) {
    asio::post(io, [this, id] {
      if (auto it = conns.find(id); it != conns.end()) {
        touched.insert(it->second.get());
        service(detail::monotonic_now());
      }
    });
  }

  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second->state() != Connection::State::Dead) {
        ++it;
        continue;
      }
      Connection* dead = it->second.get();
      std::erase_if(cids, [&](const auto& entry) { return entry.second == dead; });
      touched.erase(dead);
      it = conns.erase(it);
    }
    n_conns = conns.size();
    n_handshakes = handshakes();
  }

  void arm() {
    uint64_t next = delayed.empty() ? UINT64_MAX : delayed.begin()->first;
    for (const auto& [id, c] : conns) next = std::min(next, c->expiry());
    // Setting the timer is a system call, and a steady stream of packets moves the next
    // deadline a little later with nearly every one: a deadline a little later waits for the
    // timer already set, which finds nothing due and sets itself again. One much later is set
    // at once: when the last packet in flight is acknowledged only the idle timers are left,
    // and a call's trickle of packets would otherwise wake the loop for nothing after each.
    constexpr uint64_t much_later = 50 * NGTCP2_MILLISECONDS;
    if (next == UINT64_MAX || (next >= timer_at && next - timer_at < much_later)) return;
    timer_at = next;
    timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(next)));
    timer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      timer_at = UINT64_MAX;
      on_timer();
    });
  }

  void on_timer() {
    ++wakeups;
    const uint64_t now = detail::monotonic_now();
    while (!delayed.empty() && delayed.begin()->first <= now) {
      auto node = delayed.extract(delayed.begin());
      handle(node.mapped().from, node.mapped().bytes, now);
    }
    expire(now);
    service(now);
  }

  Connection* find(ConnectionId id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
  }

  void push_event(ConnectionEvent e) {
    {
      std::lock_guard lock(mu);
      if (event_queue.size() >= max_events) event_queue.pop_front();
      event_queue.push_back(std::move(e));
    }
    signal_arrival();
  }

  void signal_arrival() {
    std::lock_guard lock(wake_mu);
    if (wake) wake();
  }

  // ---- ConnectionHost

  void send_datagram(const SocketAddr& to, std::span<const uint8_t> bytes) override {
    // Loopback never pushes back; a full send buffer elsewhere is loss, which QUIC repairs.
    const ssize_t n = ::sendto(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    if (n < 0) return;
    ++datagrams_out;
    bytes_out += bytes.size();
  }
  void add_cid(const ngtcp2_cid& cid, Connection* c) override { cids[cid_key(cid.data, cid.datalen)] = c; }
  void remove_cid(const ngtcp2_cid& cid) override { cids.erase(cid_key(cid.data, cid.datalen)); }
  bool admits(std::string_view alpn, const PublicKey& peer) const override {
    const auto it = protocols.find(alpn);
    return it != protocols.end() && it->second.admits(peer);
  }
  bool serves(std::string_view alpn) const override { return protocols.find(alpn) != protocols.end(); }
  bool inbox_has_room() const override {
    std::lock_guard lock(mu);
    return inbox.size() < options.inbox_frames && inbox_bytes <= options.inbox_bytes;
  }
  void deliver(Connection& c, std::vector<uint8_t> frame) override {
    {
      std::lock_guard lock(mu);
      inbox_bytes += frame.size();
      inbox.push_back(Received{c.id(), c.peer(), c.alpn(), std::move(frame), std::chrono::steady_clock::now()});
    }
    arrived.notify_one();
    signal_arrival();
  }
  void up(Connection& c) override {
    {
      std::lock_guard lock(mu);
      links.try_emplace(c.id());
    }
    push_event({c.id(), c.peer(), c.incoming(), std::nullopt, c.alpn()});
    if (!c.incoming()) return;
    // One incoming connection per key and protocol: a peer that reconnects replaces its old
    // connection rather than adding to what it may make us hold. (Posted: this runs inside
    // the QUIC stack's callback of the new connection.)
    asio::post(io, [this, id = c.id(), peer = c.peer(), alpn = c.alpn()] {
      const uint64_t now = detail::monotonic_now();
      for (auto& [other, conn] : conns) {
        // Only older ones: this task may run late, after a newer connection of the same peer
        // has already come up, and must not close that one.
        if (other < id && conn->incoming() && conn->state() == Connection::State::Up && conn->peer() == peer &&
            conn->alpn() == alpn) {
          conn->close({EndKind::PeerClosed, "the peer connected again"}, now);
          touched.insert(conn.get());
        }
      }
      service(now);
    });
  }
  void ended(Connection& c, const EndReason& why) override {
    {
      std::lock_guard lock(mu);
      links.erase(c.id());
    }
    push_event({c.id(), c.peer(), c.incoming(), why, c.alpn()});
  }
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() { impl_->stop(); }

base::Result<std::unique_ptr<Endpoint>> Endpoint::create(const SecretKey& key, EndpointOptions options) {
  auto impl = std::make_unique<Impl>(key, std::move(options));
  auto server = detail::TlsCredential::create(&key);
  if (!server) return base::err(server.error());
  impl->server_credential = *server;
  const EndpointOptions& o = impl->options;
  auto client = o.show_no_key ? detail::TlsCredential::create(nullptr)
                              : detail::TlsCredential::create(&key, o.impostor_of ? &*o.impostor_of : nullptr);
  if (!client) return base::err(client.error());
  impl->client_credential = *client;
  if (auto r = impl->bind(); !r) return base::err(r.error());
  impl->start();
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

const Ticket& Endpoint::ticket() const { return impl_->ticket; }

namespace {

void admit(Endpoint::Impl* d, const std::string& alpn, Endpoint::Impl::Admission admission) {
  asio::post(d->io, [d, alpn, admission = std::move(admission)]() mutable {
    const uint64_t now = detail::monotonic_now();
    for (auto& [id, c] : d->conns) {
      if (c->incoming() && c->state() == Connection::State::Up && c->alpn() == alpn && !admission.admits(c->peer())) {
        c->close({EndKind::Refused, "the peer is no longer admitted"}, now);
      }
    }
    d->protocols[alpn] = std::move(admission);
    d->service(now);
  });
}

}  // namespace

void Endpoint::listen(const std::string& alpn, std::vector<PublicKey> admitted) {
  admit(impl_.get(), alpn, {false, std::set<PublicKey>(admitted.begin(), admitted.end())});
}

void Endpoint::listen_to_anyone(const std::string& alpn) { admit(impl_.get(), alpn, {true, {}}); }

std::optional<ConnectionId> Endpoint::dial(const Ticket& to, const std::string& alpn) {
  Impl* d = impl_.get();
  std::optional<SocketAddr> remote;
  for (const TransportAddr& a : to.addrs) {
    const auto* ip = std::get_if<IpAddr>(&a);
    if (!ip) continue;
    remote = socket_addr(*ip);
    if (remote && remote->addr.ss_family == d->local.addr.ss_family) break;
    remote.reset();
  }
  if (!remote) return std::nullopt;
  const ConnectionId id = d->next_id++;
  auto budget = std::make_shared<FrameBudget>(d->options.send_frames, d->options.send_bytes);
  {
    std::lock_guard lock(d->mu);
    d->links[id] = Impl::Link{budget};
  }
  asio::post(d->io, [d, id, remote = *remote, expected = to.id, alpn, budget] {
    const uint64_t now = detail::monotonic_now();
    auto refuse = [&](std::string why) {
      {
        std::lock_guard lock(d->mu);
        d->links.erase(id);
      }
      d->push_event({id, expected, false, EndReason{EndKind::Failed, std::move(why)}, alpn});
    };
    if (d->conns.size() >= d->options.max_connections) {
      refuse("too many connections");
      return;
    }
    detail::ConnectionConfig config;
    config.id = id;
    config.credential = d->client_credential;
    config.local = d->local;
    config.remote = remote;
    config.alpn = alpn;
    config.expected = expected;
    config.options = &d->options;
    config.budget = budget;
    auto c = Connection::dial(*d, std::move(config), now);
    if (!c) {
      refuse(c.error());
      return;
    }
    Connection* raw = c->get();
    d->conns.emplace(id, std::move(*c));
    d->touched.insert(raw);
    d->service(now);
  });
  return id;
}

bool Endpoint::send(ConnectionId id, std::shared_ptr<const std::vector<uint8_t>> frame) {
  Impl* d = impl_.get();
  if (!frame) return false;
  std::shared_ptr<FrameBudget> budget;
  {
    std::lock_guard lock(d->mu);
    auto it = d->links.find(id);
    if (it == d->links.end() || !it->second.budget) return false;
    budget = it->second.budget;
  }
  const size_t size = FrameWriter::wire_size(frame->size());
  if (!budget->try_reserve(size)) return false;
  asio::post(d->io, [d, id, frame = std::move(frame), budget, size] {
    Connection* c = d->find(id);
    if (!c || c->ended()) {
      budget->release(size);
      return;
    }
    c->push(frame);
    d->touched.insert(c);
    d->service(detail::monotonic_now());
  });
  return true;
}

void Endpoint::close(ConnectionId id) {
  Impl* d = impl_.get();
  asio::post(d->io, [d, id] {
    const uint64_t now = detail::monotonic_now();
    if (Connection* c = d->find(id)) c->close({EndKind::Closed, "closed here"}, now);
    d->service(now);
  });
}

bool Endpoint::is_open(ConnectionId id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->links.contains(id);
}

std::optional<PathFigures> Endpoint::path(ConnectionId id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->links.find(id);
  if (it == impl_->links.end() || !it->second.budget || !it->second.path) return std::nullopt;
  PathFigures figures = *it->second.path;
  figures.waiting_bytes = it->second.budget->bytes();
  return figures;
}

std::vector<Received> Endpoint::receive(size_t max) { return receive(max, std::chrono::microseconds(0)); }

std::vector<Received> Endpoint::receive(size_t max, std::chrono::microseconds wait) {
  Impl* d = impl_.get();
  std::vector<Received> out;
  std::map<ConnectionId, size_t> credit;
  {
    std::unique_lock lock(d->mu);
    if (wait.count() > 0) d->arrived.wait_for(lock, wait, [d] { return !d->inbox.empty(); });
    while (!d->inbox.empty() && out.size() < max) {
      Received& r = d->inbox.front();
      d->inbox_bytes -= r.frame.size();
      credit[r.from] += FrameWriter::wire_size(r.frame.size());
      out.push_back(std::move(r));
      d->inbox.pop_front();
    }
  }
  if (!credit.empty()) {
    asio::post(d->io, [d, credit = std::move(credit)] {
      const uint64_t now = detail::monotonic_now();
      for (const auto& [id, bytes] : credit) {
        if (Connection* c = d->find(id)) c->give_credit(bytes);
      }
      // Room in the inbox: frames waiting in the streams move up, each stream in turn first,
      // so that one busy sender cannot keep the others waiting.
      std::vector<Connection*> incoming;
      for (auto& [id, c] : d->conns) {
        if (c->incoming()) incoming.push_back(c.get());
      }
      std::sort(incoming.begin(), incoming.end(), [](Connection* a, Connection* b) { return a->id() < b->id(); });
      if (!incoming.empty()) {
        const size_t first = d->pump_turn++ % incoming.size();
        for (size_t i = 0; i < incoming.size(); ++i) {
          Connection* c = incoming[(first + i) % incoming.size()];
          c->pump(now);
          d->touched.insert(c);
        }
      }
      d->service(now);
    });
  }
  return out;
}

void Endpoint::inject(std::span<const uint8_t> datagram) {
  Impl* d = impl_.get();
  auto from = socket_addr(IpAddr{"127.0.0.1", 9});
  std::promise<void> done;
  asio::post(d->io, [&] {
    const uint64_t now = detail::monotonic_now();
    d->impair(*from, datagram, now);
    d->service(now);
    done.set_value();
  });
  done.get_future().wait();
}

void Endpoint::on_arrival(std::function<void()> wake) {
  std::lock_guard lock(impl_->wake_mu);
  impl_->wake = std::move(wake);
}

std::vector<ConnectionEvent> Endpoint::events() {
  std::lock_guard lock(impl_->mu);
  std::vector<ConnectionEvent> out(std::make_move_iterator(impl_->event_queue.begin()),
                                   std::make_move_iterator(impl_->event_queue.end()));
  impl_->event_queue.clear();
  return out;
}

EndpointStats Endpoint::stats() const {
  const Impl& d = *impl_;
  return {d.n_conns.load(),           d.n_handshakes.load(), d.datagrams_in.load(), d.datagrams_out.load(),
          d.datagrams_dropped.load(), d.bytes_in.load(),     d.bytes_out.load(),    d.wakeups.load()};
}

}  // namespace p2p
