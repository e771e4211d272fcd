#pragma once
// Attachments travel between the devices of a shared workspace. A device that lacks a
// message's blob asks a member for it by id; a member that holds it sends it in parts, and
// the asker keeps it only once the whole of it hashes to the id, within the store's size
// limit. A member that has not got it, stalls or sends something wrong is passed over for the
// next one, which goes on from where the last one got to.
//
// Frames travel one way on a connection, so each side answers over its own connection to
// the other, as the sync does. Everything runs on the thread that pumps it.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirvane/blobstore.h"
#include "p2p/endpoint.h"

namespace chat {

class BlobExchange {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr const char* alpn = "ruvo-chat-blobs/0";

  struct Limits {
    uint64_t max_blob_bytes = 32ull << 20;  // as the store takes
    size_t part_bytes = 256 << 10;
    size_t fetches_at_once = 2;             // each holds at most one blob in memory
    size_t answers_at_once = 2;             // likewise
    size_t wanted_at_most = 512;            // waiting to be fetched
    std::chrono::milliseconds stall{4000};  // a member that sends nothing for this long is passed over
    std::chrono::seconds retry_after{30};   // a blob no member had is asked for again after this
  };

  BlobExchange(p2p::Endpoint& endpoint, std::shared_ptr<mirvane::blobstore::BlobStore> store, Limits limits);
  BlobExchange(p2p::Endpoint& endpoint, std::shared_ptr<mirvane::blobstore::BlobStore> store)
      : BlobExchange(endpoint, std::move(store), Limits{}) {}

  // The member devices: the only ones asked and answered.
  void set_members(const std::vector<p2p::Ticket>& members);
  // The members connected now (by the sync): asked before the others.
  void set_reachable(std::set<p2p::PublicKey> reachable) { reachable_ = std::move(reachable); }
  // Asks for a blob this device lacks. False when too many are waiting or the id is not one.
  bool want(std::string_view id);
  bool fetching(std::string_view id) const;
  // The blobs stored since the last call.
  std::vector<std::string> take_arrived();

  // What the endpoint delivered for this protocol.
  void take(const p2p::Received& frame, Clock::time_point now = Clock::now());
  void take(const p2p::ConnectionEvent& event);
  // Asks, answers and moves stalled fetches on.
  void pump(Clock::time_point now = Clock::now());

 private:
  struct Fetch {
    std::vector<uint8_t> bytes;
    uint64_t total = 0;  // as the member sending it says; 0 until its first part
    std::optional<p2p::PublicKey> asked;
    std::set<p2p::PublicKey> passed_over;
    Clock::time_point last_heard{};
  };
  struct Answer {
    p2p::PublicKey to;
    std::string id;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t next = 0;
    Clock::time_point last_sent{};
  };

  std::optional<p2p::ConnectionId> connection_to(const p2p::PublicKey& key);
  bool send(const p2p::PublicKey& to, std::vector<uint8_t> frame);
  void ask_next(const std::string& id, Fetch& f, Clock::time_point now);
  void on_part(const p2p::PublicKey& from, const std::string& id, uint64_t offset, uint64_t total,
               std::span<const uint8_t> data, Clock::time_point now);
  void on_ask(const p2p::PublicKey& from, const std::string& id, uint64_t offset, Clock::time_point now);

  p2p::Endpoint& endpoint_;
  std::shared_ptr<mirvane::blobstore::BlobStore> store_;
  Limits limits_;
  std::vector<p2p::Ticket> members_;
  std::set<p2p::PublicKey> reachable_;
  std::map<p2p::PublicKey, p2p::ConnectionId> out_;
  std::deque<std::string> wanted_;
  std::map<std::string, Fetch, std::less<>> fetches_;
  std::map<std::string, Clock::time_point, std::less<>> nobody_had_;
  std::deque<Answer> answers_;
  std::vector<std::string> arrived_;
};

}  // namespace chat
