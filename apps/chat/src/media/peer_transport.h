#pragma once
// Call media over the peer-to-peer endpoint: one outgoing connection to each person in the
// call, each carrying this side's packets on one stream; their connections to us carry theirs.
// Both ends prove the key their ticket names, and a packet counts only if its sender is the
// person whose ticket holds the key that sent it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/transport.h"
#include "p2p/endpoint.h"

namespace chat {

class PeerTransport final : public MediaTransport {
 public:
  static constexpr const char* alpn = "ruvo-chat-media/0";
  // A fresh key on every start, so the endpoint's identity changes with each run.
  static base::Result<std::unique_ptr<PeerTransport>> create(p2p::EndpointOptions options = {});

  bool is_networked() const override { return true; }
  std::optional<std::string> local_ticket() const override { return ticket_; }
  bool connect(const std::string& ticket) override;
  void set_call_peers(const std::vector<CallPeer>& peers) override;
  bool send(MediaPacket packet) override;
  std::vector<MediaPacket> drain() override;
  std::optional<SendingFigures> sending() const override;

  const p2p::Endpoint& endpoint() const { return *endpoint_; }

 private:
  using Clock = std::chrono::steady_clock;
  explicit PeerTransport(std::unique_ptr<p2p::Endpoint> endpoint);
  void take_events();

  std::unique_ptr<p2p::Endpoint> endpoint_;
  std::string ticket_;
  std::map<std::string, p2p::ConnectionId> outgoing_;  // by ticket text
  // Attempts to one ticket are spaced out, 1 s doubling to 30 s, until one comes up.
  struct Backoff {
    Clock::time_point next{};
    std::chrono::seconds delay{1};
  };
  std::map<std::string, Backoff> backoff_;
  std::map<p2p::ConnectionId, std::string> dialled_;  // connection → ticket, for the backoff
  std::vector<CallPeer> peers_;
  std::map<p2p::PublicKey, std::string> people_;  // proven key → the person whose ticket holds it
  uint64_t refused_ = 0;
};

// The machine's address that peers on its network can reach: the first running IPv4
// interface that is not loopback, else loopback.
std::string local_address();
// Where this program takes connections from other devices: RUVO_CHAT_HOST when set (say
// 127.0.0.1, for people sharing one machine), else `local_address()`.
std::string network_host();

}  // namespace chat
