#pragma once
// The document the toolkit opens at start-up and keeps saved while the program runs.
//
// Saving never waits on the disk in the frame: new changes are encoded as a record and
// handed to a saver thread, which appends them to the file and fsyncs within the save
// delay, and now and then rewrites the file as one compact snapshot. Killing the process
// loses at most the changes of the last save delay, and the file always loads.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"
#include "crdt/types.h"

namespace crdt {
class Document;
}

namespace ruvo_ui::persist {

// Who opens the document: the application's identifier.
struct Owner {
  std::string app_id;
};

// How the toolkit keeps it.
struct Options {
  std::chrono::milliseconds save_delay{300};
  // How long a failed save waits before it is tried again.
  std::chrono::milliseconds retry_delay{1000};
  // Rewrite the file as a snapshot once appended records pass this size and the
  // snapshot's own, or this many chunks.
  size_t compact_after_bytes = 1 << 20;
  size_t compact_after_chunks = 4096;
};

class Session {
 public:
  virtual ~Session() = default;

  virtual crdt::Document& doc() = 0;
  // Picks up changes made since the last call and queues them for saving. Cheap; call it
  // after every frame and event.
  virtual void note_changes() = 0;
  // Waits until everything queued is on disk (or failed to get there).
  virtual void flush() = 0;
  // Changes known to be on disk, counted in the document's history order.
  virtual size_t saved_changes() const = 0;
  // Something the person should be told about their saved document, once.
  virtual std::optional<std::string> take_notice() = 0;
  virtual std::optional<std::filesystem::path> path() const = 0;
};

using Handle = std::shared_ptr<Session>;

// The lock that keeps two processes from writing one document file ("<file>.lock"), taken
// without waiting. Held for as long as the value lives. Tools that edit a document file take
// it too, so that they never write under a running window.
class DocumentLock {
 public:
  DocumentLock(DocumentLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DocumentLock& operator=(DocumentLock&&) = delete;
  ~DocumentLock();

 private:
  friend std::variant<DocumentLock, base::Error> lock_document(const std::filesystem::path& path);
  explicit DocumentLock(int fd) : fd_(fd) {}
  int fd_;
};
// The lock, or why it could not be had: another process holds it (`InUse`), or the system's
// reason (`Io`).
std::variant<DocumentLock, base::Error> lock_document(const std::filesystem::path& path);

// The actor this device writes a document's changes as, kept beside it in "<file>.actor"
// and made on first use, so that launches do not each add an actor to the document. Only a
// writer holding the file's lock may use it: two writers as one actor would both take the
// same sequence numbers. Nothing when it can be neither read nor made.
std::optional<crdt::ActorId> device_actor(const std::filesystem::path& document);

// A document that lives in memory only.
Handle open(const Owner& owner, const Options& options);
// The document stored at `path`, or a new one when there is none yet. A file that cannot be
// read is moved aside, never overwritten, and a notice says where it went. When another
// process holds the file, the document opens unsaved and a notice says so.
Handle open_migrating(const Owner& owner, const Options& options, const std::filesystem::path& path);

}  // namespace ruvo_ui::persist
