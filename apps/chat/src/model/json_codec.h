/*
 * A single templated codec for every type described through describe::Record, Enum, Variant and
 * InternalTag. write, read and debug pick a branch at compile time from the static type, recurse
 * into members, elements and alternatives, and build into one caller-owned string; to_json,
 * from_json and to_debug wrap them for whole values. Reading reports its first failure as a false
 * return plus an error string, and containers, optionals and variants are filled only after their
 * inner reads succeed. A type no branch covers stops compilation at a static_assert.
 */
#pragma once
// One JSON writer, reader and debug printer for every described type (doc/describe.h).
//
// Writing is compact, members in their declared order, absent optionals as null. Reading
// takes members in any order, ignores members it does not know, and words its errors the
// way callers and logs expect: "missing field `ts`", "duplicate field `id`",
// "unknown variant `Foo`, expected one of `A`, `B`", "invalid type: string \"x\", expected i64".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "model/describe.h"

namespace chat::json {

using Value = nlohmann::json;

// Strict parsing of outside text: one value, valid UTF-8, no member twice in an object, at
// most 128 levels of nesting.
base::Result<Value> parse(std::string_view text);

// A JSON string literal, escaping only what JSON requires; bytes that are not UTF-8 become
// U+FFFD so that the output always parses.
void write_string(std::string& out, std::string_view s);
// A quoted string for debug text: "…" with \n, \t, \", \\ and \u{…} escapes.
void debug_string(std::string& out, std::string_view s);
// "string \"x\"", "integer `5`", … : how an unexpected value is named in errors.
std::string unexpected(const Value& v);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
std::string expected_words(std::span<const std::string_view> words);

// Traits matching exactly std::optional, std::vector and std::variant, used to route the write,
// read and debug branches.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// Each concept holds only when the matching describe template is specialised for T, since the
// primary templates are declared but never defined.
template <class T>
concept Described = requires { describe::Record<T>::fields; };
template <class T>
concept DescribedEnum = requires { describe::Enum<T>::names; };
template <class T>
concept InternallyTagged = requires { describe::InternalTag<T>::member; };

// ---- writing ----------------------------------------------------------------------------

template <class T>
void write(std::string& out, const T& v);

// `first` is a by-value copy that the lambda clears after the first member, so a comma precedes
// every member but the first; passing false lets a tag member the caller already wrote count as
// the first. Members go out in the order of the fields tuple.
template <Described T>
void write_fields(std::string& out, const T& v, bool first) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (!first) out += ',';
          first = false;
          write_string(out, field.name);
          out += ':';
          write(out, v.*(field.member));
        };
        (one(f), ...);
      },
      describe::Record<T>::fields);
}

template <class T>
void write(std::string& out, const T& v) {
  // Branch order matters: bool is integral, so it is tested before the integral branch to print
  // true/false rather than 1/0, and std::string is tested before the vector and record branches.
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write(out, v[i]);
    }
    out += ']';
  } else if constexpr (DescribedEnum<T>) {
    // The enumerator's value indexes the names array directly, so enumerators must run 0, 1, 2…
    // with one JSON word each.
    write_string(out, describe::Enum<T>::names[static_cast<size_t>(v)]);
  } else if constexpr (Described<T>) {
    out += '{';
    write_fields(out, v, true);
    out += '}';
  } else if constexpr (IsVariant<T>::value && InternallyTagged<T>) {
    // Internally tagged: one object whose first member is the tag member holding the alternative's
    // word, followed by the alternative's own members in the same object.
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          out += '{';
          write_string(out, describe::InternalTag<T>::member);
          out += ':';
          write_string(out, describe::tag_of<A>());
          write_fields(out, alt, false);
          out += '}';
        },
        v);
  } else if constexpr (IsVariant<T>::value) {
    // Externally tagged: an object with a single member named by the alternative's tag and holding
    // the whole alternative, e.g. {"A":{"x":1}}.
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          out += '{';
          write_string(out, describe::tag_of<A>());
          out += ':';
          write(out, alt);
          out += '}';
        },
        v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// ---- reading ----------------------------------------------------------------------------

template <class T>
bool read(const Value& j, T& out, std::string& error);

// Fields are visited in tuple order and each present one is read at once; the first read failure
// stops the rest. An absent optional becomes nullopt and an absent defaulted field its empty
// value; any other absent field is only remembered (the first such name), so a type error in a
// later field is reported ahead of it. Object members that no field names are never looked at.
template <Described T>
bool read_fields(const Value& j, T& out, std::string& error) {
  std::string_view missing;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (!ok) return;
          using M = std::decay_t<decltype(out.*(field.member))>;
          const auto it = j.find(field.name);
          if (it == j.end()) {
            if constexpr (IsOptional<M>::value) {
              out.*(field.member) = std::nullopt;
            } else {
              if (field.defaulted) {
                out.*(field.member) = M{};
              } else if (missing.empty()) {
                missing = field.name;
              }
            }
            return;
          }
          ok = read(*it, out.*(field.member), error);
        };
        (one(f), ...);
      },
      describe::Record<T>::fields);
  // Checked only after the whole pass and only when no read failed: an object lacking `ts` with
  // every other field valid yields "missing field `ts`".
  if (ok && !missing.empty()) {
    error = "missing field `" + std::string(missing) + "`";
    return false;
  }
  return ok;
}

// Walks the alternatives at compile time, comparing the tag with each one's tag_of. `known` tells
// the caller a tag matched, so a failure inside a matched body keeps its own error instead of
// being replaced by "unknown variant". The alternative is built in a local and moved into `out`
// only on success.
template <class V, size_t I = 0>
bool read_alternative(std::string_view tag, const Value& body, V& out, std::string& error, bool& known) {
  if constexpr (I < std::variant_size_v<V>) {
    using A = std::variant_alternative_t<I, V>;
    if (tag == describe::tag_of<A>()) {
      known = true;
      A alt{};
      if constexpr (InternallyTagged<V>) {
        // An internally tagged body is the whole object, tag member included; read_fields reads
        // only described fields, so the tag member is passed over like any unknown one.
        if (!read_fields(body, alt, error)) return false;
      } else {
        if (!read(body, alt, error)) return false;
      }
      out = std::move(alt);
      return true;
    }
    return read_alternative<V, I + 1>(tag, body, out, error, known);
  } else {
    return false;
  }
}

// Lists every alternative's tag in declaration order through expected_words, e.g. "unknown variant
// `Foo`, expected `A` or `B`".
template <class V>
std::string unknown_variant(std::string_view tag) {
  std::vector<std::string_view> names;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (names.push_back(describe::tag_of<std::variant_alternative_t<I, V>>()), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>());
  return "unknown variant `" + std::string(tag) + "`, expected " + expected_words(names);
}

template <class I>
bool read_integer(const Value& j, I& out, std::string& error, std::string_view type_name) {
  auto invalid_value = [&](const std::string& shown) {
    error = "invalid value: integer `" + shown + "`, expected " + std::string(type_name);
    return false;
  };
  // Numbers held as unsigned need only the upper bound: 5000000000 read as u32 fails with "invalid
  // value: integer `5000000000`, expected u32".
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return invalid_value(std::to_string(u));
    out = static_cast<I>(u);
    return true;
  }
  if (j.is_number_integer()) {
    const int64_t s = j.get<int64_t>();
    // A negative number for an unsigned target fails here, e.g. -1 as u32 gives "invalid value:
    // integer `-1`, expected u32".
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0) return invalid_value(std::to_string(s));
    }
    // The upper bound is compared as uint64_t because uint64_t's maximum does not fit in int64_t.
    if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      return invalid_value(std::to_string(s));
    }
    out = static_cast<I>(s);
    return true;
  }
  // Floats, strings and every other type land here, e.g. 1.5 gives "invalid type: floating point
  // `1.5`, expected i64".
  error = "invalid type: " + unexpected(j) + ", expected " + std::string(type_name);
  return false;
}

// Branches follow write's order, but only int64_t, uint64_t and uint32_t have integer readers; any
// other integer type falls through to the static_assert.
template <class T>
bool read(const Value& j, T& out, std::string& error) {
  auto wrong = [&](std::string_view expected) {
    error = "invalid type: " + unexpected(j) + ", expected " + std::string(expected);
    return false;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrong("a string");
    out = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return wrong("a boolean");
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return read_integer(j, out, error, "i64");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_integer(j, out, error, "u64");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_integer(j, out, error, "u32");
  } else if constexpr (IsOptional<T>::value) {
    // null reads as absent; anything else must read as the inner type, built in a local so `out`
    // keeps its old value on failure.
    if (j.is_null()) {
      out = std::nullopt;
      return true;
    }
    typename T::value_type inner{};
    if (!read(j, inner, error)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    // Elements collect in a fresh vector that replaces `out` only once all succeed, so a failing
    // element leaves `out` as it was and the error is that element's.
    if (!j.is_array()) return wrong("a sequence");
    T items;
    items.reserve(j.size());
    for (const Value& e : j) {
      typename T::value_type item{};
      if (!read(e, item, error)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  } else if constexpr (DescribedEnum<T>) {
    // The word must match a JSON name exactly; the matching index becomes the enumerator's value.
    if (!j.is_string()) return wrong("enum " + std::string(describe::Enum<T>::name));
    const auto& word = j.get_ref<const std::string&>();
    const auto& names = describe::Enum<T>::names;
    for (size_t i = 0; i < names.size(); ++i) {
      if (word == names[i]) {
        out = static_cast<T>(i);
        return true;
      }
    }
    error = "unknown variant `" + word + "`, expected " + expected_words(names);
    return false;
  } else if constexpr (Described<T>) {
    if (!j.is_object()) return wrong("struct " + std::string(describe::Record<T>::name));
    return read_fields(j, out, error);
  } else if constexpr (IsVariant<T>::value && InternallyTagged<T>) {
    // Checks run before any field is read: not an object, then no tag member, then a tag that is
    // not a string, each with its own message.
    const std::string what = "internally tagged enum " + std::string(describe::Variant<T>::name);
    if (!j.is_object()) return wrong(what);
    const auto tag = j.find(describe::InternalTag<T>::member);
    if (tag == j.end()) {
      error = "missing field `" + std::string(describe::InternalTag<T>::member) + "`";
      return false;
    }
    if (!tag->is_string()) {
      error = "invalid type: " + unexpected(*tag) + ", expected variant identifier";
      return false;
    }
    bool known = false;
    const auto& word = tag->template get_ref<const std::string&>();
    if (read_alternative(word, j, out, error, known)) return true;
    if (!known) error = unknown_variant<T>(word);
    return false;
  } else if constexpr (IsVariant<T>::value) {
    if (!j.is_object()) return wrong("enum " + std::string(describe::Variant<T>::name));
    // Exactly one member is required: {"A":{},"B":{}} gives "invalid value: map with 2 entries,
    // expected map with a single key".
    if (j.size() != 1) {
      error = "invalid value: map with " + std::to_string(j.size()) + " entries, expected map with a single key";
      return false;
    }
    bool known = false;
    const auto member = j.begin();
    const std::string& word = member.key();
    if (read_alternative(word, member.value(), out, error, known)) return true;
    if (!known) error = unknown_variant<T>(word);
    return false;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Parse and read failures both come back as the error; reading fills a value-initialised T, so T
// must be default-constructible.
template <class T>
base::Result<T> from_json(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return base::err(parsed.error());
  T out{};
  std::string error;
  if (!read(*parsed, out, error)) return base::err(error);
  return out;
}

// ---- debug text ---------------------------------------------------------------------------

template <class T>
void debug(std::string& out, const T& v);

// A record without fields prints as its bare name; others as Name { a: 1, b: Some("x") }, fields
// in tuple order with unquoted names.
template <Described T>
void debug_record(std::string& out, const T& v) {
  out += describe::Record<T>::name;
  if constexpr (std::tuple_size_v<std::decay_t<decltype(describe::Record<T>::fields)>> > 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& field) {
            if (!first) out += ", ";
            first = false;
            out += field.name;
            out += ": ";
            debug(out, v.*(field.member));
          };
          (one(f), ...);
        },
        describe::Record<T>::fields);
    out += " }";
  }
}

template <class T>
void debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    debug_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      out += "Some(";
      debug(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug(out, v[i]);
    }
    out += ']';
  } else if constexpr (DescribedEnum<T>) {
    // Uses debug_names rather than the JSON words, indexed the same way by the enumerator's value.
    out += describe::Enum<T>::debug_names[static_cast<size_t>(v)];
  } else if constexpr (Described<T>) {
    debug_record(out, v);
  } else if constexpr (IsVariant<T>::value) {
    // Both tagging styles print alike: only the held alternative, as a record under its own name,
    // with no tag member, so every alternative must be a described record.
    std::visit([&](const auto& alt) { debug_record(out, alt); }, v);
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

template <class T>
std::string to_debug(const T& v) {
  std::string out;
  debug(out, v);
  return out;
}

}  // namespace chat::json
