#include "crdt/types.h"

#include <random>

#include "leb128.h"

namespace crdt {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& bytes) {
  std::string s;
  s.reserve(2 * N);
  for (uint8_t b : bytes) {
    s.push_back(hex_digits[b >> 4]);
    s.push_back(hex_digits[b & 15]);
  }
  return s;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_digits(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

ActorId ActorId::random() {
  std::random_device rd;
  ActorId a;
  for (size_t i = 0; i < a.bytes.size(); i += 4) {
    const uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) a.bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return a;
}

std::string ActorId::hex() const { return to_hex(bytes); }
std::optional<ActorId> ActorId::from_hex(std::string_view hex) {
  auto b = from_hex_digits<16>(hex);
  if (!b) return std::nullopt;
  return ActorId{*b};
}
std::string ChangeHash::hex() const { return to_hex(bytes); }
std::optional<ChangeHash> ChangeHash::from_hex(std::string_view hex) {
  auto b = from_hex_digits<32>(hex);
  if (!b) return std::nullopt;
  return ChangeHash{*b};
}

ValueKind kind_of(const Scalar& s) { return static_cast<ValueKind>(s.index()); }

Value Value::of(Scalar s) {
  Value v;
  v.kind = kind_of(s);
  v.scalar = std::move(s);
  return v;
}

Value Value::object(ObjType type, ObjId id) {
  Value v;
  v.kind = type == ObjType::Map ? ValueKind::Map : type == ObjType::List ? ValueKind::List : ValueKind::Text;
  v.obj = id;
  return v;
}

}  // namespace crdt
