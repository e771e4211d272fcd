/*
 * Drives one QUIC connection over ngtcp2 and GnuTLS. dial and accept build the QUIC state and the
 * TLS session, read feeds datagrams in, write packs the FrameWriter's unsent bytes into packets,
 * and on_expiry runs the stack's timers. ngtcp2 calls back through Callbacks into the Connection,
 * which checks the peer's key and protocol, takes in the single stream's bytes and passes on
 * acknowledgements. Only the accepting side reads frames, and pump moves them into the host's
 * inbox while it has room. Every ending goes through report_end, which tells the host once; after
 * fail or a peer's close the connection lingers with only its close packet kept, and then becomes
 * Dead.
 */
#include "connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fmt/core.h>

namespace p2p::detail {

// Every packet buffer has this size, so no datagram this connection writes is larger.
inline constexpr size_t max_datagram = 1452;
// 4 << 20 is 4,194,304 bytes. It bounds both flow-control windows and how many unread bytes the
// FrameReader holds before it ends the stream.
inline constexpr uint64_t stream_window = 4 << 20;  // room for two of the largest frames

namespace {

void random_bytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

// Every id this side issues has local_cid_len random bytes, so ids from dial and accept all have
// the length the host parses.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = local_cid_len;
  random_bytes(cid.data, local_cid_len);
  return cid;
}

// Converts to the stack's nanosecond timestamps: 30000 ms becomes 30,000,000,000 ns.
uint64_t to_ns(std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * NGTCP2_MILLISECONDS; }

// An alert in this set makes an end count as Refused rather than Failed, both for our own TLS
// failures and for a peer's close.
bool is_refusal_alert(uint64_t alert) {
  // bad_certificate, decrypt_error, certificate_required, no_application_protocol,
  // handshake_failure, access_denied
  return alert == 42 || alert == 51 || alert == 116 || alert == 120 || alert == 40 || alert == 49;
}

}  // namespace

// The QUIC stack's callbacks, each a trampoline to the connection in its user data.
struct Callbacks {
  // user_data is the Connection passed to ngtcp2_conn_client_new or ngtcp2_conn_server_new, and
  // the Connection deletes that ngtcp2_conn no later than its own destructor.
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  // The stack's own randomness comes from the same GnuTLS source as the ids and tokens.
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  // The host registers every id the stack issues later, and its stateless reset token is random;
  // remove_cid undoes the registration when the stack retires an id.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user_data) {
    cid->datalen = len;
    random_bytes(cid->data, len);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Connection& c = self(user_data);
    c.host_.add_cid(*cid, &c);
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    self(user_data).host_.remove_cid(*cid);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    Connection& c = self(user_data);
    // The key check must have run and passed, and the protocol must be the one asked for.
    const std::string alpn = selected_alpn(c.tls_);
    // Failing here makes ngtcp2_conn_read_pkt fail in read, which sees refusal_ set and reports
    // the end as Refused.
    if (!c.key_checked_ || alpn.empty() || (c.config_.expected && alpn != c.config_.alpn)) {
      c.refusal_ = "the handshake ended without the key or the protocol checked";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The admitted keys may have changed while the handshake ran.
    if (c.incoming() && !c.host_.admits(alpn, c.peer_)) {
      c.refusal_ = "the client's key is no longer admitted";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Set before handshake_done, so the host's up call already sees the agreed protocol through
    // alpn().
    c.alpn_ = alpn;
    // A server's handshake completes when the client's key is proven; a client's only when
    // the server confirms it (see handshake_confirmed): until then it may yet be refused.
    if (c.incoming()) c.handshake_done();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    Connection& c = self(user_data);
    if (!c.incoming()) c.handshake_done();
    return 0;
  }

  // stream_ stays -1 on the accepting side until this first unidirectional stream arrives; pump
  // and extend_credit do nothing before it.
  static int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    Connection& c = self(user_data);
    // One stream from the dialling side; the transport parameters allow no other.
    if (!c.incoming() || c.stream_ >= 0 || ngtcp2_is_bidi_stream(stream_id)) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.stream_ = stream_id;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data, size_t len,
                              void* user_data, void*) {
    Connection& c = self(user_data);
    // Stream data before the handshake is done, or on any other stream, fails the connection.
    // stream_data only records faults, because closing here would reach linger and delete the
    // ngtcp2_conn while it is still running this callback.
    if (stream_id != c.stream_ || c.state_ != Connection::State::Up) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.stream_data(flags, {data, len});
    return 0;
  }

  // offset + len is the end of the range just acknowledged, and that end is what the writer is
  // given.
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* user_data, void*) {
    self(user_data).acked(offset, len);
    return 0;
  }
};

// Both tables are built once, on first use. Index 1, for the accepting side, has
// recv_client_initial; index 0, for the dialling side, has client_initial and recv_retry; every
// other entry is the same in both.
const ngtcp2_callbacks& Connection::callbacks(bool server) {
  static const std::array<ngtcp2_callbacks, 2> tables = [] {
    std::array<ngtcp2_callbacks, 2> t{};
    for (size_t i = 0; i < 2; ++i) {
      ngtcp2_callbacks& cb = t[i];
      if (i == 1) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      }
      cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
      cb.encrypt = ngtcp2_crypto_encrypt_cb;
      cb.decrypt = ngtcp2_crypto_decrypt_cb;
      cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
      cb.update_key = ngtcp2_crypto_update_key_cb;
      cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
      cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
      cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
      cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
      cb.rand = Callbacks::rand;
      cb.get_new_connection_id = Callbacks::new_cid;
      cb.remove_connection_id = Callbacks::remove_cid;
      cb.handshake_completed = Callbacks::handshake_completed;
      cb.handshake_confirmed = Callbacks::handshake_confirmed;
      cb.stream_open = Callbacks::stream_open;
      cb.recv_stream_data = Callbacks::recv_stream_data;
      cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    }
    return t;
  }();
  return tables[server ? 1 : 0];
}

// Equal only when the lengths match and the first len bytes of the two stored addresses match byte
// for byte.
bool same_address(const SocketAddr& a, const SocketAddr& b) {
  return a.len == b.len && std::memcmp(&a.addr, &b.addr, a.len) == 0;
}

// Nanoseconds on steady_clock, which never goes back, so deadlines can be ordered and subtracted.
uint64_t monotonic_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A connection without a sender's budget gives its writer an empty one of its own. The reader ends
// the stream at a frame over options->max_frame or at more than stream_window unread bytes.
Connection::Connection(ConnectionHost& host, ConnectionConfig config)
    : host_(host),
      config_(std::move(config)),
      writer_(config_.budget ? config_.budget : std::make_shared<FrameBudget>(0, 0)),
      reader_(config_.options->max_frame, stream_window) {}

// After linger, conn_ and tls_ are already null, hence the checks.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

namespace {

ngtcp2_settings base_settings(const EndpointOptions& o, uint64_t now) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // Every later call passes now from monotonic_now, so initial_ts must come from that clock too.
  s.initial_ts = now;
  // The default 333 ms would pace the client's second flight for ~20 ms even on loopback.
  s.initial_rtt = 50 * NGTCP2_MILLISECONDS;
  // Under random loss (Wi-Fi) BBR keeps several times Cubic's rate, and it paces the
  // handshake's second flight by its own measure.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.handshake_timeout = to_ns(o.handshake_timeout);
  s.max_window = stream_window;
  s.max_stream_window = stream_window;
  // An ack_threshold of 0 is raised to 1.
  s.ack_thresh = std::max<size_t>(o.ack_threshold, 1);
  return s;
}

// With these zeros the peer may open no stream and send no stream data. Only accept raises them,
// so a dialled connection never receives frames.
ngtcp2_transport_params base_params(const EndpointOptions& o) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 0;
  p.initial_max_streams_uni = 0;
  p.initial_max_data = 0;
  p.initial_max_stream_data_uni = 0;
  // Zero would mean never: a vanished peer would never be noticed.
  p.max_idle_timeout = to_ns(o.idle_timeout);
  return p;
}

}  // namespace

// Builds the client side on a random destination id. The connection stays Handshaking until the
// server confirms the handshake.
base::Result<std::unique_ptr<Connection>> Connection::dial(ConnectionHost& host, ConnectionConfig config, uint64_t now) {
  std::unique_ptr<Connection> c(new Connection(host, std::move(config)));
  const EndpointOptions& o = *c->config_.options;
  ngtcp2_settings settings = base_settings(o, now);
  ngtcp2_transport_params params = base_params(o);
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path{c->config_.local.quic(), c->config_.remote.quic(), nullptr};
  const int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false), &settings,
                                        &params, nullptr, c.get());
  if (rv != 0) return base::err(std::string("no QUIC connection: ") + ngtcp2_strerror(rv));
  // Only a connection that will live is found by its ids.
  if (auto r = c->start_tls(false); !r) return base::err(r.error());
  host.add_cid(scid, c.get());
  // After this long without traffic the stack sends a ping, so a quiet but live path does not
  // reach the idle timeout.
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_ns(o.keep_alive));
  return c;
}

// The client's source id becomes our destination, and hd.dcid is sent back as original_dcid, which
// the client checks.
base::Result<std::unique_ptr<Connection>> Connection::accept(ConnectionHost& host, ConnectionConfig config,
                                                             const ngtcp2_pkt_hd& hd, uint64_t now) {
  std::unique_ptr<Connection> c(new Connection(host, std::move(config)));
  const EndpointOptions& o = *c->config_.options;
  ngtcp2_settings settings = base_settings(o, now);
  ngtcp2_transport_params params = base_params(o);
  // One unidirectional stream from the dialling side, nothing else.
  params.initial_max_streams_uni = 1;
  // The stream and the connection each get one stream_window of credit; extend_credit widens both
  // as frames are consumed.
  params.initial_max_stream_data_uni = stream_window;
  params.initial_max_data = stream_window;
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path{c->config_.local.quic(), c->config_.remote.quic(), nullptr};
  const int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &callbacks(true), &settings,
                                        &params, nullptr, c.get());
  if (rv != 0) return base::err(std::string("no QUIC connection: ") + ngtcp2_strerror(rv));
  if (auto r = c->start_tls(true); !r) return base::err(r.error());
  host.add_cid(scid, c.get());
  host.add_cid(hd.dcid, c.get());  // the client's retransmitted Initials still carry it
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_ns(o.keep_alive));
  return c;
}

// The TLS layer reaches this connection through ref_.user_data as a TlsPeer, hence the cast to
// that base. The dialling side offers its single ALPN, or none when offer_no_alpn is set; the
// listening side offers all of config_.alpns.
base::Result<void> Connection::start_tls(bool server) {
  ref_.user_data = static_cast<TlsPeer*>(this);
  std::vector<std::string> alpns = server ? config_.alpns : std::vector<std::string>{config_.alpn};
  if (!server && config_.options->offer_no_alpn) alpns.clear();
  auto s = make_session(server, *config_.credential, alpns, &ref_);
  if (!s) return base::err(s.error());
  tls_ = *s;
  // From here the crypto callbacks in the table use this session.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// Called while the handshake runs. key_checked_ and peer_ are set only on success, and
// handshake_completed refuses unless key_checked_ is true; on failure refusal_ holds the reason
// that read later reports.
bool Connection::accept_peer_key(const PublicKey& key, std::string_view alpn) {
  bool ok;
  if (config_.expected) {
    ok = key == *config_.expected;
    if (!ok) refusal_ = "the server's key is not the ticket's";
  } else {
    ok = host_.admits(alpn, key);
    if (!ok) refusal_ = "the client's key is not admitted";
  }
  if (ok) {
    key_checked_ = true;
    peer_ = key;
  }
  return ok;
}

// Runs at most once: a later call finds the state already Up.
void Connection::handshake_done() {
  if (state_ != State::Handshaking) return;
  state_ = State::Up;
  host_.up(*this);
}

// Once a fault is recorded, later data is ignored. fin_ is noted only for data the reader
// accepted, and pump acts on both.
void Connection::stream_data(uint32_t flags, std::span<const uint8_t> data) {
  if (stream_error_) return;
  if (!reader_.feed(data)) {
    stream_error_ = EndReason{EndKind::StreamError, reader_.error()};
    return;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) fin_ = true;
}

void Connection::read(const SocketAddr& from, std::span<const uint8_t> datagram, uint64_t now) {
  if (state_ == State::Closing) {
    // The peer may not have seen our close: answer what it still sends, from its address
    // only and ever more rarely (the 1st, 2nd, 4th, 8th… datagram), so that nobody can use
    // a closing connection to send a stream of packets to someone else.
    if (close_packet_.empty() || !same_address(from, config_.remote)) return;
    if (std::has_single_bit(++closing_reads_)) host_.send_datagram(config_.remote, close_packet_);
    return;
  }
  // In Draining, linger has already deleted conn_; nothing is answered in either state.
  if (state_ == State::Draining || state_ == State::Dead) return;
  const ngtcp2_path path{config_.local.quic(), from.quic(), nullptr};
  ngtcp2_pkt_info pi{};
  // On success, pump delivers any whole frames this packet completed and acts on a recorded fault
  // or FIN.
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now);
  if (rv == 0) {
    pump(now);
    return;
  }
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_default(&err);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      // reason_from_peer reads the close from conn_, so it must run before linger deletes it. A
      // draining side sends no close packet.
      report_end(reason_from_peer());
      state_ = State::Draining;
      linger(now);
      return;
    // Dropped silently, with no close packet and no lingering; conn_ stays until the destructor.
    case NGTCP2_ERR_DROP_CONN:
      report_end({EndKind::Failed, "the connection was dropped"});
      state_ = State::Dead;
      return;
    case NGTCP2_ERR_CRYPTO: {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, alert, nullptr, 0);
      // A refusal recorded during the key check takes precedence over the alert's text, and either
      // one makes the end Refused.
      const bool refused = !refusal_.empty() || is_refusal_alert(alert);
      fail({refused ? EndKind::Refused : EndKind::Failed,
            refusal_.empty() ? fmt::format("the TLS handshake failed (alert {})", alert) : refusal_},
           err, now);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
      fail({refusal_.empty() ? EndKind::Failed : EndKind::Refused, refusal_.empty() ? ngtcp2_strerror(rv) : refusal_},
           err, now);
      return;
  }
}

bool Connection::write(uint64_t now) {
  // Nothing is written once Closing, Draining or Dead, since conn_ may be null by then.
  if (state_ != State::Handshaking && state_ != State::Up) return false;
  // The dialling side opens its stream on the first write after Up. If the stack refuses, stream_
  // stays -1 and the next write tries again.
  if (state_ == State::Up && !incoming() && stream_ < 0) {
    if (ngtcp2_conn_open_uni_stream(conn_, &stream_, nullptr) != 0) stream_ = -1;
  }
  std::array<uint8_t, max_datagram> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Caps the packets sent per call. A send quantum of 14,520 bytes gives 10 packets, anything
  // below 1,452 bytes still gives 1, and there are never more than 64.
  const size_t quantum = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_datagram, 1, 64);
  bool blocked = false;
  size_t packets = 0;
  while (packets < quantum) {
    std::array<Chunk, 16> chunks;
    std::array<ngtcp2_vec, 16> vecs;
    size_t n = 0;
    int64_t sid = -1;
    // Once the stream is blocked, the rest of the loop writes only acks and other control frames.
    if (!blocked && state_ == State::Up && stream_ >= 0 && writer_.has_unsent()) {
      n = writer_.unsent(chunks);
      for (size_t i = 0; i < n; ++i) vecs[i] = {const_cast<uint8_t*>(chunks[i].data), chunks[i].len};
      sid = stream_;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written,
                                                          NGTCP2_WRITE_STREAM_FLAG_NONE, sid, vecs.data(), n, now);
    if (nwrite < 0) {
      // These errors mean the stream cannot take data now, so the loop goes on without stream data
      // instead of failing the connection.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked = true;
        continue;
      }
      ngtcp2_connection_close_error err;
      ngtcp2_connection_close_error_default(&err);
      ngtcp2_connection_close_error_set_transport_error_liberr(&err, static_cast<int>(nwrite), nullptr, 0);
      fail({EndKind::Failed, ngtcp2_strerror(static_cast<int>(nwrite))}, err, now);
      return false;
    }
    // written may be less than offered, and the writer advances only by what went into this
    // packet.
    if (written > 0) writer_.sent(static_cast<size_t>(written));
    // Zero bytes means the stack has nothing more to send now.
    if (nwrite == 0) break;
    // The peer's address can change under a NAT; the QUIC stack validates the new path and
    // says where each packet goes.
    if (ps.path.remote.addrlen > 0) {
      std::memcpy(&config_.remote.addr, ps.path.remote.addr, ps.path.remote.addrlen);
      config_.remote.len = ps.path.remote.addrlen;
    }
    host_.send_datagram(config_.remote, {buf.data(), static_cast<size_t>(nwrite)});
    ++packets;
  }
  // Records the send time, so the stack's pacing counts from this call.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  // True only when the quantum ran out, which tells the caller that more may be due.
  return packets == quantum;
}

void Connection::on_expiry(uint64_t now) {
  // While lingering only the deadline matters, because conn_ is gone.
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= linger_until_) state_ = State::Dead;
    return;
  }
  if (state_ == State::Dead) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Both end the connection silently: there is nobody to tell.
    drop({EndKind::TimedOut, rv == NGTCP2_ERR_IDLE_CLOSE ? "the peer went quiet" : "the handshake did not finish"});
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_default(&err);
    ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
    fail({EndKind::Failed, ngtcp2_strerror(rv)}, err, now);
    return;
  }
  // Timers such as loss detection and keep-alive leave packets to send now.
  write(now);
}

uint64_t Connection::expiry() const {
  switch (state_) {
    case State::Closing:
    case State::Draining:
      return linger_until_;
    case State::Dead:
      return 0;
    default:
      return ngtcp2_conn_get_expiry(conn_);
  }
}

std::optional<PathFigures> Connection::path_figures(uint64_t now) {
  // Only the dialling side, which sends the frames, reports figures, and at most once every 50 ms.
  if (incoming() || state_ != State::Up || now - figures_at_ < 50 * NGTCP2_MILLISECONDS) return std::nullopt;
  figures_at_ = now;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  PathFigures f;
  f.rtt = std::chrono::microseconds(stat.smoothed_rtt / NGTCP2_MICROSECONDS);
  // UINT64_MAX means there is no RTT sample yet, and then the smoothed RTT is reported as min_rtt
  // too; both are converted from nanoseconds to microseconds.
  f.min_rtt = std::chrono::microseconds(stat.min_rtt == UINT64_MAX ? f.rtt.count() : stat.min_rtt / NGTCP2_MICROSECONDS);
  f.delivery_rate = stat.delivery_rate_sec;
  return f;
}

void Connection::push(std::shared_ptr<const std::vector<uint8_t>> frame) { writer_.push(std::move(frame)); }

// Widens the stream's and the connection's flow-control limits by the same count. Does nothing
// before the stream exists or once the state is not Up.
void Connection::extend_credit(size_t bytes) {
  if (bytes == 0 || stream_ < 0 || state_ != State::Up) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
}

void Connection::give_credit(size_t bytes) { extend_credit(bytes); }

void Connection::pump(uint64_t now) {
  if (!incoming() || state_ != State::Up) return;
  size_t moved = 0;
  while (host_.inbox_has_room()) {
    auto frame = reader_.next();
    if (!frame) break;
    moved += FrameWriter::wire_size(frame->size());
    host_.deliver(*this, std::move(*frame));
  }
  // Empty frames are credited at once; whole frames when the consumer takes them.
  const size_t credit = reader_.take_credit();
  // Example: the reader reports 108 bytes done with, and a 100-byte frame handed to the inbox
  // takes 104 on the wire; 4 bytes are credited now and the 104 later, through give_credit.
  extend_credit(credit - std::min(credit, moved));
  // A fault ends the stream once the frames before it are delivered.
  if (stream_error_ || (fin_ && !reader_.finish())) {
    close(stream_error_ ? *stream_error_ : EndReason{EndKind::StreamError, reader_.error()}, now, app_stream_error);
  } else if (fin_ && reader_.buffered() == 0) {
    close({EndKind::PeerClosed, "the peer finished its stream"}, now);
  }
}

// Every close carries an application error code: app_no_error unless the caller passes another,
// such as app_stream_error.
void Connection::close(const EndReason& why, uint64_t now, uint64_t app_code) {
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_default(&err);
  ngtcp2_connection_close_error_set_application_error(&err, app_code, nullptr, 0);
  fail(why, err, now);
}

void Connection::fail(const EndReason& why, const ngtcp2_connection_close_error& err, uint64_t now) {
  // report_end runs first and tells the host at most once. Once the state is Closing, Draining or
  // Dead, nothing more is sent.
  report_end(why);
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Dead) return;
  std::array<uint8_t, max_datagram> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The close packet must be written before linger deletes conn_; it is kept so that read can
  // repeat it.
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &err, now);
  // If the stack wrote no close packet, close_packet_ stays empty and read answers nothing while
  // closing.
  if (n > 0) {
    close_packet_.assign(buf.begin(), buf.begin() + n);
    host_.send_datagram(config_.remote, close_packet_);
  }
  state_ = State::Closing;
  linger(now);
}

void Connection::drop(const EndReason& why) {
  report_end(why);
  state_ = State::Dead;
}

void Connection::report_end(const EndReason& why) {
  // ended_ makes sure the host's ended call happens only once, whichever path ends the connection
  // first.
  if (std::exchange(ended_, true)) return;
  host_.ended(*this, why);
}

void Connection::linger(uint64_t now) {
  // Example: with a PTO of 100 ms the connection lingers for 300 ms, and then on_expiry moves it
  // to Dead.
  linger_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  // From here on only the close packet is needed: the QUIC and TLS state and any frames go
  // now, so that a flood of refused attempts costs little while it lingers.
  ngtcp2_conn_del(std::exchange(conn_, nullptr));
  gnutls_deinit(std::exchange(tls_, nullptr));
  writer_.clear();
  reader_.clear();
}

// Reads from conn_, so it is only valid before linger.
EndReason Connection::reason_from_peer() const {
  ngtcp2_connection_close_error err;
  ngtcp2_conn_get_connection_close_error(conn_, &err);
  // err.reason may be null; then said stays empty and only the fixed text is given.
  std::string said(reinterpret_cast<const char*>(err.reason), err.reason ? err.reasonlen : 0);
  auto with = [&](std::string text) { return said.empty() ? text : text + ": " + said; };
  switch (err.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      // A transport code from 0x100 to 0x1ff carries a TLS alert as the code minus 0x100, so 0x128
      // is alert 40.
      if (err.error_code >= 0x100 && err.error_code <= 0x1ff) {
        const uint64_t alert = err.error_code - 0x100;
        return {is_refusal_alert(alert) ? EndKind::Refused : EndKind::Failed,
                with(fmt::format("the peer refused the handshake (alert {})", alert))};
      }
      if (err.error_code == 0) return {EndKind::PeerClosed, with("the peer closed the connection")};
      return {EndKind::Failed, with(fmt::format("the peer reported transport error {:#x}", err.error_code))};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      if (err.error_code == app_stream_error) return {EndKind::StreamError, with("the peer found a fault in the stream")};
      return {EndKind::PeerClosed, with("the peer closed the connection")};
    default:
      // Any other close type is reported as the peer going quiet.
      return {EndKind::TimedOut, "the peer went quiet"};
  }
}

}  // namespace p2p::detail
