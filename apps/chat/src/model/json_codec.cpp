/*
 * Non-template half of the JSON codec: strict parsing with the parser's faults reworded into the
 * codec's error words, plus the string writers and error-phrase builders that the templated
 * writer, reader and debug printer call. No state is kept between calls; each function appends to
 * a caller's string or returns a new one.
 */
#include "model/json_codec.h"

#include "base/strict_json.h"
#include "base/utf8.h"

namespace chat::json {
namespace {

// Passed to the strict parser as its nesting limit; deeper input comes back as the TooDeep fault.
constexpr size_t max_depth = 128;

}  // namespace

// Each fault kind maps to one fixed message, so callers see "duplicate field `id`" or "recursion
// limit exceeded" rather than the parser's own wording; a syntax fault with no detail falls back
// to "invalid JSON".
base::Result<Value> parse(std::string_view text) {
  auto parsed = base::parse_strict_json(text, max_depth);
  if (const auto* fault = std::get_if<base::JsonFault>(&parsed)) {
    switch (fault->kind) {
      case base::JsonFault::Kind::Duplicate:
        return base::err("duplicate field `" + fault->detail + "`");
      case base::JsonFault::Kind::TooDeep:
        return base::err("recursion limit exceeded");
      case base::JsonFault::Kind::Syntax:
        return base::err(fault->detail.empty() ? "invalid JSON" : fault->detail);
    }
  }
  // Reached only when no fault was held, so the variant holds a Value, which is moved out.
  return std::move(std::get<Value>(parsed));
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Bytes below 0x80 advance by one here; from 0x80 up, utf8::next moves i over a whole code point
  // itself.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t start = i;
      const char32_t cp = base::utf8::next(s, i);
      // Only a one-byte step that decodes to U+FFFD counts as a stray byte; a properly encoded
      // U+FFFD spans three bytes and is copied as it stands.
      if (cp == 0xFFFD && i - start == 1) {
        out += "\xEF\xBF\xBD";  // a stray byte: the replacement character
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

// Unlike write_string this decodes every code point, so the switch sees non-ASCII values too;
// those are copied as their original bytes.
void debug_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = base::utf8::next(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\u{";
          if (cp >= 16) out += hex[cp >> 4];
          out += hex[cp & 15];
          out += '}';
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
}

// Strings are quoted through write_string, so x reads as string "x" with its escapes; types the
// switch does not list read as "value".
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Value::value_t::string: {
      std::string out = "string ";
      write_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// Three or more words become a comma-separated list after "one of".
std::string expected_words(std::span<const std::string_view> words) {
  auto quoted = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  if (words.size() == 1) return quoted(words[0]);
  if (words.size() == 2) return quoted(words[0]) + " or " + quoted(words[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += quoted(words[i]);
  }
  return out;
}

}  // namespace chat::json
