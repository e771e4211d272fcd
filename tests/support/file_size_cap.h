#pragma once
// Makes writes past a size fail with EFBIG for as long as it lives: a real
// I/O failure without needing a full disk.

#include <signal.h>
#include <sys/resource.h>

class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // or the kernel kills us instead
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit capped = old_limit_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_limit_{};
  sighandler_t old_handler_;
};
