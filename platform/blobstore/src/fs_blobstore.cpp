/*
 * Stores blobs as files under a root, sharded by the first two hex digits of the id. Puts reserve
 * their size and count under mutex_, write outside it and give the reservation back on failure;
 * in_flight_ holds ids being written, so duplicates wait and removal refuses them. The counters
 * come from one scan the first time store or remove runs.
 */
#include "mirvane/fs_blobstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "blob_write.h"
#include "mirvane/blob_id.h"

namespace mirvane::blobstore {
namespace fs = std::filesystem;

namespace {

constexpr size_t shard_chars = 2;

// Same lowercase digit set as is_valid_id, so counted names match ids that can be stored.
bool is_hex_name(const std::string& name, size_t length) {
  return name.size() == length && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_blob_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

constexpr const char* too_large = "blob is larger than the store's limit";

}  // namespace

std::shared_ptr<FsBlobStore> FsBlobStore::open_default() {
  return std::make_shared<FsBlobStore>(default_root(), default_max_blob_bytes, default_max_store_bytes,
                                       default_max_blobs, default_max_image_side);
}

fs::path FsBlobStore::default_root() {
  const fs::path tail = fs::path("mirvane") / "blobs";
  // With XDG_DATA_HOME=/data the root is /data/mirvane/blobs; with it unset or relative and
  // HOME=/home/u, it is /home/u/.local/share/mirvane/blobs.
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    // Relative values are invalid there and would resolve against whatever
    // the working directory happens to be.
    if (fs::path p(xdg); p.is_absolute()) return p / tail;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "share" / tail;
  }
  return fs::path(".mirvane") / "blobs";
}

FsBlobStore::FsBlobStore(fs::path root, uint64_t max_blob_bytes, uint64_t max_store_bytes,
                         uint32_t max_blobs, uint32_t max_image_side)
    : root_(std::move(root)),
      max_blob_bytes_(max_blob_bytes),
      max_store_bytes_(max_store_bytes),
      max_blobs_(max_blobs),
      max_image_side_(max_image_side) {}

base::Result<std::string> FsBlobStore::put(std::span<const uint8_t> bytes) {
  // Checked before hashing, so an oversized input is refused without reading it.
  if (bytes.size() > max_blob_bytes_) return base::err(too_large);
  return store(id_of(bytes), bytes);
}

base::Result<std::string> FsBlobStore::put_checked(std::span<const uint8_t> bytes,
                                                   std::string_view expected_id) {
  // Shape first, then size, then hash, so a malformed claimed id fails without hashing.
  if (!is_valid_id(expected_id)) return base::err("blob id is not valid");
  if (bytes.size() > max_blob_bytes_) return base::err(too_large);
  std::string id = id_of(bytes);
  if (id != expected_id) return base::err("blob does not match its id");
  return store(std::move(id), bytes);
}

base::Result<std::string> FsBlobStore::store(std::string id, std::span<const uint8_t> bytes) {
  const fs::path final_path = path_of(id);
  const uint64_t size = bytes.size();
  {
    std::unique_lock lock(mutex_);
    scan_once(lock);
    // A second put of the same bytes waits for the first rather than
    // writing them again or reporting them stored before they are.
    in_flight_changed_.wait(lock, [&] { return !in_flight_.contains(id); });
    // Bytes already on disk return their id without being counted again.
    if (is_blob_file(final_path)) return id;
    // Comparing total_bytes_ with the maximum first keeps the subtraction from wrapping; with a
    // 256-byte limit, 250 stored and a 10-byte blob, 10 exceeds the 6 left and the put is refused.
    if (blob_count_ >= max_blobs_ || total_bytes_ > max_store_bytes_ ||
        size > max_store_bytes_ - total_bytes_) {
      return base::err("blob store is full");
    }
    total_bytes_ += size;
    ++blob_count_;
    in_flight_.insert(id);
  }

  // Written without the lock so other ids can be stored meanwhile; the reservation already counts
  // these bytes.
  auto written = write_blob(root_, final_path, bytes);

  std::lock_guard lock(mutex_);
  in_flight_.erase(id);
  in_flight_changed_.notify_all();
  // The reservation is given back so a failed write does not use up the quota.
  if (!written) {
    total_bytes_ -= size;
    --blob_count_;
    return base::err(written.error());
  }
  return id;
}

// Done under the lock, once: the counters must not be used before they
// describe what is already on disk.
void FsBlobStore::scan_once(std::unique_lock<std::mutex>&) {
  // Stale temp files go first; only regular files with 62-digit hex names inside 2-digit hex shard
  // directories are counted, and entries that give errors are skipped.
  if (scanned_) return;
  scanned_ = true;
  remove_stale_temp_files(root_);

  std::error_code ec;
  fs::directory_iterator shards(root_, ec);
  for (; !ec && shards != fs::directory_iterator(); shards.increment(ec)) {
    if (!is_hex_name(shards->path().filename().string(), shard_chars)) continue;
    std::error_code shard_ec;
    fs::directory_iterator blobs(shards->path(), shard_ec);
    for (; !shard_ec && blobs != fs::directory_iterator(); blobs.increment(shard_ec)) {
      if (!is_hex_name(blobs->path().filename().string(), 64 - shard_chars)) continue;
      std::error_code size_ec;
      if (!blobs->is_regular_file(size_ec)) continue;
      uint64_t size = blobs->file_size(size_ec);
      if (size_ec) continue;
      total_bytes_ += size;
      ++blob_count_;
    }
  }
}

fs::path FsBlobStore::path_of(std::string_view valid_id) const {
  return root_ / valid_id.substr(0, shard_chars) / valid_id.substr(shard_chars);
}

std::optional<std::vector<uint8_t>> FsBlobStore::get(std::string_view id) {
  if (!is_valid_id(id)) return std::nullopt;
  int fd = ::open(path_of(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Reads up to the size seen at open, retrying on EINTR; a short read yields nullopt rather
    // than partial bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

bool FsBlobStore::has(std::string_view id) { return is_valid_id(id) && is_blob_file(path_of(id)); }

std::optional<Sniffed> FsBlobStore::sniff(std::span<const uint8_t> bytes) {
  return sniff_header(bytes, max_image_side_);
}

bool FsBlobStore::remove(std::string_view id) {
  if (!is_valid_id(id)) return false;
  std::unique_lock lock(mutex_);
  scan_once(lock);
  if (in_flight_.contains(id)) return false;
  const fs::path p = path_of(id);
  std::error_code ec;
  if (!is_blob_file(p)) return false;
  const uintmax_t size = fs::file_size(p, ec);
  if (ec || !fs::remove(p, ec) || ec) return false;
  // Clamped so the counters never wrap below zero.
  total_bytes_ -= std::min<uint64_t>(total_bytes_, size);
  if (blob_count_ > 0) --blob_count_;
  return true;
}

BlobState FsBlobStore::state(std::string_view id) {
  if (!is_valid_id(id)) return BlobState::Missing;
  {
    std::lock_guard lock(mutex_);
    // In flight reads as Fetching; the disk check runs after the lock is released.
    if (in_flight_.contains(id)) return BlobState::Fetching;
  }
  return is_blob_file(path_of(id)) ? BlobState::Present : BlobState::Missing;
}

}  // namespace mirvane::blobstore
