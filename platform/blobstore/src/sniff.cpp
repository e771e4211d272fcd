#include "mirvane/sniff.h"

#include <cstdlib>
#include <cstring>

namespace mirvane::blobstore {

namespace {

using Bytes = std::span<const uint8_t>;

// Every read below is preceded by a fits() for the whole range it covers.
bool fits(Bytes b, size_t offset, size_t length) {
  return offset <= b.size() && length <= b.size() - offset;
}

bool starts_with_at(Bytes b, size_t offset, const char* text) {
  size_t n = std::strlen(text);
  return fits(b, offset, n) && std::memcmp(b.data() + offset, text, n) == 0;
}

uint32_t be16(Bytes b, size_t o) { return uint32_t(b[o]) << 8 | b[o + 1]; }
uint32_t be32(Bytes b, size_t o) { return be16(b, o) << 16 | be16(b, o + 2); }
uint32_t le16(Bytes b, size_t o) { return uint32_t(b[o + 1]) << 8 | b[o]; }
uint32_t le24(Bytes b, size_t o) { return uint32_t(b[o + 2]) << 16 | le16(b, o); }
uint32_t le32(Bytes b, size_t o) { return uint32_t(b[o + 3]) << 24 | le24(b, o); }

std::optional<Sniffed> png(Bytes b) {
  // Signature, then the IHDR chunk, which must come first: length 13, "IHDR",
  // width, height, and five one-byte fields.
  if (!starts_with_at(b, 0, "\x89PNG\r\n\x1a\n") || !fits(b, 0, 8 + 8 + 13)) return std::nullopt;
  if (be32(b, 8) != 13 || !starts_with_at(b, 12, "IHDR")) return std::nullopt;
  return Sniffed{be32(b, 16), be32(b, 20), ImageType::Png};
}

bool is_start_of_frame(uint8_t marker) {
  // C4, C8 and CC share the range but are tables and a reserved code.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<Sniffed> jpeg(Bytes b) {
  if (!fits(b, 0, 2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  size_t pos = 2;
  for (;;) {
    if (!fits(b, pos, 1) || b[pos] != 0xFF) return std::nullopt;
    while (fits(b, pos, 1) && b[pos] == 0xFF) ++pos;  // fill bytes
    if (!fits(b, pos, 1)) return std::nullopt;
    const uint8_t marker = b[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    // A second start of image, the end, or scan data before any frame
    // header: nothing valid follows.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (!fits(b, pos, 2)) return std::nullopt;
    const size_t length = be16(b, pos);  // counts itself
    if (length < 2 || !fits(b, pos, length)) return std::nullopt;
    if (is_start_of_frame(marker)) {
      // length, precision, height, width, component count, 3 bytes each.
      if (length < 8 || length < 8 + 3 * size_t(b[pos + 7])) return std::nullopt;
      return Sniffed{be16(b, pos + 5), be16(b, pos + 3), ImageType::Jpeg};
    }
    pos += length;
  }
}

std::optional<Sniffed> gif(Bytes b) {
  // Signature, then the 7-byte logical screen descriptor.
  if (!(starts_with_at(b, 0, "GIF87a") || starts_with_at(b, 0, "GIF89a")) || !fits(b, 0, 6 + 7)) {
    return std::nullopt;
  }
  return Sniffed{le16(b, 6), le16(b, 8), ImageType::Gif};
}

std::optional<Sniffed> webp(Bytes b) {
  if (!starts_with_at(b, 0, "RIFF") || !starts_with_at(b, 8, "WEBP") || !fits(b, 12, 8)) {
    return std::nullopt;
  }
  const uint32_t chunk_size = le32(b, 16);
  const size_t data = 20;
  auto chunk_holds = [&](size_t n) { return chunk_size >= n && fits(b, data, n); };

  if (starts_with_at(b, 12, "VP8 ")) {
    // Lossy: 3-byte frame tag, start code, then 14-bit sizes (the top two
    // bits are scaling, not size).
    if (!chunk_holds(10) || !starts_with_at(b, data + 3, "\x9d\x01\x2a")) return std::nullopt;
    return Sniffed{le16(b, data + 6) & 0x3FFF, le16(b, data + 8) & 0x3FFF, ImageType::Webp};
  }
  if (starts_with_at(b, 12, "VP8L")) {
    // Lossless: signature byte, then width-1 and height-1 in 14 bits each
    // and a 3-bit version that must be 0.
    if (!chunk_holds(5) || b[data] != 0x2F) return std::nullopt;
    const uint32_t bits = le32(b, data + 1);
    if (bits >> 29 != 0) return std::nullopt;
    return Sniffed{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ImageType::Webp};
  }
  if (starts_with_at(b, 12, "VP8X")) {
    // Extended: flags, 3 reserved bytes, canvas width-1 and height-1 in 24 bits.
    if (!chunk_holds(10)) return std::nullopt;
    return Sniffed{le24(b, data + 4) + 1, le24(b, data + 7) + 1, ImageType::Webp};
  }
  return std::nullopt;
}

std::optional<Sniffed> bmp(Bytes b) {
  // 14-byte file header, then a BITMAPINFOHEADER or one of its extensions.
  constexpr size_t info = 14;
  if (!starts_with_at(b, 0, "BM") || !fits(b, info, 40) || le32(b, info) < 40) return std::nullopt;
  const int64_t width = static_cast<int32_t>(le32(b, info + 4));
  const int64_t height = static_cast<int32_t>(le32(b, info + 8));
  // A negative height only means the rows are stored top-down.
  if (width < 0) return std::nullopt;
  return Sniffed{static_cast<uint32_t>(width), static_cast<uint32_t>(std::abs(height)),
                 ImageType::Bmp};
}

}  // namespace

std::optional<Sniffed> sniff_header(std::span<const uint8_t> bytes, uint32_t max_side) {
  std::optional<Sniffed> found;
  for (auto parse : {png, jpeg, gif, webp, bmp}) {
    if ((found = parse(bytes))) break;
  }
  if (!found || found->width == 0 || found->height == 0 || found->width > max_side ||
      found->height > max_side) {
    return std::nullopt;
  }
  return found;
}

}  // namespace mirvane::blobstore
