/*
 * Fills 16 bytes from a per-thread random device, four bytes per 32-bit draw, marks them as a
 * version-4 UUID and spells them as 32 lowercase hex digits.
 */
#include "doc/ids.h"

#include <array>
#include <cstdint>
#include <random>

namespace chat {

std::string uuid_hex() {
  static constexpr char hex[] = "0123456789abcdef";
  thread_local std::random_device device;
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t r = device();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  // High nibble first, so the byte 0x4f becomes "4f".
  for (uint8_t v : b) {
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

}  // namespace chat
