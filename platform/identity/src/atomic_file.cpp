/*
 * Replaces a file by writing a uniquely named temporary copy beside it, syncing and closing it,
 * optionally reading it back for a check, renaming it over the target and then syncing the
 * directory. The three public writers all funnel into write_with_mode and differ only in the
 * creation mode and whether a read-back check runs; the text overload just views its characters as
 * bytes. Temp names begin with a prefix built from the target's file name, which is what lets
 * remove_stale_temps find the leftovers of writers that died mid-write.
 */
#include "identity/atomic_file.h"

#include "base/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace atomic_file {
namespace fs = std::filesystem;
using base::durable::failure;
using base::durable::sync_directory;

namespace {

// Same directory as the target, so the rename cannot cross filesystems.
std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// For "/d/device.key" this gives "/d/.device.key.tmp-" followed by a unique suffix; the leading
// dot keeps it out of plain directory listings.
fs::path temp_path_for(const fs::path& parent, const fs::path& path) {
  return parent / (temp_prefix(path) + base::durable::unique_suffix());
}

// A bare name such as "key" has an empty parent, so "." stands in; create_directories and the
// directory sync then act on the working directory.
fs::path parent_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

}  // namespace

base::Result<void> write_creating_parent(const fs::path& path, std::span<const uint8_t> bytes) {
  return write_creating_parent(path, bytes, nullptr);
}

namespace {

base::Result<void> write_with_mode(const fs::path& path, std::span<const uint8_t> bytes, const ReadBack& check,
                                   mode_t mode) {
  // A path such as "dir/" has no file name and is refused before any directory or temp file is
  // created.
  if (!path.has_filename()) return base::err("could not write " + path.string() + ": not a file name");
  const fs::path parent = parent_of(path);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failure("could not create", parent, ec.value());

  const fs::path temp = temp_path_for(parent, path);
  // Made with its final permissions, so that a secret is never readable by others, not even
  // for a moment.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // O_EXCL makes an existing file of the same name an error instead of a file to reuse.
  if (fd < 0) return failure("could not create", temp, errno);

  const char* what = "could not write";
  // The error code stays 0 only while every step succeeds, and `what` changes only when the rename
  // fails, so the message names the step that failed.
  int error = base::durable::write_sync_close(fd, bytes);
  if (error == 0 && check) {
    // The temp is read from disk rather than from `bytes`, so the check sees what was stored; a
    // failed read takes the same path as a failed check.
    auto back = base::durable::read_regular_file(temp, bytes.size());
    base::Result<void> checked = back ? check(*back) : base::err(back.error());
    if (!checked) {
      ::unlink(temp.c_str());
      return base::err("could not write " + path.string() + ": " + checked.error());
    }
  }
  // The rename runs only after a clean write and check; within one directory it swaps the file in
  // a single step.
  if (error == 0 && (error = base::durable::rename(temp, path)) != 0) what = "could not replace";
  if (error != 0) {
    ::unlink(temp.c_str());
    return failure(what, path, error);
  }
  // The rename has already happened here, so there is no temp to unlink and the new content stays
  // even though an error is returned.
  if (int dir_error = sync_directory(parent)) return failure("could not sync", parent, dir_error);
  return {};
}

}  // namespace

base::Result<void> write_creating_parent(const fs::path& path, std::span<const uint8_t> bytes, const ReadBack& check) {
  // With a umask of 022, 0666 becomes 0644.
  return write_with_mode(path, bytes, check, 0666);  // the umask decides
}

base::Result<void> write_private(const fs::path& path, std::span<const uint8_t> bytes) {
  // A umask can only clear bits, so the file is never created wider than owner read and write.
  return write_with_mode(path, bytes, nullptr, 0600);
}

base::Result<void> write_creating_parent(const fs::path& path, std::string_view text) {
  return write_creating_parent(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void remove_stale_temps(const fs::path& path) {
  // A path without a file name has no temp prefix, so nothing is removed.
  if (path.has_filename()) base::durable::remove_stale_temp_files(parent_of(path), temp_prefix(path));
}

}  // namespace atomic_file
