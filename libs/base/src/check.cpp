/*
 * Writes the fault and its failed condition to stderr, flushes so the message survives, then
 * aborts.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void fatal(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "internal error: %.*s%s%.*s\n", static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
