#pragma once
// One QUIC connection: the QUIC stack's state, its TLS session and its single stream. Lives
// on the endpoint's thread only.

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/framing.h"
#include "tls.h"

namespace p2p::detail {

struct SocketAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  ngtcp2_addr quic() const { return {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&addr)), len}; }
};

class Connection;

// Nanoseconds of the one monotonic clock every QUIC time stamp uses.
uint64_t monotonic_now();
bool same_address(const SocketAddr& a, const SocketAddr& b);

// What a connection needs from the endpoint that owns it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual void send_datagram(const SocketAddr& to, std::span<const uint8_t> bytes) = 0;
  virtual void add_cid(const ngtcp2_cid& cid, Connection* c) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  virtual bool admits(std::string_view alpn, const PublicKey& key) const = 0;
  virtual bool serves(std::string_view alpn) const = 0;
  // Whether the inbox takes another frame; when full, frames wait in their streams. A frame
  // may take it past its byte bound once, by at most one frame.
  virtual bool inbox_has_room() const = 0;
  virtual void deliver(Connection& c, std::vector<uint8_t> frame) = 0;
  virtual void up(Connection& c) = 0;
  virtual void ended(Connection& c, const EndReason& why) = 0;
};

struct ConnectionConfig {
  ConnectionId id = 0;
  std::shared_ptr<TlsCredential> credential;
  SocketAddr local;
  SocketAddr remote;
  std::string alpn;             // dialling: the protocol asked for
  std::vector<std::string> alpns;  // listening: every protocol served
  std::optional<PublicKey> expected;  // dialling: the key the ticket names
  const EndpointOptions* options = nullptr;
  std::shared_ptr<FrameBudget> budget;  // dialling: what the sender reserved
};

// Every connection id this endpoint issues, in both roles, has this length: a short header
// carries no length, so the endpoint finds connections by it.
inline constexpr size_t local_cid_len = 16;

// Application error codes on the wire.
inline constexpr uint64_t app_no_error = 0;
inline constexpr uint64_t app_stream_error = 0x10;

class Connection final : public TlsPeer {
 public:
  enum class State { Handshaking, Up, Closing, Draining, Dead };

  static base::Result<std::unique_ptr<Connection>> dial(ConnectionHost& host, ConnectionConfig config, uint64_t now);
  // For the first Initial of a client, whose header is `hd`.
  static base::Result<std::unique_ptr<Connection>> accept(ConnectionHost& host, ConnectionConfig config,
                                                          const ngtcp2_pkt_hd& hd, uint64_t now);
  ~Connection() override;

  void read(const SocketAddr& from, std::span<const uint8_t> datagram, uint64_t now);
  // Sends what is due; true when the send quantum ran out with more to send.
  bool write(uint64_t now);
  void on_expiry(uint64_t now);
  uint64_t expiry() const;
  // For a connection this side dialled and that is up: its path's figures, at most every
  // 50 ms.
  std::optional<PathFigures> path_figures(uint64_t now);

  void push(std::shared_ptr<const std::vector<uint8_t>> frame);
  void give_credit(size_t bytes);
  // Moves whole frames from the stream into the inbox while it has room.
  void pump(uint64_t now);
  void close(const EndReason& why, uint64_t now, uint64_t app_code = app_no_error);
  // Ends without a word to the peer, as a timeout does.
  void drop(const EndReason& why);

  ConnectionId id() const { return config_.id; }
  uint64_t created() const { return created_; }
  State state() const { return state_; }
  bool incoming() const { return !config_.expected; }
  const PublicKey& peer() const { return peer_; }
  // The protocol: as agreed once up; before that, for a connection this side dialled, the one
  // it asked for (so that a refusal names it too), and nothing for one the peer opened.
  const std::string& alpn() const { return alpn_.empty() && !incoming() ? config_.alpn : alpn_; }
  const SocketAddr& remote() const { return config_.remote; }
  bool ended() const { return ended_; }

  // TlsPeer
  ngtcp2_conn* quic() override { return conn_; }
  bool accept_peer_key(const PublicKey& key, std::string_view alpn) override;
  bool serves(std::string_view alpn) override { return host_.serves(alpn); }

 private:
  Connection(ConnectionHost& host, ConnectionConfig config);
  base::Result<void> start_tls(bool server);
  void handshake_done();
  void stream_data(uint32_t flags, std::span<const uint8_t> data);
  void extend_credit(size_t bytes);
  void acked(uint64_t offset, uint64_t len) { writer_.acked(offset + len); }
  void fail(const EndReason& why, const ngtcp2_connection_close_error& err, uint64_t now);
  void report_end(const EndReason& why);
  void linger(uint64_t now);
  EndReason reason_from_peer() const;

  static const ngtcp2_callbacks& callbacks(bool server);
  friend struct Callbacks;

  ConnectionHost& host_;
  ConnectionConfig config_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  State state_ = State::Handshaking;
  bool ended_ = false;
  bool key_checked_ = false;
  PublicKey peer_;
  std::string alpn_;
  int64_t stream_ = -1;
  FrameWriter writer_;
  FrameReader reader_;
  bool fin_ = false;
  uint64_t figures_at_ = 0;
  std::optional<EndReason> stream_error_;  // found inside a callback, acted on after it
  std::string refusal_;                    // why we refused the peer's key, if we did
  std::vector<uint8_t> close_packet_;
  uint64_t closing_reads_ = 0;
  uint64_t linger_until_ = 0;
  uint64_t created_ = monotonic_now();
};

}  // namespace p2p::detail
