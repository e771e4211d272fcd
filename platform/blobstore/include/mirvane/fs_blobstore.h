#pragma once
// The blob store on the local disk: root/<first 2 hex>/<other 62 hex>.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "mirvane/blobstore.h"

namespace mirvane::blobstore {

// The limits the app runs with; tests use smaller ones.
inline constexpr uint64_t default_max_blob_bytes = 32ull << 20;
inline constexpr uint64_t default_max_store_bytes = 256ull << 20;
inline constexpr uint32_t default_max_blobs = 8192;

class FsBlobStore : public BlobStore {
 public:
  // $XDG_DATA_HOME/mirvane/blobs if that is absolute, else
  // $HOME/.local/share/mirvane/blobs, else .mirvane/blobs.
  static std::filesystem::path default_root();
  // The store the app keeps attachments in: at the default root, with the default limits.
  static std::shared_ptr<FsBlobStore> open_default();

  // The root need not exist yet. Blobs above max_blob_bytes, and puts that
  // would take the store above max_store_bytes or max_blobs, are refused;
  // sniff refuses images with a side above max_image_side.
  FsBlobStore(std::filesystem::path root, uint64_t max_blob_bytes, uint64_t max_store_bytes,
              uint32_t max_blobs, uint32_t max_image_side);

  base::Result<std::string> put(std::span<const uint8_t> bytes) override;
  base::Result<std::string> put_checked(std::span<const uint8_t> bytes,
                                        std::string_view expected_id) override;
  std::optional<std::vector<uint8_t>> get(std::string_view id) override;
  bool has(std::string_view id) override;
  std::optional<Sniffed> sniff(std::span<const uint8_t> bytes) override;
  BlobState state(std::string_view id) override;
  bool remove(std::string_view id) override;

 private:
  base::Result<std::string> store(std::string id, std::span<const uint8_t> bytes);
  void scan_once(std::unique_lock<std::mutex>& held);
  std::filesystem::path path_of(std::string_view valid_id) const;

  const std::filesystem::path root_;
  const uint64_t max_blob_bytes_;
  const uint64_t max_store_bytes_;
  const uint32_t max_blobs_;
  const uint32_t max_image_side_;

  std::mutex mutex_;
  std::condition_variable in_flight_changed_;
  bool scanned_ = false;
  // Include blobs still being written, so concurrent puts cannot overshoot.
  uint64_t total_bytes_ = 0;
  uint32_t blob_count_ = 0;
  std::set<std::string, std::less<>> in_flight_;
};

}  // namespace mirvane::blobstore
