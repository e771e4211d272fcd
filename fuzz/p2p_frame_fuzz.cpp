// A stream from a peer, cut into pieces the first two bytes choose: the reader must hand out
// exactly the frames a plain walk over the bytes finds, and account for every byte it took.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/framing.h"

namespace {

// The same bounds go to the reader and to the reference walk.
constexpr size_t max_frame = 4096;
constexpr size_t max_buffered = 65536;

using Frames = std::vector<std::vector<uint8_t>>;

struct Walk {
  Frames frames;
  bool too_large = false;
  bool whole = false;  // ends between two frames
};

// The reference reads each length as four little-endian bytes. It stops at an oversized length
// (too_large) or at a cut-off frame, and skips empty frames. For example, 02 00 00 00 'a' 'b' 01
// 00 gives the frame "ab" with whole false.
Walk walk(std::span<const uint8_t> s) {
  Walk w;
  size_t at = 0;
  while (s.size() - at >= p2p::frame_prefix) {
    const uint32_t len =
        uint32_t{s[at]} | uint32_t{s[at + 1]} << 8 | uint32_t{s[at + 2]} << 16 | uint32_t{s[at + 3]} << 24;
    if (len > max_frame) {
      w.too_large = true;
      return w;
    }
    if (s.size() - at - p2p::frame_prefix < len) return w;
    const auto payload = s.subspan(at + p2p::frame_prefix, len);
    if (len > 0) w.frames.emplace_back(payload.begin(), payload.end());
    at += p2p::frame_prefix + len;
  }
  w.whole = at == s.size();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Pieces alternate between 1..256 and 1..128 bytes. The low bit of data[1] picks draining after
  // every feed or only at the end.
  const size_t cuts[2] = {size_t{data[0]} + 1, size_t{data[1]} / 2 + 1};
  const bool take_as_they_come = data[1] & 1;
  const std::span<const uint8_t> stream(data + 2, size - 2);

  p2p::FrameReader reader(max_frame, max_buffered);
  Frames got;
  size_t fed = 0, credit = 0;
  bool ok = true;
  auto take = [&] {
    while (auto f = reader.next()) {
      if (f->empty() || f->size() > max_frame) __builtin_trap();
      got.push_back(std::move(*f));
    }
    credit += reader.take_credit();
  };
  for (size_t i = 0; ok && fed < stream.size(); ++i) {
    const size_t n = std::min(cuts[i % 2], stream.size() - fed);
    ok = reader.feed(stream.subspan(fed, n));
    if (!ok) break;
    fed += n;
    if (take_as_they_come) take();
    // Even undrained, the reader must refuse input rather than buffer past its bound.
    if (reader.buffered() > max_buffered) __builtin_trap();
  }
  take();
  if (credit > fed) __builtin_trap();

  const Walk expected = walk(stream);
  if (ok) {
    // Every byte fed is either credited or still buffered, and finish() is true only at a frame
    // boundary.
    if (expected.too_large || got != expected.frames || credit + reader.buffered() != fed) __builtin_trap();
    if (reader.finish() != expected.whole) __builtin_trap();
  } else {
    // On failure, the frames already handed out must be a prefix of the walk's.
    if (reader.error().empty() || got.size() > expected.frames.size() ||
        !std::equal(got.begin(), got.end(), expected.frames.begin())) {
      __builtin_trap();
    }
    if (reader.error().starts_with("frame too large") && !expected.too_large) __builtin_trap();
  }
  return 0;
}
