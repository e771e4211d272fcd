/*
 * Decodes images fetched by URL on one background thread and keeps a bounded cache of the results.
 * get() registers a URL, queues it if there is room and returns its current status and image at
 * once. The worker in run() pops URLs, fetches bytes through the source callback outside the lock,
 * decodes them with decode_image and records Ready or Failed. A single mutex guards the entries,
 * the queue and the flags; wake_ wakes the worker and idle_ wakes callers of wait_idle(). The
 * worker starts in the constructor and is joined in the destructor.
 */
#include "ruvo_ui/image_store.h"

#include "mirvane/sniff.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace ruvo_ui {

std::optional<Image> decode_image(const std::vector<uint8_t>& bytes, uint32_t max_side, uint64_t max_pixels) {
  // Only the formats people share, recognised by their header: bytes from peers never reach
  // the decoders of rarer formats, nor one chosen by guessing.
  const auto sniffed = mirvane::blobstore::sniff_header(bytes, max_side);
  if (!sniffed) return std::nullopt;
  const char* format = nullptr;
  switch (sniffed->type) {
    case mirvane::blobstore::ImageType::Png: format = "png"; break;
    case mirvane::blobstore::ImageType::Jpeg: format = "jpeg"; break;
    case mirvane::blobstore::ImageType::Gif: format = "gif"; break;
    case mirvane::blobstore::ImageType::Webp: format = "webp"; break;
    case mirvane::blobstore::ImageType::Bmp: format = "bmp"; break;
  }
  // The array wraps the caller's bytes without copying them, so `bytes` must outlive the reader,
  // which it does because everything here is local.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  // Keeps the reader on the sniffed format, so content that claims another format is not decoded
  // by another plugin.
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(true);
  // Refuse by the header before any pixel memory is taken.
  const QSize size = reader.size();
  // An invalid size means the header gave none; the check after read() covers that case.
  if (size.isValid()) {
    if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
    if (static_cast<uint32_t>(size.width()) > max_side || static_cast<uint32_t>(size.height()) > max_side) {
      return std::nullopt;
    }
    if (static_cast<uint64_t>(size.width()) * static_cast<uint64_t>(size.height()) > max_pixels) return std::nullopt;
  }
  // The limit is in megabytes at four bytes per pixel, plus one, capped at 1024. For example,
  // max_pixels 4,000,000 gives 16,000,000 / 1,048,576 = 15, so the limit is 16.
  reader.setAllocationLimit(static_cast<int>(std::min<uint64_t>(max_pixels * 4 / (1024 * 1024) + 1, 1024)));
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // Checked again after decoding, because the size could not be checked up front when the header
  // gave none.
  if (static_cast<uint64_t>(image.width()) * static_cast<uint64_t>(image.height()) > max_pixels) return std::nullopt;
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return Image(std::make_shared<const QImage>(std::move(image)));
}

ImageStore::ImageStore(Source source) : ImageStore(std::move(source), Limits{}) {}

ImageStore::ImageStore(Source source, Limits limits) : source_(std::move(source)), limits_(limits) {
  // The thread starts last, so every member it reads is already built.
  worker_ = std::thread([this] { run(); });
}

ImageStore::~ImageStore() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker's wait predicate cannot miss it. Work still queued is
    // dropped, and an image being decoded is finished before join() returns.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

ImageStore::Lookup ImageStore::get(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(url);
  Entry& e = it->second;
  e.used = ++clock_;
  // A request that finds the queue full stays Pending and unqueued. A later get() or the worker's
  // refill loop queues it.
  if (e.status == Status::Pending && !e.queued && queue_.size() < limits_.max_queued) {
    e.queued = true;
    queue_.push_back(url);
    wake_.notify_one();
  }
  // Eviction runs only when this call added an entry, so repeated asks for known URLs never shrink
  // the cache.
  if (inserted) evict_locked();
  return {e.status, e.image};
}

void ImageStore::retry(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(url); it != entries_.end() && it->second.status == Status::Failed) {
    // Only failed entries are dropped, so the next get() starts a fresh fetch; pending or ready
    // entries are left alone.
    entries_.erase(it);
  }
}

size_t ImageStore::pending() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [url, e] : entries_)
    if (e.status == Status::Pending) ++n;
  return n;
}

// Returns false if some entry is still Pending when the timeout runs out.
bool ImageStore::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] {
    for (const auto& [url, e] : entries_)
      if (e.status == Status::Pending) return false;
    return true;
  });
}

void ImageStore::evict_locked() {
  // Each pass scans every entry for the least recently used one that is not Pending. If every
  // entry is Pending, the loop stops with the cache still over its limit.
  while (entries_.size() > limits_.max_cached) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.status == Status::Pending) continue;  // still wanted by the worker
      if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

void ImageStore::run() {
  for (;;) {
    std::string url;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping is checked before the queue, so the destructor does not wait for queued work.
      if (stopping_) return;
      url = std::move(queue_.front());
      queue_.pop_front();
      ++in_flight_;
    }
    std::optional<Image> image;
    // The fetch and the decode run without the lock, so get() is never blocked by slow I/O. A
    // missing source or no bytes counts as a failure.
    if (auto bytes = source_ ? source_(url) : std::nullopt) {
      image = decode_image(*bytes, limits_.max_side, limits_.max_pixels);
    }
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      if (auto it = entries_.find(url); it != entries_.end()) {
        it->second.status = image ? Status::Ready : Status::Failed;
        if (image) it->second.image = std::move(*image);
        it->second.queued = false;
      }
      // Requests that found the queue full are retried on their next ask; give them room.
      for (auto& [u, e] : entries_) {
        // Fills the queue back up to max_queued with entries that were turned away while it was
        // full.
        if (queue_.size() >= limits_.max_queued) break;
        if (e.status == Status::Pending && !e.queued) {
          e.queued = true;
          queue_.push_back(u);
        }
      }
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    idle_.notify_all();
  }
}

}  // namespace ruvo_ui
