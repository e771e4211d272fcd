#pragma once
// Small text helpers shared by the document and the actions.

#include <cstddef>
#include <string_view>

namespace chat {

// Without leading and trailing white space (the Unicode White_Space property).
std::string_view trim_white_space(std::string_view s);

// The first `n` characters (code points) of a text.
std::string_view first_chars(std::string_view s, size_t n);

}  // namespace chat
