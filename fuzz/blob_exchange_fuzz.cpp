// Frames from a member on the attachments protocol: whatever arrives, the exchange keeps to
// its bounds and stores nothing that does not hash to its id. One device waits for a blob
// (so that parts are taken) and holds another (so that asks are answered); the first byte
// says whether the frame comes from the member asked or from another one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "mirvane/blob_id.h"
#include "share/blob_exchange.h"

namespace {

// In memory, so that the fuzzer does not write files; it checks as the real store does.
class MemoryStore : public mirvane::blobstore::BlobStore {
 public:
  base::Result<std::string> put(std::span<const uint8_t> b) override {
    const std::string id = mirvane::blobstore::id_of(b);
    blobs_[id].assign(b.begin(), b.end());
    return id;
  }
  base::Result<std::string> put_checked(std::span<const uint8_t> b, std::string_view id) override {
    if (mirvane::blobstore::id_of(b) != id) return base::err("not the blob named");
    return put(b);
  }
  std::optional<std::vector<uint8_t>> get(std::string_view id) override {
    const auto it = blobs_.find(std::string(id));
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  bool has(std::string_view id) override { return blobs_.contains(std::string(id)); }
  std::optional<mirvane::blobstore::Sniffed> sniff(std::span<const uint8_t>) override { return std::nullopt; }
  mirvane::blobstore::BlobState state(std::string_view id) override {
    return has(id) ? mirvane::blobstore::BlobState::Present : mirvane::blobstore::BlobState::Missing;
  }
  bool remove(std::string_view id) override { return blobs_.erase(std::string(id)) > 0; }
  size_t count() const { return blobs_.size(); }

 private:
  std::map<std::string, std::vector<uint8_t>> blobs_;
};

struct World {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::unique_ptr<p2p::Endpoint> endpoint = p2p::Endpoint::create(*p2p::SecretKey::generate()).value();
  p2p::PublicKey member = p2p::SecretKey::generate()->public_key();
  p2p::PublicKey stranger = p2p::SecretKey::generate()->public_key();
  std::string wanted = mirvane::blobstore::id_of(std::vector<uint8_t>{'w', 'a', 'n', 't', 'e', 'd'});
  std::unique_ptr<chat::BlobExchange> exchange;

  World() {
    chat::BlobExchange::Limits limits;
    limits.max_blob_bytes = 1 << 16;
    exchange = std::make_unique<chat::BlobExchange>(*endpoint, store, limits);
    // The member is at a port nobody answers: what is sent to it waits, as to a slow peer.
    exchange->set_members({p2p::Ticket{member, {p2p::IpAddr{"127.0.0.1", 9}}}, endpoint->ticket()});
    (void)store->put(std::vector<uint8_t>{'h', 'e', 'l', 'd'});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  w.exchange->want(w.wanted);
  w.exchange->pump();
  p2p::Received r;
  r.peer = data[0] & 1 ? w.stranger : w.member;
  r.alpn = chat::BlobExchange::alpn;
  r.frame.assign(data + 1, data + size);
  const size_t before = w.store->count();
  w.exchange->take(r);
  w.exchange->pump();
  // Only the wanted blob can come in, and only as the bytes it is named for (the store
  // checks); then it goes again, so that it stays wanted.
  if (w.store->count() > before + 1 || (w.store->count() > before && !w.store->has(w.wanted))) __builtin_trap();
  w.store->remove(w.wanted);
  (void)w.exchange->take_arrived();
  return 0;
}
