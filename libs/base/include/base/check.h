#pragma once
// A fault of the program itself, found where carrying on would corrupt data or read out of
// bounds: it stops the process with a message, in every build (unlike `assert`, which a
// release build drops, leaving the path it guarded to run on).

#include <string_view>

namespace base {

[[noreturn]] void fatal(std::string_view what, std::string_view detail = {});

}  // namespace base

// Stops the process when `cond` does not hold.
#define RUVO_CHECK(cond, what)               \
  do {                                       \
    if (!(cond)) [[unlikely]]                \
      ::base::fatal(what, #cond);            \
  } while (false)
