#pragma once
// A canonical text of a document's whole content, for comparing replicas; and actors to
// make them with.

#include <string>

#include "crdt/document.h"

namespace crdt::testing {

inline std::string dump_value(const ReadDoc& d, const Value& v);

inline std::string dump_object(const ReadDoc& d, ObjId obj) {
  const auto type = d.object_type(obj);
  if (!type) return "?";
  std::string out;
  if (*type == ObjType::Text) return "T\"" + d.text(obj) + "\"";
  if (*type == ObjType::List) {
    out = "[";
    for (size_t i = 0; i < d.length(obj); ++i) out += dump_value(d, *d.get(obj, i)) + ",";
    return out + "]";
  }
  out = "{";
  for (const std::string& k : d.keys(obj)) {
    out += k + ":";
    // Conflicts are part of the state: every replica must keep the same losers.
    for (const Value& v : d.get_all(obj, k)) out += dump_value(d, v) + "|";
    out += ",";
  }
  return out + "}";
}

inline std::string dump_value(const ReadDoc& d, const Value& v) {
  if (v.is_object()) return dump_object(d, v.obj);
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) return "i" + std::to_string(x);
        else if constexpr (std::is_same_v<T, uint64_t>) return "u" + std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return "f" + std::to_string(x);
        else if constexpr (std::is_same_v<T, std::string>) return "\"" + x + "\"";
        else if constexpr (std::is_same_v<T, Timestamp>) return "t" + std::to_string(x.millis);
        else return "c" + std::to_string(x.value);
      },
      v.scalar);
}

inline std::string dump(const ReadDoc& d) { return dump_object(d, root); }

// An actor whose every byte is `n`: replicas told apart at a glance.
inline ActorId actor(uint8_t n) {
  ActorId a;
  a.bytes.fill(n);
  return a;
}

}  // namespace crdt::testing
