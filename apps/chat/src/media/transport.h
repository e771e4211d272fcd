#pragma once
// How call media reaches the other people in a call. The window owns one transport; the
// loopback one keeps media on this machine (screenshots, tests, and wherever the network
// endpoint cannot start), the networked one comes with the peer-to-peer endpoint.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_packet.h"

namespace chat {

// Someone else in the local person's call, and the ticket they published there.
struct CallPeer {
  std::string person;
  std::string ticket;
  bool operator==(const CallPeer&) const = default;
};

// How sending to the others is going, on the worst of their paths.
struct SendingFigures {
  std::chrono::microseconds rtt{0};
  std::chrono::microseconds queued{0};  // the round trip above its least: time spent in queues
  size_t waiting_bytes = 0;             // sent here and not yet acknowledged there
  uint64_t refused = 0;                 // packets turned away by a full queue, ever
};

class MediaTransport {
 public:
  virtual ~MediaTransport() = default;
  virtual bool is_networked() const = 0;
  virtual std::optional<std::string> local_ticket() const = 0;
  virtual bool connect(const std::string& ticket) = 0;
  void enable_kind(MediaKind kind);
  void disable_kind(MediaKind kind);
  void allow_peer(const std::string& person);
  // Everyone the local person is in a call with, once a frame; empty outside a call. Media
  // goes to these people only, comes from these people only, and connections to anyone
  // else are closed.
  virtual void set_call_peers(const std::vector<CallPeer>& peers) = 0;
  virtual bool send(MediaPacket packet) = 0;
  // Up to 64 packets that arrived, oldest first, without waiting.
  virtual std::vector<MediaPacket> drain() = 0;
  // None where nothing is measured: on this machine nothing queues.
  virtual std::optional<SendingFigures> sending() const { return std::nullopt; }

  // Bookkeeping for the caller: what it enabled and whom it allowed.
  const std::vector<MediaKind>& enabled_kinds() const { return kinds_; }
  const std::vector<std::string>& allowed_peers() const { return peers_; }

 protected:
  std::vector<MediaKind> kinds_;
  std::vector<std::string> peers_;
};

class LoopbackTransport : public MediaTransport {
 public:
  static constexpr size_t capacity = 128;
  bool is_networked() const override { return false; }
  std::optional<std::string> local_ticket() const override { return "sim://local"; }
  bool connect(const std::string&) override { return true; }
  void set_call_peers(const std::vector<CallPeer>&) override {}
  bool send(MediaPacket packet) override;
  std::vector<MediaPacket> drain() override;

 private:
  std::deque<MediaPacket> queue_;
};

// The transport a window starts with: the networked one in a desktop session, the loopback
// one without a session bus or a Wayland display, or when the endpoint does not start.
std::unique_ptr<MediaTransport> create_transport();

}  // namespace chat
