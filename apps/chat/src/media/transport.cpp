/*
 * Keeps the caller's bookkeeping of enabled kinds and allowed people without duplicates, gives the
 * loopback transport a bounded queue in memory, and picks the transport a window starts with.
 */
#include "media/transport.h"

#include <algorithm>
#include <cstdlib>

#include "media/peer_transport.h"

namespace chat {

void MediaTransport::enable_kind(MediaKind kind) {
  if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) kinds_.push_back(kind);
}

void MediaTransport::disable_kind(MediaKind kind) { std::erase(kinds_, kind); }

void MediaTransport::allow_peer(const std::string& person) {
  if (std::find(peers_.begin(), peers_.end(), person) == peers_.end()) peers_.push_back(person);
}

bool LoopbackTransport::send(MediaPacket packet) {
  // An invalid packet, or one arriving while 128 already wait, is refused and lost; drain hands
  // back at most 64 per call, oldest first.
  if (!valid(packet) || queue_.size() >= capacity) return false;
  queue_.push_back(std::move(packet));
  return true;
}

std::vector<MediaPacket> LoopbackTransport::drain() {
  std::vector<MediaPacket> out;
  while (!queue_.empty() && out.size() < 64) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

std::unique_ptr<MediaTransport> create_transport() {
  // Without both a session bus and a Wayland display the endpoint is never tried; if it fails to
  // start, loopback is used too.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("WAYLAND_DISPLAY")) {
    return std::make_unique<LoopbackTransport>();
  }
  auto peer = PeerTransport::create(p2p::EndpointOptions{.host = network_host()});
  if (!peer) return std::make_unique<LoopbackTransport>();
  return std::move(*peer);
}

}  // namespace chat
