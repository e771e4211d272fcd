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
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::durable {

// Writes all bytes, retrying short writes and interruptions.
int write_all(int fd, std::span<const uint8_t> bytes);
// fsync, and rename, through the fault hook below.
int sync(int fd);
int rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes all bytes, fsyncs and closes; the descriptor is closed whatever happens.
int write_sync_close(int fd, std::span<const uint8_t> bytes);
int sync_directory(const std::filesystem::path& dir);
// "<pid>-<16 random hex digits>": unique among processes and threads writing at once.
std::string unique_suffix();
// Removes the files in `dir` named `prefix` + unique_suffix() + anything whose writer is no
// longer running: what a killed writer left behind. A live writer's file is never touched.
void remove_stale_temp_files(const std::filesystem::path& dir, std::string_view prefix);
// "could not write /a/b: No space left on device"
Error failure(const char* what, const std::filesystem::path& path, int error);


// The whole content of a regular file (symbolic links followed), read up to the size the
// file had when it was opened, and refused when that passes `limit`. A FIFO, a device or a
// directory is refused without waiting on it or reading it: "not a regular file".
Result<std::vector<uint8_t>> read_regular_file(const std::filesystem::path& path, uint64_t limit);

// For crash tests: every write, sync and rename above asks the hook first, which may fail
// it with an errno, or let only part of a write through before failing it (a torn write).
// Set only while nothing is being written; nullptr (the default) for none.
struct FaultHook {
  virtual ~FaultHook() = default;
  struct Write {
    size_t through;  // bytes written before `error`
    int error;       // 0: the whole write goes through
  };
  virtual Write on_write(int fd, size_t size) = 0;
  virtual int on_sync(int fd) = 0;
  virtual int on_rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};
void set_fault_hook(FaultHook* hook);

}  // namespace base::durable
