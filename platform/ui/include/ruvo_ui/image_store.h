#pragma once
// Loads pictures by URL off the UI thread and keeps them decoded.
//
// The application supplies the source that turns a URL into encoded bytes; the store calls
// it on its worker thread, decodes with a size limit and caches the result. Drawing code
// asks every frame; the first ask starts the load.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ruvo_ui/image.h"

namespace ruvo_ui {

class ImageStore {
 public:
  using Source = std::function<std::optional<std::vector<uint8_t>>(std::string_view url)>;

  struct Limits {
    uint32_t max_side = 16384;                 // a header claiming more is refused unread
    uint64_t max_pixels = 40ull * 1000 * 1000;  // about 160 MB decoded
    size_t max_queued = 64;                     // further requests wait for room
    size_t max_cached = 256;                    // decoded pictures kept; the oldest go first
  };

  enum class Status { Pending, Ready, Failed };
  struct Lookup {
    Status status = Status::Pending;
    Image image;
  };

  explicit ImageStore(Source source);
  ImageStore(Source source, Limits limits);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  Lookup get(const std::string& url);
  // Forgets a picture that failed to load, so that the next `get` tries again: its source may
  // hold it now (a blob that arrived from another device).
  void retry(const std::string& url);
  // Loads still to finish, including requests waiting for room in the queue.
  size_t pending() const;
  bool is_loading() const { return pending() > 0; }
  // Blocks until nothing is loading, or the timeout passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    Status status = Status::Pending;
    Image image;
    bool queued = false;
    uint64_t used = 0;
  };

  void run();
  void evict_locked();

  Source source_;
  Limits limits_;
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> queue_;
  size_t in_flight_ = 0;
  uint64_t clock_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// Decodes encoded bytes with the store's limits; nothing when the bytes are not a picture
// or the picture is too large. Exposed for the fuzzer.
std::optional<Image> decode_image(const std::vector<uint8_t>& bytes, uint32_t max_side, uint64_t max_pixels);

}  // namespace ruvo_ui
