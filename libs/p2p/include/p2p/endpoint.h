#pragma once
// One QUIC endpoint per process: a UDP socket and an event-loop thread that owns every
// connection, its TLS session and its timer. Connections carry one unidirectional stream of
// length-prefixed frames from the side that dialled to the side that listened. Both sides
// prove their key; a listener admits only the keys it was given for the protocol asked for.
//
// Every public call is safe from any thread and never waits on the network: sending is an
// offer that a full queue refuses, receiving takes what has arrived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "p2p/keys.h"
#include "p2p/ticket.h"

namespace p2p {

using ConnectionId = uint64_t;

enum class EndKind {
  Refused,     // a key or protocol was refused, by either side
  TimedOut,    // the handshake or the idle timeout ran out
  PeerClosed,  // the peer closed the connection or finished its stream
  Closed,      // closed here
  StreamError, // the stream broke its framing (a frame too large, an end inside a frame)
  Failed,      // anything else: unreachable address, a protocol error
};

struct EndReason {
  EndKind kind = EndKind::Failed;
  std::string text;
};

// Faults put on datagrams as they arrive, drawn from a seeded generator so that a run can be
// repeated: for tests and benchmarks of a poor network.
struct Impairment {
  double loss = 0;     // share of datagrams dropped
  std::chrono::microseconds delay{0};
  double reorder = 0;  // share of datagrams held back one more delay, so that later ones overtake
  uint64_t seed = 1;
  // A slow link in front of the endpoint: datagrams arrive no faster than this many bytes a
  // second, queued in the meantime, and those that would queue longer than `queue` are lost.
  // 0: as fast as they come.
  uint64_t rate = 0;
  std::chrono::milliseconds queue{200};
};

struct EndpointOptions {
  std::string host = "127.0.0.1";  // a concrete address: a connection's path must not change
  uint16_t port = 0;
  Impairment impairment;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};
  std::chrono::milliseconds handshake_timeout{5000};
  // Per outgoing connection: what may wait unsent or unacknowledged.
  size_t send_frames = 128;
  size_t send_bytes = 8 << 20;
  // For every incoming connection together: what may wait to be received.
  size_t inbox_frames = 128;
  size_t inbox_bytes = 16 << 20;
  // Connections in any state, and those still in their handshake: a flood of attempts
  // stays within these.
  size_t max_connections = 256;
  size_t max_handshakes = 32;
  size_t max_frame = 2097431;
  // Packets that ask for an acknowledgement before one goes back at once. A call's steady
  // trickle does better with 1: each packet is acknowledged in the same wake-up that read
  // it, instead of by a timer that fires a fraction of a round trip later.
  size_t ack_threshold = 2;
  // For tests of misbehaving clients only.
  bool show_no_key = false;
  bool offer_no_alpn = false;
  std::optional<PublicKey> impostor_of;  // show this key while signing with our own
};

struct Received {
  ConnectionId from = 0;
  PublicKey peer;
  std::string alpn;
  std::vector<uint8_t> frame;
  std::chrono::steady_clock::time_point arrived;  // when the frame was whole
};

struct ConnectionEvent {
  ConnectionId id = 0;
  PublicKey peer;
  bool incoming = false;
  std::optional<EndReason> end;  // none: the connection is up (both keys proven)
  std::string alpn;               // the protocol it was made for
};

struct EndpointStats {
  size_t connections = 0;
  size_t handshakes = 0;
  uint64_t datagrams_in = 0;
  uint64_t datagrams_out = 0;
  uint64_t datagrams_dropped = 0;  // refused before any connection saw them
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t wakeups = 0;  // times the loop woke for the socket or a timer
};

// How the path of an outgoing connection is doing, as its congestion control measured it.
struct PathFigures {
  std::chrono::microseconds rtt{0};      // smoothed
  std::chrono::microseconds min_rtt{0};  // the least seen: the path without queues
  uint64_t delivery_rate = 0;            // bytes a second, last measured
  size_t waiting_bytes = 0;              // frames queued here, unsent or unacknowledged
};

class Endpoint {
 public:
  static base::Result<std::unique_ptr<Endpoint>> create(const SecretKey& key, EndpointOptions options = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Where this endpoint is reached: its key and the address it is bound to.
  const Ticket& ticket() const;

  // Accept connections for `alpn` from these keys only. Called again, it replaces the set and
  // closes the incoming connections whose key is no longer in it.
  void listen(const std::string& alpn, std::vector<PublicKey> admitted);
  // Accept connections for `alpn` from any key the peer proves: for a first contact (an
  // invitation) whose frames the caller checks and bounds itself. `listen` closes it again.
  void listen_to_anyone(const std::string& alpn);

  // Opens a connection to the first reachable IP address of the ticket. The connection is up
  // once both keys are proven; frames sent before that wait in its queue.
  std::optional<ConnectionId> dial(const Ticket& to, const std::string& alpn);
  // Offers a frame (the prefix is added here) to an outgoing connection: false when its queue
  // is full or the connection has ended. The bytes are shared, not copied, between peers.
  bool send(ConnectionId id, std::shared_ptr<const std::vector<uint8_t>> frame);
  void close(ConnectionId id);
  bool is_open(ConnectionId id) const;
  // For an outgoing connection that is up: its path as last measured (at most 50 ms ago
  // while it sends).
  std::optional<PathFigures> path(ConnectionId id) const;

  // Up to `max` frames that arrived, oldest first. Taking them gives their senders credit to
  // send more.
  std::vector<Received> receive(size_t max);
  // The same, waiting up to `wait` for the first frame: for tools, never the UI thread.
  std::vector<Received> receive(size_t max, std::chrono::microseconds wait);
  // Connections that came up or ended since the last call.
  std::vector<ConnectionEvent> events();
  // Called, on the endpoint's thread, each time a frame or an event arrives, so that a loop
  // that is not waiting in `receive` learns there is something to take: it should only post
  // a wake-up there. Null clears it; once this returns the previous one is not running.
  void on_arrival(std::function<void()> wake);
  EndpointStats stats() const;
  // Handles `datagram` as though it had arrived from 127.0.0.1:9, and returns once it has
  // been: for the fuzzer of the endpoint's input, which cannot wait on a socket.
  void inject(std::span<const uint8_t> datagram);

  struct Impl;

 private:
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace p2p
