#include "document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/durable_file.h"
#include "crdt/storage.h"
#include "identity/atomic_file.h"

namespace chat {
namespace {

// Far above any real workspace; a bound so that a damaged size never asks for all memory.
constexpr uint64_t max_document_bytes = uint64_t{1} << 32;

// Records past this size (or the snapshot's, when larger) are folded into a new snapshot,
// as the window does.
constexpr size_t compact_after_bytes = size_t{1} << 20;
// Every record is decoded and applied on each load, and each holds a change or so: a bound
// on their number keeps that small beside reading the snapshot, however small they are.
constexpr size_t compact_after_chunks = 256;

// 0, or the errno of what failed. A file that is no longer the one that was read (another
// size) is not appended to.
int append_durably(const std::filesystem::path& path, size_t expected_bytes, std::span<const uint8_t> record) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected_bytes) {
    error = ESTALE;
  } else {
    error = base::durable::write_all(fd, record);
    // One fsync, never retried: after a failure the rewrite below replaces the file.
    if (error == 0) error = base::durable::sync(fd);
  }
  ::close(fd);
  return error;
}

// Whether the new changes may go on the end of the file instead of a rewrite.
bool may_append(const DocumentFile& file, size_t record_bytes) {
  // A record after a torn one would sit behind damage: the file would no longer load.
  if (file.torn_tail || file.snapshot_bytes == 0) return false;
  const size_t records = file.file_bytes - file.snapshot_bytes + record_bytes;
  return records <= std::max(compact_after_bytes, file.snapshot_bytes) && file.chunks < compact_after_chunks;
}

}  // namespace

base::Result<DocumentFile> read_document_file(const std::filesystem::path& path) {
  auto bytes = base::durable::read_regular_file(path, max_document_bytes);
  if (!bytes) return base::err(bytes.error());
  auto loaded = crdt::load(*bytes);
  if (!loaded) return base::err("cannot load " + path.string() + ": " + loaded.error());
  DocumentFile file;
  file.doc = std::move(loaded->doc);
  file.file_bytes = loaded->valid_bytes;
  file.snapshot_bytes = loaded->snapshot_bytes;
  file.chunks = loaded->chunks;
  file.torn_tail = loaded->dropped_torn_record;
  return file;
}

base::Result<void> save_new_changes(const std::filesystem::path& path, const DocumentFile& file, size_t first) {
  const std::vector<uint8_t> record = crdt::save_from(*file.doc, first);
  if (record.empty()) return {};
  if (may_append(file, record.size()) && append_durably(path, file.file_bytes, record) == 0) return {};
  // The rewrite holds everything, whatever part of the record reached the file; it replaces
  // the file only once read back whole.
  const crdt::Document& doc = *file.doc;
  return atomic_file::write_creating_parent(path, crdt::save(doc),
                                            [&](std::span<const uint8_t> back) { return crdt::holds_same_history(back, doc); });
}

}  // namespace chat
