#pragma once
// The window's transport as two threads use it: the media clock sends and takes voice, the
// window connects to the call and sends video. Every call on a transport is short and never
// waits on the network, so one lock around each keeps them apart without stalling either.

#include <memory>
#include <mutex>

#include "media/transport.h"

namespace chat {

class SharedTransport final : public MediaTransport {
 public:
  explicit SharedTransport(std::unique_ptr<MediaTransport> inner) : inner_(std::move(inner)) {}
  // Puts another transport in its place, for tests that bring their own.
  void replace(std::unique_ptr<MediaTransport> inner) {
    std::lock_guard lock(m_);
    inner_ = std::move(inner);
  }

  bool is_networked() const override {
    std::lock_guard lock(m_);
    return inner_->is_networked();
  }
  std::optional<std::string> local_ticket() const override {
    std::lock_guard lock(m_);
    return inner_->local_ticket();
  }
  bool connect(const std::string& ticket) override {
    std::lock_guard lock(m_);
    return inner_->connect(ticket);
  }
  void set_call_peers(const std::vector<CallPeer>& peers) override {
    std::lock_guard lock(m_);
    inner_->set_call_peers(peers);
  }
  bool send(MediaPacket packet) override {
    std::lock_guard lock(m_);
    return inner_->send(std::move(packet));
  }
  std::vector<MediaPacket> drain() override {
    std::lock_guard lock(m_);
    return inner_->drain();
  }
  std::optional<SendingFigures> sending() const override {
    std::lock_guard lock(m_);
    return inner_->sending();
  }

 private:
  mutable std::mutex m_;
  std::unique_ptr<MediaTransport> inner_;
};

}  // namespace chat
