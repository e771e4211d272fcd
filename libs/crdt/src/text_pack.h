#pragma once
// A compact form for a column of text before it goes to the compressor: the words that come
// up again and again become two-byte codes, and long runs of lowercase hex digits (the ids
// the application makes) their bytes. An LZ compressor does poorly on both: chat is made of
// a few thousand words in no predictable order, and an id's digits are half as dense as its
// bytes. Both ways of writing fit in bytes that valid UTF-8 never holds, so every other byte
// stands for itself.
//
// The packed form: a mode byte, 0 for the bytes as they are, or 1 followed by
//   the word count, then each word (its length, its bytes: ASCII letters, perhaps a space),
//   the unpacked size, the body's size,
//   the body, in which
//     0xF5..0xFC x  is word number (lead - 0xF5) * 256 + x,
//     0xFE n        is the next n bytes (1 to 255) after the body, each written out as two
//                   lowercase hex digits,
//     0xFD, 0xFF    are refused,
//     anything else is itself,
//   then the hex runs' bytes, all of them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pool.h"

namespace crdt::wire {

// `column` in its packed form, appended to `out`; as it is (mode 0) when packing would not
// help or when it holds bytes the packed form cannot write.
void pack_text(std::span<const uint8_t> column, std::vector<uint8_t>& out);

struct UnpackedText {
  std::span<const uint8_t> bytes;  // in `own`, or in the packed column itself for mode 0
  LargeBuffer own;
  bool ascii = false;  // all of `bytes`: no text in them needs checking or counting
};


// The column that `packed` stands for, or none when it is damaged. What it says it unpacks to
// is checked against what its body could make before anything is set aside for it.
std::optional<UnpackedText> unpack_text(std::span<const uint8_t> packed);

}  // namespace crdt::wire
