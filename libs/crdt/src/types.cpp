/*
 * Builds the ids and values the rest of the library uses: actor ids drawn from the system's random
 * source, ids and hashes written as hex and read back, and values made from a scalar or as a
 * reference to an object.
 */
#include "crdt/types.h"

#include <random>

#include "base/hex.h"
#include "leb128.h"

namespace crdt {

ActorId ActorId::random() {
  std::random_device rd;
  ActorId a;
  // Each 32-bit draw fills four bytes, lowest byte first.
  for (size_t i = 0; i < a.bytes.size(); i += 4) {
    const uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) a.bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return a;
}

std::string ActorId::hex() const { return base::to_hex(bytes); }
std::optional<ActorId> ActorId::from_hex(std::string_view hex) {
  auto b = base::from_hex<16>(hex);
  if (!b) return std::nullopt;
  return ActorId{*b};
}
std::string ChangeHash::hex() const { return base::to_hex(bytes); }
std::optional<ChangeHash> ChangeHash::from_hex(std::string_view hex) {
  auto b = base::from_hex<32>(hex);
  if (!b) return std::nullopt;
  return ChangeHash{*b};
}

// The kind is the scalar's place in the variant, so Scalar's alternatives must stay in ValueKind's
// order.
ValueKind kind_of(const Scalar& s) { return static_cast<ValueKind>(s.index()); }

Value Value::of(Scalar s) {
  Value v;
  v.kind = kind_of(s);
  v.scalar = std::move(s);
  return v;
}

Value Value::object(ObjType type, ObjId id) {
  Value v;
  // Any type other than Map or List is taken as Text.
  v.kind = type == ObjType::Map ? ValueKind::Map : type == ObjType::List ? ValueKind::List : ValueKind::Text;
  v.obj = id;
  return v;
}

}  // namespace crdt
