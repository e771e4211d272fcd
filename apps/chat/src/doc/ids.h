#pragma once
// Identifiers the program makes: a type prefix and a random version-4 UUID as 32 lowercase
// hexadecimal digits.

#include <string>
#include <string_view>

namespace chat {

std::string uuid_hex();
inline std::string new_id(std::string_view prefix) { return std::string(prefix) + uuid_hex(); }

}  // namespace chat
