/*
 * Writes a blob durably: bytes go to a uniquely named temp file under root/tmp, are synced and
 * closed, the file is renamed onto its shard path, and the shard directory is synced; each failure
 * removes what was made.
 */
#include "blob_write.h"

#include "base/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace mirvane::blobstore {
namespace fs = std::filesystem;
using base::durable::failure;
using base::durable::sync_directory;

namespace {

fs::path temp_dir_of(const fs::path& root) { return root / "tmp"; }

std::string temp_name() { return base::durable::unique_suffix() + ".part"; }

}  // namespace

base::Result<void> write_blob(const fs::path& root, const fs::path& final_path,
                              std::span<const uint8_t> bytes) {
  const fs::path temp_dir = temp_dir_of(root);
  const fs::path shard = final_path.parent_path();
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) return failure("could not create", temp_dir, ec.value());
  // create_directories returns true only when it made the shard, which decides whether root must
  // be synced.
  const bool new_shard = fs::create_directories(shard, ec);
  if (ec) return failure("could not create", shard, ec.value());
  // A new shard's own entry must survive a crash too, or the blob renamed
  // into it could vanish.
  if (new_shard) {
    if (int error = sync_directory(root)) return failure("could not sync", root, error);
  }

  const fs::path temp = temp_dir / temp_name();
  // O_EXCL makes the open fail rather than reuse a file already at that temp name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure("could not create", temp, errno);
  if (int error = base::durable::write_sync_close(fd, bytes)) {
    ::unlink(temp.c_str());
    return failure("could not write", final_path, error);
  }
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return failure("could not rename to", final_path, error);
  }
  // If the rename cannot be made durable the final file is unlinked, so a caller told of failure
  // finds no blob under the id.
  if (int error = sync_directory(shard)) {
    ::unlink(final_path.c_str());
    return failure("could not sync", shard, error);
  }
  return {};
}

void remove_stale_temp_files(const fs::path& root) { base::durable::remove_stale_temp_files(temp_dir_of(root), ""); }

}  // namespace mirvane::blobstore
