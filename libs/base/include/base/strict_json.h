#pragma once
// JSON from outside, parsed strictly: the value is built while parsing, so a member given
// twice, or nesting deeper than the caller's format ever goes, stops the parse at once,
// before anything more is built.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace base {

struct JsonFault {
  enum class Kind { Syntax, Duplicate, TooDeep };
  Kind kind = Kind::Syntax;
  // Syntax: the parser's message, without its tag; Duplicate: the key given twice.
  std::string detail;
};

std::variant<nlohmann::json, JsonFault> parse_strict_json(std::string_view text, size_t max_depth);

}  // namespace base
