/*
 * Runs the sync and invite protocols for one document over one endpoint. set_members keeps one
 * Peer per member key, holding its outgoing connection, incoming connection and sync state. Each
 * pump works in a fixed order: connection events, then up to frames_per_pump frames, then a reread
 * of membership if the heads moved, then for each peer a restart, a redial or a turn to speak.
 * Invite frames go to take_invitation, which admits joiners into the document. Frames and events
 * of other protocols go to the callbacks set by pass_others_to.
 */
#include "replica/replicator.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "replica/membership.h"

namespace replica {

Replicator::Replicator(p2p::Endpoint& endpoint, Options options) : endpoint_(endpoint), options_(options) {}

void Replicator::follow_membership() { follow_membership_ = true; }

// Compares with the list as last set, order included, and calls set_members only when they differ.
void Replicator::refresh_members(const crdt::Document& doc) {
  std::vector<p2p::Ticket> members = member_tickets(doc);
  if (members != members_) set_members(members);
}

void Replicator::open_invitations(bool open) {
  if (open) {
    // Opening lets any key connect on the invite ALPN; closing listens with an empty key list.
    endpoint_.listen_to_anyone(invite_alpn);
  } else {
    endpoint_.listen(invite_alpn, {});
  }
}

void Replicator::join(const Invite& invite, const JoinRequest& request) {
  // The inviter becomes the only member, so once this device is admitted, the sync sessions with
  // the inviter bring it the document.
  set_members({invite.inviter});
  // A failed dial is dropped without a report.
  if (const auto id = endpoint_.dial(invite.inviter, invite_alpn)) {
    endpoint_.send(*id, std::make_shared<const std::vector<uint8_t>>(encode_join_request(request)));
  }
}

void Replicator::take_invitation(crdt::Document& doc, const p2p::Received& r) {
  endpoint_.close(r.from);  // one request a connection, answered or not
  auto request = decode_join_request(r.frame);
  // A request that does not decode is refused like one admit turned down, with the decoder's
  // reason.
  base::Result<void> admitted = request ? base::Result<void>() : base::Result<void>(request.failure());
  if (request) {
    auto tx = doc.transaction();
    // Wall-clock time is used because expiries are stored as seconds since the epoch.
    admitted = admit(tx, r.peer, *request, WallClock::now());
  }
  if (admitted) {
    // Members are read again at once, so the new device is dialled without waiting for pump's
    // heads check.
    refresh_members(doc);
    return;
  }
  // Only the 16 newest reasons are kept: the 17th refusal drops the oldest, while refused_in_all_
  // keeps counting.
  constexpr size_t kept = 16;
  if (refused_.size() == kept) refused_.erase(refused_.begin());
  refused_.push_back(admitted.error());
  ++refused_in_all_;
}

void Replicator::set_members(const std::vector<p2p::Ticket>& members) {
  members_ = members;
  std::map<p2p::PublicKey, Peer> kept;
  std::vector<p2p::PublicKey> admitted;
  for (const p2p::Ticket& t : members) {
    // This endpoint's own key and repeated keys are skipped, so each peer appears once.
    if (t.id == endpoint_.ticket().id || kept.contains(t.id)) continue;
    admitted.push_back(t.id);
    // A member already known keeps its sync state, connections and number; only its ticket is
    // replaced.
    if (auto it = peers_.find(t.id); it != peers_.end()) {
      it->second.ticket = t;  // reached at these addresses from now on
      kept.emplace(t.id, std::move(it->second));
      peers_.erase(it);
      continue;
    }
    Peer p;
    p.ticket = t;
    // Numbers are never reused, so a member that is dropped and named again gets a fresh one.
    p.number = next_number_++;
    p.sync.max_message_bytes = options_.max_message_bytes;
    p.sync.reliable = true;  // one QUIC stream each way: nothing is lost or reordered
    p.sync.peer = p.number;
    kept.emplace(t.id, std::move(p));
  }
  // What remains in peers_ is no longer a member, and its outgoing connection is closed.
  for (auto& [key, gone] : peers_) {
    if (gone.out) endpoint_.close(*gone.out);
  }
  peers_ = std::move(kept);
  endpoint_.listen(sync_alpn, std::move(admitted));  // and drops incoming connections of the rest
}

Replicator::Peer* Replicator::find(const p2p::PublicKey& key) {
  const auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : &it->second;
}

namespace {

// The new state keeps only the per-peer settings; everything learned about the peer's heads is
// dropped.
void start_over(crdt::SyncState& sync) {
  crdt::SyncState fresh;
  fresh.max_message_bytes = sync.max_message_bytes;
  fresh.reliable = true;
  fresh.peer = sync.peer;
  sync = std::move(fresh);
}

}  // namespace

void Replicator::restart(Peer& p, std::string why, Clock::time_point now) {
  if (p.out) endpoint_.close(*p.out);
  p.out.reset();
  p.out_up = false;
  start_over(p.sync);
  p.heard = true;
  p.in_step = false;
  p.last_failure = std::move(why);
  // With the defaults the backoff grows 250, 500, 1000 ms and so on, up to 30000 ms; a connection
  // coming up resets it to zero.
  p.backoff = std::clamp(p.backoff * 2, std::chrono::milliseconds(options_.redial_first), options_.redial_most);
  p.redial_at = now + p.backoff;
}

void Replicator::speak(const crdt::Document& doc, Peer& p, Clock::time_point now) {
  const std::optional<crdt::SyncMessage> message = crdt::generate_sync_message(doc, p.sync);
  // Clearing heard makes the next turn wait for a reply, news or the retry interval, even when
  // there was nothing to send.
  p.heard = false;
  if (!message) return;
  // A full queue loses the message, which the protocol makes good with the next one.
  endpoint_.send(*p.out, std::make_shared<const std::vector<uint8_t>>(crdt::encode_sync_message(*message)));
  p.last_sent = now;
}

bool Replicator::pump(crdt::Document& doc, Clock::time_point now) {
  for (const p2p::ConnectionEvent& e : endpoint_.events()) {
    if (e.alpn != sync_alpn) {
      if (e.alpn != invite_alpn && other_events_) other_events_(e);
      continue;
    }
    // Incoming connections are matched by the peer's key; connections from keys that are not
    // members are ignored.
    if (e.incoming) {
      Peer* p = find(e.peer);
      if (!p) continue;
      if (!e.end) {
        if (p->in && *p->in != e.id) start_over(p->sync);  // the peer came back: a new session
        p->in = e.id;
        p->heard = true;
      } else if (p->in == e.id) {
        p->in.reset();
        start_over(p->sync);  // the peer starts over too when it dials again
        p->in_step = false;
      }
      continue;
    }
    // An outgoing connection that ends restarts its peer with the reason and schedules a redial;
    // one that comes up clears the backoff and lets the peer be spoken to.
    for (auto& [key, p] : peers_) {
      if (p.out != e.id) continue;
      if (e.end) {
        restart(p, e.end->text, now);
      } else {
        p.out_up = true;
        p.backoff = std::chrono::milliseconds(0);
        p.heard = true;
      }
    }
  }

  bool changed = false;
  for (p2p::Received& r : endpoint_.receive(options_.frames_per_pump)) {
    if (r.alpn == invite_alpn) {
      take_invitation(doc, r);
      continue;
    }
    if (r.alpn != sync_alpn) {
      if (other_frames_) other_frames_(r);
      continue;
    }
    Peer* p = find(r.peer);
    if (!p) continue;
    const auto message = crdt::decode_sync_message(r.frame);
    // A frame that does not decode ends the session. One that decodes but fails to apply only
    // records its reason, and sync.failed is checked below.
    if (!message) {
      restart(*p, "the peer sent a message that does not read: " + message.error(), now);
      continue;
    }
    const auto heads = doc.heads();
    const auto taken = crdt::receive_sync_message(doc, p->sync, *message);
    // Whether the document took changes is judged by comparing heads before and after, accumulated
    // over every frame of this pump.
    changed = changed || doc.heads() != heads;
    if (!taken) p->last_failure = taken.error();
    p->heard = true;
  }

  const auto heads = doc.heads();
  // Membership is read again only when the heads moved, so pumps that change nothing skip the
  // reread.
  if (follow_membership_ && heads != membership_read_at_) {  // written here or taken in
    refresh_members(doc);
    membership_read_at_ = heads;
  }

  for (auto& [key, p] : peers_) {
    // A failed session restarts before anything else is done with that peer this pump.
    if (p.sync.failed) {
      restart(p, *p.sync.failed, now);
      continue;
    }
    if (!p.out) {
      if (now < p.redial_at) continue;
      p.out = endpoint_.dial(p.ticket, sync_alpn);
      // A dial that cannot start counts as a failure and backs off like any other.
      if (!p.out) restart(p, "the device has no address this endpoint can reach", now);
      continue;
    }
    // Nothing is said until both connections are up, since replies arrive on the incoming one.
    if (!p.out_up || !p.in) continue;
    // Our turn: they answered, we have something new, or they have been silent too long.
    const bool news = p.sync.sent_heads != heads;
    // Retrying stops once in step; a peer not in step is spoken to again after retry (300 ms by
    // default) has passed since our last send.
    const bool silent = !p.in_step && now - p.last_sent >= options_.retry;
    if (p.heard || news || silent) speak(doc, p, now);
    // In step means that the peer's last heads and the heads we last sent both equal ours.
    p.in_step = p.sync.their_heads == heads && p.sync.sent_heads == heads;
  }
  return changed;
}

std::vector<PeerStatus> Replicator::peers() const {
  std::vector<PeerStatus> out;
  // Connected means that both directions are up.
  for (const auto& [key, p] : peers_) out.push_back({key, p.out_up && p.in.has_value(), p.in_step, p.last_failure});
  return out;
}

}  // namespace replica
