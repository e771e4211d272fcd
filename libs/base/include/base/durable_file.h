#pragma once
// The pieces of writing a file so that it survives a crash: write everything, fsync once,
// sync the directory that holds the new name. Return values are errno (0 is success).
//
// fsync is called once per descriptor and never retried: after a failure the kernel may
// have dropped the dirty pages, so a second call can report success for lost data.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"

namespace base::durable {

// Writes all bytes, retrying short writes and interruptions.
int write_all(int fd, std::span<const uint8_t> bytes);
// Writes all bytes, fsyncs and closes; the descriptor is closed whatever happens.
int write_sync_close(int fd, std::span<const uint8_t> bytes);
int sync_directory(const std::filesystem::path& dir);
// "<pid>-<16 random hex digits>": unique among processes and threads writing at once.
std::string unique_suffix();
// "could not write /a/b: No space left on device"
Error failure(const char* what, const std::filesystem::path& path, int error);

}  // namespace base::durable
