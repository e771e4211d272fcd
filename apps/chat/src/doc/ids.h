#pragma once
// Identifiers the program makes: a type prefix and a random version-4 UUID as 32 lowercase
// hexadecimal digits. And the time stamps it gives what people write.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace chat {

std::string uuid_hex();
inline std::string new_id(std::string_view prefix) { return std::string(prefix) + uuid_hex(); }

// Seconds since the Unix epoch; a clock that reads before the epoch gets a fixed date.
inline int64_t stamp_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 1782477600 : static_cast<int64_t>(secs);
}

}  // namespace chat
