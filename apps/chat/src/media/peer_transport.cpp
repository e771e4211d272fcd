#include "media/peer_transport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

namespace chat {

base::Result<std::unique_ptr<PeerTransport>> PeerTransport::create(p2p::EndpointOptions options) {
  auto key = p2p::SecretKey::generate();
  if (!key) return base::err(key.error());
  // A call sends a packet every few tens of milliseconds each way: each is acknowledged as
  // it is read, not by a timer of its own.
  options.ack_threshold = 1;
  auto endpoint = p2p::Endpoint::create(*key, std::move(options));
  if (!endpoint) return base::err(endpoint.error());
  return std::unique_ptr<PeerTransport>(new PeerTransport(std::move(*endpoint)));
}

PeerTransport::PeerTransport(std::unique_ptr<p2p::Endpoint> endpoint)
    : endpoint_(std::move(endpoint)), ticket_(p2p::serialize_ticket(endpoint_->ticket())) {
  // Nobody is admitted until there is a call.
  endpoint_->listen(alpn, {});
}

bool PeerTransport::connect(const std::string& ticket) {
  if (ticket == ticket_) return true;
  take_events();
  if (auto it = outgoing_.find(ticket); it != outgoing_.end()) {
    if (endpoint_->is_open(it->second)) return true;
    outgoing_.erase(it);  // ended: dial again once its backoff allows
  }
  Backoff& b = backoff_[ticket];
  const auto now = Clock::now();
  if (now < b.next) return false;
  auto parsed = p2p::parse_ticket(ticket);
  if (!parsed) {
    backoff_.erase(ticket);
    return false;
  }
  const auto id = endpoint_->dial(*parsed, alpn);
  if (!id) return false;
  b.next = now + b.delay;
  b.delay = std::min(b.delay * 2, std::chrono::seconds(30));
  outgoing_[ticket] = *id;
  dialled_[*id] = ticket;
  return true;
}

void PeerTransport::set_call_peers(const std::vector<CallPeer>& unsorted) {
  // The call's list comes in the order it is drawn, which changes with who is talking.
  std::vector<CallPeer> peers = unsorted;
  std::sort(peers.begin(), peers.end(),
            [](const CallPeer& a, const CallPeer& b) { return std::tie(a.person, a.ticket) < std::tie(b.person, b.ticket); });
  if (peers == peers_) return;
  peers_ = peers;
  if (peers.empty()) (void)endpoint_->receive(SIZE_MAX);  // nothing of a call left behind reaches the next
  std::set<std::string> tickets;
  std::set<p2p::PublicKey> claimed_twice;
  people_.clear();
  for (const CallPeer& p : peers) {
    auto parsed = p2p::parse_ticket(p.ticket);
    if (!parsed || p.ticket == ticket_) continue;
    tickets.insert(p.ticket);
    // Someone who publishes another's ticket must not take that person's packets: a key
    // two people claim counts for neither.
    if (auto [it, fresh] = people_.try_emplace(parsed->id, p.person); !fresh && it->second != p.person) {
      claimed_twice.insert(parsed->id);
    }
  }
  for (const p2p::PublicKey& key : claimed_twice) people_.erase(key);
  std::vector<p2p::PublicKey> admitted;
  for (const auto& [key, person] : people_) admitted.push_back(key);
  // Also closes incoming connections from anyone who left.
  endpoint_->listen(alpn, std::move(admitted));
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (tickets.contains(it->first)) {
      ++it;
      continue;
    }
    endpoint_->close(it->second);
    it = outgoing_.erase(it);
  }
  std::erase_if(backoff_, [&](const auto& b) { return !tickets.contains(b.first); });
}

bool PeerTransport::send(MediaPacket packet) {
  auto bytes = encode_packet(packet);
  if (!bytes) return false;
  // Encoded once; every connection shares the bytes.
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (endpoint_->send(it->second, shared)) {
      ++it;
    } else if (endpoint_->is_open(it->second)) {
      ++refused_;  // its queue is full: this copy is dropped
      ++it;
    } else {
      it = outgoing_.erase(it);
    }
  }
  return true;
}

std::optional<SendingFigures> PeerTransport::sending() const {
  std::optional<SendingFigures> worst;
  for (const auto& [ticket, id] : outgoing_) {
    const auto path = endpoint_->path(id);
    if (!path) continue;
    if (!worst) worst = SendingFigures{.refused = refused_};
    worst->rtt = std::max(worst->rtt, path->rtt);
    worst->queued = std::max(worst->queued, path->rtt - path->min_rtt);
    worst->waiting_bytes = std::max(worst->waiting_bytes, path->waiting_bytes);
  }
  return worst;
}

std::vector<MediaPacket> PeerTransport::drain() {
  take_events();
  std::vector<MediaPacket> out;
  for (p2p::Received& r : endpoint_->receive(64)) {
    auto packet = decode_packet(r.frame);
    if (!packet) continue;
    // The sender named inside must be the person whose ticket holds the key that sent it.
    const auto who = people_.find(r.peer);
    if (who == people_.end() || who->second != packet->sender) continue;
    packet->arrived = r.arrived;
    out.push_back(std::move(*packet));
  }
  return out;
}

void PeerTransport::take_events() {
  for (const p2p::ConnectionEvent& e : endpoint_->events()) {
    const auto dialled = dialled_.find(e.id);
    if (dialled == dialled_.end()) continue;
    // A connection that came up resets its ticket's backoff.
    if (!e.end) {
      if (auto b = backoff_.find(dialled->second); b != backoff_.end()) b->second.delay = std::chrono::seconds(1);
    } else {
      dialled_.erase(dialled);
    }
  }
}

std::string local_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) {
      found = text;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

std::string network_host() {
  const char* host = std::getenv("RUVO_CHAT_HOST");
  return host && *host ? std::string(host) : local_address();
}

}  // namespace chat
