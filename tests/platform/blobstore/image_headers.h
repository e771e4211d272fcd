#pragma once
// The smallest headers the sniffer accepts for each format; any shorter
// prefix of them must be refused.

#include <cstdint>
#include <string_view>
#include <vector>

namespace image_headers {

using Bytes = std::vector<uint8_t>;

inline void text(Bytes& b, std::string_view s) {
  for (char c : s) b.push_back(uint8_t(c));
}
inline void be16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
inline void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v);
}
inline void le16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
inline void le24(Bytes& b, uint32_t v) {
  le16(b, v);
  b.push_back(uint8_t(v >> 16));
}
inline void le32(Bytes& b, uint32_t v) {
  le16(b, v);
  le16(b, v >> 16);
}

inline Bytes png(uint32_t width, uint32_t height) {
  Bytes b;
  text(b, std::string_view("\x89PNG\r\n\x1a\n", 8));
  be32(b, 13);
  text(b, "IHDR");
  be32(b, width);
  be32(b, height);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  return b;
}

// An APP0 and a Huffman table (marker C4, in the frame range but not a frame)
// come first, as in real files, and fill bytes pad one marker.
inline Bytes jpeg(uint32_t width, uint32_t height) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0};
  be16(b, 16);
  text(b, std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xC4});
  be16(b, 5);
  b.insert(b.end(), {0x00, 0x01, 0x02});
  b.insert(b.end(), {0xFF, 0xC0});
  be16(b, 11);
  b.push_back(8);
  be16(b, height);
  be16(b, width);
  b.insert(b.end(), {1, 1, 0x11, 0});
  return b;
}

inline Bytes gif(uint32_t width, uint32_t height) {
  Bytes b;
  text(b, "GIF89a");
  le16(b, width);
  le16(b, height);
  b.insert(b.end(), {0, 0, 0});
  return b;
}

inline Bytes riff_webp(std::string_view chunk, uint32_t chunk_size) {
  Bytes b;
  text(b, "RIFF");
  le32(b, 4 + 8 + chunk_size);
  text(b, "WEBP");
  text(b, chunk);
  le32(b, chunk_size);
  return b;
}

// The top two bits of each size field are a scaling hint.
inline Bytes webp_lossy(uint32_t width_field, uint32_t height_field) {
  Bytes b = riff_webp("VP8 ", 10);
  b.insert(b.end(), {0x30, 0x01, 0x00, 0x9D, 0x01, 0x2A});
  le16(b, width_field);
  le16(b, height_field);
  return b;
}

inline Bytes webp_lossless(uint32_t width, uint32_t height, uint32_t version = 0) {
  Bytes b = riff_webp("VP8L", 5);
  b.push_back(0x2F);
  le32(b, (width - 1) | (height - 1) << 14 | version << 29);
  return b;
}

inline Bytes webp_extended(uint32_t width, uint32_t height) {
  Bytes b = riff_webp("VP8X", 10);
  b.insert(b.end(), {0, 0, 0, 0});
  le24(b, width - 1);
  le24(b, height - 1);
  return b;
}

inline Bytes bmp(int32_t width, int32_t height) {
  Bytes b;
  text(b, "BM");
  le32(b, 54);
  le32(b, 0);
  le32(b, 54);
  le32(b, 40);
  le32(b, uint32_t(width));
  le32(b, uint32_t(height));
  le16(b, 1);
  le16(b, 24);
  for (int i = 0; i < 6; ++i) le32(b, 0);
  return b;
}

}  // namespace image_headers
