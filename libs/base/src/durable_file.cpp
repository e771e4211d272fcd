/*
 * Builds the durable-write pieces on POSIX calls, each returning errno or 0. Writes, syncs and
 * renames first ask an optional process-wide fault hook, so crash tests can inject errors or torn
 * writes before the real call. Temp names carry a pid-and-random suffix, which lets a later sweep
 * remove only the files of processes that have exited. Reading refuses non-regular or oversize
 * files before allocating.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace base::durable {
namespace {

// Loaded once per write, sync and rename; nullptr means only the real calls run.
std::atomic<FaultHook*> fault_hook{nullptr};

int write_all_unhooked(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write wrote nothing, so the same bytes are retried; a short write just
      // advances past n.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

void set_fault_hook(FaultHook* hook) { fault_hook = hook; }

int write_all(int fd, std::span<const uint8_t> bytes) {
  if (FaultHook* hook = fault_hook.load()) {
    const auto fault = hook->on_write(fd, bytes.size());
    if (fault.error != 0) {
      (void)write_all_unhooked(fd, bytes.first(std::min(fault.through, bytes.size())));
      return fault.error;
    }
  }
  return write_all_unhooked(fd, bytes);
}

int sync(int fd) {
  if (FaultHook* hook = fault_hook.load()) {
    if (const int error = hook->on_sync(fd)) return error;
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

int rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (FaultHook* hook = fault_hook.load()) {
    if (const int error = hook->on_rename(from, to)) return error;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int write_sync_close(int fd, std::span<const uint8_t> bytes) {
  int error = write_all(fd, bytes);
  if (error == 0) error = sync(fd);
  // The descriptor is closed on every path; a close error is reported only when writing and
  // syncing both succeeded, so the first error wins.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

int sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = sync(fd);
  ::close(fd);
  return error;
}

std::string unique_suffix() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = std::to_string(::getpid()) + "-";
  uint64_t r = random();
  // Sixteen nibbles of one 64-bit draw, lowest first, give the 16 hex digits.
  for (int i = 0; i < 16; ++i, r >>= 4) s.push_back(hex[r & 0xf]);
  return s;
}

void remove_stale_temp_files(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    pid_t pid = 0;
    const auto [end, parse_error] = std::from_chars(first, last, pid);
    // Skips names without a positive pid and a '-' right after the prefix, so other files sharing
    // the prefix are kept.
    if (parse_error != std::errc() || end == last || *end != '-' || pid <= 0) continue;
    // Signal 0 only probes; the file goes only on ESRCH, not on EPERM, where the writer lives
    // under another user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

Result<std::vector<uint8_t>> read_regular_file(const std::filesystem::path& path, uint64_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure("could not open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure("could not read", path, errno);
  // Tested on the open descriptor rather than the path, so the file checked is the one read.
  if (!S_ISREG(st.st_mode)) return err("could not read " + path.string() + ": not a regular file", ErrorKind::NotRegularFile);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return err("could not read " + path.string() + ": the file is too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("could not read", path, errno);
    }
    if (n == 0) break;  // the file shrank since it was opened
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Error failure(const char* what, const std::filesystem::path& path, int error) {
  return err(std::string(what) + " " + path.string() + ": " + std::strerror(error), ErrorKind::Io);
}

}  // namespace base::durable
