#include "ruvo_ui/persist.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/durable_file.h"
#include "crdt/document.h"
#include "crdt/storage.h"
#include "identity/atomic_file.h"

namespace ruvo_ui::persist {
namespace {

namespace fs = std::filesystem;

class MemorySession : public Session {
 public:
  explicit MemorySession(std::unique_ptr<crdt::Document> doc, std::optional<std::string> notice = {})
      : doc_(std::move(doc)), notice_(std::move(notice)) {}
  crdt::Document& doc() override { return *doc_; }
  void note_changes() override {}
  void flush() override {}
  size_t saved_changes() const override { return 0; }
  std::optional<std::string> take_notice() override { return std::exchange(notice_, std::nullopt); }
  std::optional<fs::path> path() const override { return std::nullopt; }

 private:
  std::unique_ptr<crdt::Document> doc_;
  std::optional<std::string> notice_;
};

// Far above any real workspace; a bound so that a damaged size never asks for all memory.
constexpr uint64_t max_document_bytes = uint64_t{1} << 32;

base::Result<std::vector<uint8_t>> read_document_file(const fs::path& p) {
  return base::durable::read_regular_file(p, max_document_bytes);
}

std::string timestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves a file we could not load out of the way under a name no earlier copy has: two
// failures within a second must not leave only the second.
std::variant<fs::path, std::string> move_aside(const fs::path& path) {
  const std::string base = path.string() + ".unreadable-" + timestamp();
  for (int n = 1; n < 1000; ++n) {
    const fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::string(std::strerror(errno));
    // A filesystem without no-replace renames: a hard link fails on an existing name too.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      return aside;
    }
    if (errno != EEXIST) return std::string(std::strerror(errno));
  }
  return std::string("too many copies are kept already");
}

// Appends records and compacts on its own thread; the UI thread only hands it bytes.
class FileSession : public Session {
 public:
  // What the file holds: its length, its first chunk's and how many chunks.
  struct FileShape {
    size_t bytes = 0;
    size_t snapshot_bytes = 0;
    size_t chunks = 1;
  };

  FileSession(fs::path path, Options options, std::unique_ptr<crdt::Document> doc, DocumentLock lock, FileShape shape,
              std::optional<std::string> notice)
      : path_(std::move(path)),
        options_(options),
        doc_(std::move(doc)),
        lock_(std::move(lock)),
        queued_(doc_->change_count()),
        shape_(shape),
        notice_(std::move(notice)) {
    saved_ = queued_;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    writing_ = worth_compacting(0);  // see run()
    saver_ = std::thread([this] { run(); });
  }

  ~FileSession() override {
    note_changes();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    saver_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  crdt::Document& doc() override { return *doc_; }

  void note_changes() override {
    const size_t count = doc_->change_count();
    if (count == queued_) return;
    std::vector<uint8_t> record = crdt::save_from(*doc_, queued_);
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) first_pending_ = std::chrono::steady_clock::now();
      pending_.insert(pending_.end(), record.begin(), record.end());
      pending_upto_ = count;
    }
    queued_ = count;
    wake_.notify_all();
  }

  void flush() override {
    note_changes();
    std::unique_lock lock(mutex_);
    flush_now_ = true;
    wake_.notify_all();
    // Until everything is written, or an attempt that began after this call has failed:
    // while the disk refuses, waiting longer would only hang the caller.
    const uint64_t next = attempts_ + 1;
    idle_.wait(lock, [&] { return (pending_.empty() && !writing_) || last_failed_ >= next; });
    flush_now_ = false;
  }

  size_t saved_changes() const override { return saved_.load(); }

  std::optional<std::string> take_notice() override {
    std::lock_guard lock(notice_mutex_);
    return std::exchange(notice_, std::nullopt);
  }

  std::optional<fs::path> path() const override { return path_; }

 private:
  void run() {
    // A file that has outgrown the rule already (written by a run that ended first) is
    // rewritten now rather than at the next change; `flush` waits for it. Nothing is lost
    // if that fails: the file stays as it was, and appends go on.
    std::unique_lock lock(mutex_);
    if (writing_) {
      lock.unlock();
      (void)compact({});
      lock.lock();
      writing_ = false;
      idle_.notify_all();
    }
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty() && stopping_) return;
      // Gather what arrives within the save delay into one write and one fsync.
      const auto due = first_pending_ + options_.save_delay;
      wake_.wait_until(lock, due, [this] { return stopping_ || flush_now_; });
      std::vector<uint8_t> bytes = std::move(pending_);
      pending_.clear();
      const size_t upto = pending_upto_;
      writing_ = true;
      const uint64_t attempt = ++attempts_;
      lock.unlock();
      const bool ok = write(bytes);
      lock.lock();
      writing_ = false;
      if (ok) {
        saved_ = upto;
        idle_.notify_all();
        continue;
      }
      last_failed_ = attempt;
      idle_.notify_all();
      // Keep the bytes for the next attempt, ahead of anything newer.
      bytes.insert(bytes.end(), pending_.begin(), pending_.end());
      pending_ = std::move(bytes);
      if (stopping_) {
        pending_.clear();  // giving up at exit: the file still holds everything before
        idle_.notify_all();
      } else {
        wake_.wait_for(lock, options_.retry_delay, [this] { return stopping_; });
      }
    }
  }

  // Records cost more to load than the snapshot they would fold into, byte for byte and
  // chunk for chunk: the file is rewritten once they outgrow the snapshot (or the size
  // option, whichever is larger) or pass a count of chunks.
  bool worth_compacting(size_t more_bytes) const {
    const size_t appended = shape_.bytes - shape_.snapshot_bytes + more_bytes;
    return appended > std::max(options_.compact_after_bytes, shape_.snapshot_bytes) ||
           shape_.chunks + (more_bytes ? 1 : 0) > options_.compact_after_chunks;
  }

  bool write(const std::vector<uint8_t>& record) {
    if (fd_ >= 0 && !worth_compacting(record.size())) {
      if (base::durable::write_all(fd_, record) == 0 && base::durable::sync(fd_) == 0) {
        shape_.bytes += record.size();
        ++shape_.chunks;
        return true;
      }
      // After a failed write or fsync the file's tail is unknown, and fsync is never
      // retried on the same descriptor: rewrite the whole file instead.
      ::close(fd_);
      fd_ = -1;
    }
    auto compacted = compact(record);
    if (!compacted) report("Your changes could not be saved: " + compacted.error());
    return compacted.ok();
  }

  // Rewrites the file as one snapshot holding what it had plus `record`.
  base::Result<void> compact(const std::vector<uint8_t>& record) {
    auto bytes = read_document_file(path_);
    if (!bytes) return base::err(bytes.error());
    // A failed append may have left part of a record at the end: keep only good chunks.
    auto current = crdt::load(*bytes);
    if (!current) return base::err(current.error());
    bytes->resize(current->valid_bytes);
    bytes->insert(bytes->end(), record.begin(), record.end());
    auto loaded = crdt::load(*bytes);
    if (!loaded) return base::err(loaded.error());
    const std::vector<uint8_t> snapshot = crdt::save(*loaded->doc);
    // The new file takes the old one's place only once it has been read back from the disk
    // and found to hold the same history: a fault in saving must never replace a file that
    // loads with one that does not.
    const crdt::Document& doc = *loaded->doc;
    auto same = [&](std::span<const uint8_t> back) { return crdt::holds_same_history(back, doc); };
    if (auto written = atomic_file::write_creating_parent(path_, snapshot, same); !written) return written;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    shape_ = {snapshot.size(), snapshot.size(), 1};
    return {};
  }

  void report(std::string text) {
    std::lock_guard lock(notice_mutex_);
    notice_ = std::move(text);
  }

  const fs::path path_;
  const Options options_;
  std::unique_ptr<crdt::Document> doc_;
  DocumentLock lock_;
  size_t queued_;  // UI thread: changes handed to the saver

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<uint8_t> pending_;
  size_t pending_upto_ = 0;
  std::chrono::steady_clock::time_point first_pending_{};
  bool stopping_ = false;
  bool flush_now_ = false;
  bool writing_ = false;
  std::atomic<size_t> saved_{0};
  uint64_t attempts_ = 0;     // writes begun
  uint64_t last_failed_ = 0;  // the last write that failed, by its number

  // Saver thread only.
  int fd_ = -1;
  FileShape shape_;

  std::mutex notice_mutex_;
  std::optional<std::string> notice_;
  std::thread saver_;
};

}  // namespace

std::optional<crdt::ActorId> device_actor(const fs::path& document) {
  const fs::path path = document.string() + ".actor";
  // A writer killed while making the file leaves its copy; the lock says none is writing now.
  atomic_file::remove_stale_temps(path);
  if (auto bytes = base::durable::read_regular_file(path, 64)) {
    // 32 hex digits, perhaps a line end; anything else is made anew.
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (auto actor = crdt::ActorId::from_hex(text)) return *actor;
  }
  const crdt::ActorId actor = crdt::ActorId::random();
  if (!atomic_file::write_creating_parent(path, actor.hex() + "\n")) return std::nullopt;
  return actor;
}

DocumentLock::~DocumentLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<DocumentLock, base::Error> lock_document(const fs::path& path) {
  const fs::path lock_path = path.string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::err(std::strerror(errno), base::ErrorKind::Io);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? base::err("in use by another process", base::ErrorKind::InUse)
                            : base::err(std::strerror(e), base::ErrorKind::Io);
  }
  return DocumentLock(fd);
}

Handle open(const Owner&, const Options&) { return std::make_shared<MemorySession>(std::make_unique<crdt::Document>()); }

Handle open_migrating(const Owner&, const Options& options, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  // One process writes a data directory at a time.
  auto locked = lock_document(path);
  if (auto* why = std::get_if<base::Error>(&locked)) {
    return std::make_shared<MemorySession>(
        std::make_unique<crdt::Document>(),
        why->kind == base::ErrorKind::InUse ? "This workspace is open in another window, so changes made here will not be saved."
                                            : "Your workspace cannot be saved: " + why->text);
  }
  DocumentLock& lock = std::get<DocumentLock>(locked);
  // Asked for only once the file is known to be ours to write.
  auto writer = [&] { return device_actor(path).value_or(crdt::ActorId::random()); };

  std::optional<std::string> notice;
  auto fresh = [&](std::unique_ptr<crdt::Document> doc) -> Handle {
    const auto snapshot = crdt::save(*doc);
    if (auto written = atomic_file::write_creating_parent(path, snapshot); !written) {
      return std::make_shared<MemorySession>(std::move(doc), "Your workspace cannot be saved: " + written.error());
    }
    return std::make_shared<FileSession>(path, options, std::move(doc), std::move(lock),
                                         FileSession::FileShape{snapshot.size(), snapshot.size(), 1}, notice);
  };

  // Copies that writers killed mid-write left beside the file are of no use to anyone.
  atomic_file::remove_stale_temps(path);
  if (!fs::exists(path, ec)) return fresh(std::make_unique<crdt::Document>(writer()));

  // What cannot be read (not a regular file, no permission) or was written by a newer
  // program is not damaged: it stays where it is, untouched, and nothing is saved over it.
  auto unsaved = [](std::string why) {
    return std::make_shared<MemorySession>(std::make_unique<crdt::Document>(), std::move(why));
  };
  auto bytes = read_document_file(path);
  if (!bytes) return unsaved("Your saved workspace could not be read (" + bytes.error() + "). Changes made now will not be saved.");
  base::Result<crdt::Loaded> loaded = crdt::load(*bytes);
  if (!loaded && loaded.error_kind() == base::ErrorKind::NewerVersion) {
    return unsaved("Your saved workspace comes from a newer version of the program and was left as it is. Changes made now will not be saved.");
  }
  const crdt::ActorId actor = writer();
  if (loaded) loaded->doc->set_actor(actor);
  if (!loaded) {
    // Never overwrite what we could not load: keep it beside, start anew, and say so.
    auto aside = move_aside(path);
    if (auto* why = std::get_if<std::string>(&aside)) {
      return unsaved("Your saved workspace could not be opened (" + loaded.error() + "), and it could not be moved aside (" +
                     *why + "). Changes made now will not be saved.");
    }
    // Whatever still checks out goes into the new workspace.
    crdt::Salvaged saved = crdt::salvage(*bytes, actor);
    const std::string kept = std::get<fs::path>(aside).filename().string();
    notice = "Your saved workspace could not be opened (" + loaded.error() + "). It was kept as " + kept +
             (saved.recovered == 0 ? ", and a new workspace was started."
                                   : ", and what could be recovered from it (" + std::to_string(saved.recovered) +
                                         " changes) is in a new workspace.");
    return fresh(std::move(saved.doc));
  }
  if (loaded->dropped_torn_record) {
    // The end of an append that a crash cut short: cut it off, so new records follow
    // good ones.
    if (::truncate(path.c_str(), static_cast<off_t>(loaded->valid_bytes)) != 0) {
      return std::make_shared<MemorySession>(std::move(loaded->doc),
                                             std::string("Your workspace cannot be saved: ") + std::strerror(errno));
    }
  }
  return std::make_shared<FileSession>(path, options, std::move(loaded->doc), std::move(lock),
                                       FileSession::FileShape{loaded->valid_bytes, loaded->snapshot_bytes, loaded->chunks},
                                       notice);
}

}  // namespace ruvo_ui::persist
