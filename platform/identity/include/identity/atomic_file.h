#pragma once
// Replacing a file so that readers and crashes see either the old content or
// the new, never a mix or an empty file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace atomic_file {

// Creates missing parent directories. The file gets ordinary permissions (the
// process umask decides). On failure the old file, if any, is untouched
// and no temp file is left — except when syncing the directory fails after
// the rename, which is reported although the new content is already in place.
base::Result<void> write_creating_parent(const std::filesystem::path& path,
                                         std::span<const uint8_t> bytes);
base::Result<void> write_creating_parent(const std::filesystem::path& path, std::string_view text);

// Checks what a new file holds before it takes the old one's place.
using ReadBack = std::function<base::Result<void>(std::span<const uint8_t>)>;
// As above, but the new content is read back from the disk once written and handed to
// `check`; when that fails, the old file stays and the check's error is returned.
base::Result<void> write_creating_parent(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                         const ReadBack& check);

// As above, for a secret: the file is readable and writable by its owner only, from the
// moment it is created.
base::Result<void> write_private(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Removes the temporary copies of `path` that writers killed mid-write left beside it.
void remove_stale_temps(const std::filesystem::path& path);

}  // namespace atomic_file
