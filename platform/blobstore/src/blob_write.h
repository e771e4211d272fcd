#pragma once
// Getting a blob onto the disk so that its final name holds either all of
// its bytes, durably, or nothing at all.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace mirvane::blobstore {

// The bytes go to a temp file under root/tmp first; on any failure nothing
// is left behind, not even a renamed file whose directory entry could not be
// synced.
base::Result<void> write_blob(const std::filesystem::path& root,
                              const std::filesystem::path& final_path,
                              std::span<const uint8_t> bytes);

// Temp files whose writing process is gone; they would otherwise pile up
// after crashes. Files of live processes are left alone, as another store
// may be writing them.
void remove_stale_temp_files(const std::filesystem::path& root);

}  // namespace mirvane::blobstore
