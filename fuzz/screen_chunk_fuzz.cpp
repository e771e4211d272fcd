// A presented screen from peers: any bytes, as a run of chunks, go through reassembly and
// the decoder. Nothing may crash, a push completes at most one picture, and every picture
// keeps to the size limit.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ruvo_callstream/video_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One receiver across inputs, as in a call: a frame left half done meets the next chunks.
  static auto receiver = ruvo_callstream::VideoStreamReceiver::create();
  if (!receiver) __builtin_trap();
  // Each record: a two-byte length, then that many bytes of chunk.
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(size_t{data[at]} | size_t{data[at + 1]} << 8, size - at - 2);
    const auto frames = (*receiver)->push(std::span<const uint8_t>(data + at + 2, length));
    if (frames.size() > 1) __builtin_trap();
    for (const auto& f : frames) {
      if (!ruvo_callstream::fits_limit(f.width, f.height)) __builtin_trap();
    }
    at += 2 + length;
  }
  return 0;
}
