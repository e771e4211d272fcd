// The packed form of a column of text: whatever unpacks must pack and unpack to the same
// bytes, and whatever is packed must unpack to what it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "text_pack.h"

namespace {

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::equal(a.begin(), a.end(), b.begin()));
}

void round_trip(std::span<const uint8_t> text) {
  std::vector<uint8_t> packed;
  crdt::wire::pack_text(text, packed);
  const auto back = crdt::wire::unpack_text(packed);
  if (!back || !same(back->bytes, text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (const auto text = crdt::wire::unpack_text(input)) round_trip(text->bytes);
  round_trip(input);
  return 0;
}
