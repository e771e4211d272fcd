// A 32 MiB attachment between two devices on 127.0.0.1, each pumping its blob exchange on
// a thread of its own as a window or a serving tool would: the time from asking to holding
// it, verified, in the asker's store, and the rate that makes.
// Arguments are ignored (the benchmark runner passes its own).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "mirvane/fs_blobstore.h"
#include "share/blob_exchange.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Device {
  std::shared_ptr<mirvane::blobstore::FsBlobStore> store;
  std::unique_ptr<p2p::Endpoint> endpoint = p2p::Endpoint::create(*p2p::SecretKey::generate()).value();
  std::unique_ptr<chat::BlobExchange> exchange;

  explicit Device(const fs::path& root)
      : store(std::make_shared<mirvane::blobstore::FsBlobStore>(root, 32ull << 20, 256ull << 20, 64, 16384)),
        exchange(std::make_unique<chat::BlobExchange>(*endpoint, store)) {}
  void pump() {
    for (auto& e : endpoint->events()) exchange->take(e);
    for (auto& r : endpoint->receive(64, 1ms)) exchange->take(r);
    exchange->pump();
  }
};

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("ruvo-blob-bench-" + std::to_string(::getpid()));
  {
    Device holder(root / "holder"), asker(root / "asker");
    const std::vector<p2p::Ticket> members{holder.endpoint->ticket(), asker.endpoint->ticket()};
    holder.exchange->set_members(members);
    asker.exchange->set_members(members);
    std::vector<uint8_t> blob(32u << 20);
    uint64_t x = 88172645463325252ull;
    for (auto& b : blob) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    const std::string id = *holder.store->put(blob);

    std::atomic<bool> done{false};
    std::thread serving([&] {
      while (!done) holder.pump();
    });
    const auto t0 = std::chrono::steady_clock::now();
    asker.exchange->want(id);
    const auto give_up = t0 + 60s;
    while (!asker.store->has(id) && std::chrono::steady_clock::now() < give_up) asker.pump();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    serving.join();
    const bool same = asker.store->get(id) == blob;
    std::printf("blob.32MiB_fetch %.0f ms%s\n", s * 1000, same ? "" : " (not stored whole)");
    std::printf("blob.32MiB_rate %.0f MB/s\n", static_cast<double>(blob.size()) / s / 1e6);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
