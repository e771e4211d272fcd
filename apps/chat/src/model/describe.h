#pragma once
// How a plain record or tagged variant names itself and its fields, so that one generic
// JSON writer, reader and debug printer serve every type the document and the actions carry.
//
// A record specialises Record<T> with its `name` and a tuple of `fields` in their written
// order; `tag` gives its JSON name when that differs (the words of internally tagged
// variants). A variant of records is written externally tagged unless it specialises
// InternalTag with the member that holds the tag word. A plain enum specialises Enum<T>.

#include <array>
#include <string_view>
#include <tuple>

namespace chat::describe {

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  // Missing from JSON reads as the type's empty value instead of an error.
  bool defaulted = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, bool defaulted = false) {
  return {name, member, defaulted};
}

template <class T>
struct Record;

template <class V>
struct Variant;  // `name` of a variant type, for messages and debug output

template <class V>
struct InternalTag;  // `member` holding the tag word

template <class E>
struct Enum;  // `names` (JSON words) and `debug_names`, indexed by the enumerator's value

template <class T>
constexpr std::string_view tag_of() {
  if constexpr (requires { Record<T>::tag; }) {
    return Record<T>::tag;
  } else {
    return Record<T>::name;
  }
}

}  // namespace chat::describe
