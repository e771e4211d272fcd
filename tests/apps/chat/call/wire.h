#pragma once
// A pair of in-memory transports for the media threads' tests: what one end sends, the
// other drains.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/transport.h"

namespace chat {

// Two ends of a wire: what one sends, the other drains. Safe from any thread.
class Wire {
 public:
  class End final : public MediaTransport {
   public:
    End(Wire& w, int side) : w_(w), side_(side) {}
    bool is_networked() const override { return false; }
    std::optional<std::string> local_ticket() const override { return "wire"; }
    bool connect(const std::string&) override { return true; }
    void set_call_peers(const std::vector<CallPeer>&) override {}
    bool send(MediaPacket p) override {
      std::lock_guard lock(w_.m_);
      auto& q = w_.queues_[1 - side_];
      if (q.size() >= 128) return false;
      if (w_.lose && w_.lose(p)) return true;  // sent, and lost on the way
      q.push_back(std::move(p));
      return true;
    }
    std::vector<MediaPacket> drain() override {
      std::lock_guard lock(w_.m_);
      auto& q = w_.queues_[side_];
      std::vector<MediaPacket> out;
      while (!q.empty() && out.size() < 64) {
        out.push_back(std::move(q.front()));
        q.pop_front();
      }
      return out;
    }
    std::optional<SendingFigures> sending() const override {
      std::lock_guard lock(w_.m_);
      return w_.figures_;
    }

   private:
    Wire& w_;
    int side_;
  };
  End a{*this, 0}, b{*this, 1};
  // Packets for which this says yes are lost on the way. Set it before either end sends.
  std::function<bool(const MediaPacket&)> lose;
  // What both ends report of their paths from now on.
  void report(std::optional<SendingFigures> f) {
    std::lock_guard lock(m_);
    figures_ = f;
  }
  bool empty() {
    std::lock_guard lock(m_);
    return queues_[0].empty() && queues_[1].empty();
  }

 private:
  std::mutex m_;
  std::deque<MediaPacket> queues_[2];
  std::optional<SendingFigures> figures_;
};

}  // namespace chat
