/*
 * Parses JSON text into a Value with a SAX handler that builds the tree as events arrive, so a
 * repeated member, nesting past the limit or a syntax error ends the parse with a short message.
 * parse() owns the handler. The handler keeps a stack of open containers and the pending key, and
 * places each scalar or container into the top one. The writers go the other way: write_string
 * emits a JSON string literal, and debug_string a quoted form for messages. unexpected and
 * expected_words phrase the parts of an error about a value of the wrong kind.
 */
#include "doc/json_codec.h"

#include "base/utf8.h"

namespace chat::json {
namespace {

// The deepest nesting open() accepts: with 128 containers already open, the next one fails the
// parse.
constexpr size_t max_depth = 128;

// Builds the value while parsing so that a member given twice, or nesting deeper than
// anyone writes, stops the parse at once.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  // Set by place() when the first value arrives; this is what parse() returns on success.
  Value root;
  // Holds the first failure's message only; fail() drops any later ones.
  std::string error;

  bool null() override { return add(Value(nullptr)); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Runs before the member's value arrives, so the duplicate check sees only members already
  // placed. The key waits in key_ until place() uses it for the next value.
  bool key(string_t& k) override {
    Value& obj = *stack_.back();
    if (obj.contains(k)) return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 1, …": keep what follows the tag.
    std::string_view what = e.what();
    if (const size_t end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

 private:
  // Returning false makes the parser stop, so the first reason given is the one reported.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Pointers on stack_ stay valid because only the top container grows, and a parent grows again
  // only after its open child has been closed and popped.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    return &(parent[key_] = std::move(v));
  }

  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= max_depth) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

base::Result<Value> parse(std::string_view text) {
  StrictBuilder builder;
  // The final true makes the parse strict, so text after the first complete value is an error.
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  // The generic message covers a stop that no callback explained.
  if (!ok) return base::err(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and up are read as one UTF-8 sequence. A valid sequence is copied unchanged,
    // while a lone byte that decodes to U+FFFD becomes the three-byte replacement character. A
    // real U+FFFD in the input spans three bytes and is copied as is.
    if (b >= 0x80) {
      const size_t start = i;
      const char32_t cp = base::utf8::next(s, i);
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

// Describes a value for error text: 5 gives "integer `5`", and a string is quoted and escaped by
// write_string. Containers are only named, as "sequence" or "map".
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

// One word gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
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
