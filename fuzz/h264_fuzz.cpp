// Camera video from peers: any bytes, as a run of access units, go through the parameter-set
// check and the decoder. Nothing may crash, and no picture may come out larger than the
// limit or with pixels that do not match its size.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ruvo_callstream/h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto decoder = ruvo_callstream::H264Decoder::create();
  if (!decoder) __builtin_trap();
  // One decoder across inputs, as in a call: state left by one access unit meets the next.
  // Each record: a two-byte length, then that many bytes.
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(size_t{data[at]} | size_t{data[at + 1]} << 8, size - at - 2);
    if (auto f = (*decoder)->decode(std::span<const uint8_t>(data + at + 2, length))) {
      if (!ruvo_callstream::fits_limit(f->width, f->height) || f->rgba.size() != size_t{f->width} * f->height * 4) {
        __builtin_trap();
      }
    }
    at += 2 + length;
  }
  return 0;
}
