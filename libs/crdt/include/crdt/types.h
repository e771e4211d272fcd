#pragma once
// Identifiers and values of the document model.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace crdt {

// Who made a change: 16 random bytes per writer.
struct ActorId {
  std::array<uint8_t, 16> bytes{};

  static ActorId random();
  std::string hex() const;
  static std::optional<ActorId> from_hex(std::string_view hex);
  auto operator<=>(const ActorId&) const = default;
  // Two words compared in place: actors are compared for every change a history takes.
  bool operator==(const ActorId& other) const {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes.data(), sizeof a);
    std::memcpy(b, other.bytes.data(), sizeof b);
    return a[0] == b[0] && a[1] == b[1];
  }
};

// A change is named by the SHA-256 of its encoding.
struct ChangeHash {
  std::array<uint8_t, 32> bytes{};

  std::string hex() const;
  static std::optional<ChangeHash> from_hex(std::string_view hex);
  auto operator<=>(const ChangeHash&) const = default;
};

// An operation's identity: a Lamport counter and the index of its actor in the document's
// actor table. Ordering compares counters first and breaks ties by the actors' bytes.
// Actor indices are local to one Document instance, so ids are too: another replica names
// the same object differently; find it there by its path from the root.
struct OpId {
  uint64_t counter = 0;
  uint32_t actor = 0;
  bool operator==(const OpId&) const = default;
  bool is_head() const { return counter == 0; }
};

// An object is named by the operation that made it; the root map is the zero id.
using ObjId = OpId;
inline constexpr ObjId root{0, 0};

enum class ObjType : uint8_t { Map = 0, List = 1, Text = 2 };

struct Timestamp {
  int64_t millis = 0;
  bool operator==(const Timestamp&) const = default;
};
struct Counter {
  int64_t value = 0;
  bool operator==(const Counter&) const = default;
};

// A scalar stored in a map or list. The variant index is the kind; keep the order, the
// encoding writes it.
using Scalar = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Timestamp, Counter>;

enum class ValueKind : uint8_t { Null, Bool, Int, Uint, F64, Str, Timestamp, Counter, Map, List, Text };

// What a read finds: a scalar, or an object by id.
struct Value {
  ValueKind kind = ValueKind::Null;
  Scalar scalar;
  ObjId obj;

  bool is_object() const { return kind == ValueKind::Map || kind == ValueKind::List || kind == ValueKind::Text; }
  static Value of(Scalar s);
  static Value object(ObjType type, ObjId id);
};

ValueKind kind_of(const Scalar& s);

}  // namespace crdt

template <>
struct std::hash<crdt::OpId> {
  size_t operator()(const crdt::OpId& id) const noexcept {
    return std::hash<uint64_t>()(id.counter * 0x9E3779B97F4A7C15ull ^ id.actor);
  }
};
