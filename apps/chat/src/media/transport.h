#pragma once
// How call media reaches the other people in a call. The window owns one transport; the
// loopback one keeps media on this machine (screenshots, tests, and wherever the network
// endpoint cannot start), the networked one comes with the peer-to-peer endpoint.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_packet.h"

namespace chat {

class MediaTransport {
 public:
  virtual ~MediaTransport() = default;
  virtual bool is_networked() const = 0;
  virtual std::optional<std::string> local_ticket() const = 0;
  virtual bool connect(const std::string& ticket) = 0;
  virtual void enable_kind(MediaKind kind) = 0;
  virtual void disable_kind(MediaKind kind) = 0;
  virtual void allow_peer(const std::string& person) = 0;
  virtual bool send(MediaPacket packet) = 0;
  // Up to 64 packets that arrived, oldest first, without waiting.
  virtual std::vector<MediaPacket> drain() = 0;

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
  void enable_kind(MediaKind kind) override;
  void disable_kind(MediaKind kind) override;
  void allow_peer(const std::string& person) override;
  bool send(MediaPacket packet) override;
  std::vector<MediaPacket> drain() override;

 private:
  std::deque<MediaPacket> queue_;
};

// The transport a window starts with. Until the peer-to-peer endpoint exists this is the
// loopback one everywhere.
std::unique_ptr<MediaTransport> create_transport();

}  // namespace chat
