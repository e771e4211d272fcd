#pragma once
// Keeps one document in step with the devices it is shared with, over an endpoint.
//
// Each member device is dialled on ALPN "ruvo-chat-sync/0" and dials back; a connection
// carries frames one way only, so a pair of them, one each way, makes a session of the
// document's sync protocol. A session takes turns: a message goes out when the peer's last
// one came in, when this side has new changes, or when the peer has been silent for the
// retry interval (the protocol makes a lost message good). A session that fails or loses a
// connection starts over from nothing; a member that cannot be reached is dialled again,
// backing off. Only member keys are admitted.
//
// Single-threaded: `pump` runs on the thread that owns the document, never waits on the
// network, and takes every frame that arrived at the endpoint (the endpoint is the
// replicator's own).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/sync.h"
#include "p2p/endpoint.h"
#include "replica/invite.h"

namespace replica {

inline constexpr char sync_alpn[] = "ruvo-chat-sync/0";

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::milliseconds retry{300};  // a silent peer is spoken to again after this
  std::chrono::milliseconds redial_first{250};
  std::chrono::milliseconds redial_most{30000};
  size_t max_message_bytes = size_t{1} << 20;
  size_t frames_per_pump = 64;  // taken from the endpoint each pump, so a flood waits its turn
};

struct PeerStatus {
  p2p::PublicKey key;
  bool connected = false;  // both ways up
  bool in_step = false;    // both sides said their heads and they agree
  std::optional<std::string> last_failure;
};

class Replicator {
 public:
  explicit Replicator(p2p::Endpoint& endpoint, Options options = {});

  // The devices to keep in step with; anyone else is refused, and sessions with devices no
  // longer named end.
  void set_members(const std::vector<p2p::Ticket>& members);
  // From now on the members are the devices the document records (see membership.h), read
  // again whenever the document takes changes.
  void follow_membership();

  // Whether anyone may ask to join with an invite of this document (see invite.h). A
  // request that checks out spends the invite and records the device.
  void open_invitations(bool open);
  // Why the last requests to join were refused, newest last (a few only), and how many were
  // refused in all.
  const std::vector<std::string>& refused_invitations() const { return refused_; }
  uint64_t refused_invitations_in_all() const { return refused_in_all_; }
  // Asks the inviter to let this device in; the document arrives by replication once it
  // has. The caller knows it is in when the document records this device.
  void join(const Invite& invite, const JoinRequest& request);

  // Takes what arrived, answers it, offers local changes, dials whom it must. Call it often
  // (a timer) and after local edits. True when the document took changes.
  bool pump(crdt::Document& doc, Clock::time_point now = Clock::now());

  std::vector<PeerStatus> peers() const;
  // What arrives on the endpoint for protocols other than this one's (which `pump` takes
  // from the endpoint with its own): handed on instead of dropped.
  void pass_others_to(std::function<void(p2p::Received&)> frames,
                      std::function<void(const p2p::ConnectionEvent&)> events) {
    other_frames_ = std::move(frames);
    other_events_ = std::move(events);
  }

 private:
  struct Peer {
    p2p::Ticket ticket;
    uint64_t number = 0;  // who this is to the document's bounds on waiting changes
    std::optional<p2p::ConnectionId> out;
    bool out_up = false;
    std::optional<p2p::ConnectionId> in;
    crdt::SyncState sync;
    bool heard = true;  // the peer spoke since our last message
    Clock::time_point last_sent{};
    Clock::time_point redial_at{};
    std::chrono::milliseconds backoff{0};
    std::optional<std::string> last_failure;
    bool in_step = false;
  };

  Peer* find(const p2p::PublicKey& key);
  void take_invitation(crdt::Document& doc, const p2p::Received& r);
  void refresh_members(const crdt::Document& doc);
  void restart(Peer& p, std::string why, Clock::time_point now);
  void speak(const crdt::Document& doc, Peer& p, Clock::time_point now);

  p2p::Endpoint& endpoint_;
  Options options_;
  std::map<p2p::PublicKey, Peer> peers_;
  uint64_t next_number_ = 1;
  bool follow_membership_ = false;
  std::function<void(p2p::Received&)> other_frames_;
  std::function<void(const p2p::ConnectionEvent&)> other_events_;
  std::vector<p2p::Ticket> members_;  // as last set
  std::vector<crdt::ChangeHash> membership_read_at_;  // the heads when the members were read
  std::vector<std::string> refused_;
  uint64_t refused_in_all_ = 0;
};

}  // namespace replica
