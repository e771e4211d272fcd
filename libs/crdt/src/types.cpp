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

namespace wire {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace wire
}  // namespace crdt
