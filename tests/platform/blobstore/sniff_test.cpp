/*
 * Table-driven checks of sniff_header against the minimal headers built in image_headers.h.
 * Well-formed headers give their width, height and type, and damaged, zero-sized, oversize or
 * truncated ones give nullopt. with_byte corrupts a single byte of a sample to reach one rejection
 * path. Each case uses default_max_image_side unless it lists a smaller max_side.
 */
#include "mirvane/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_headers.h"

namespace mirvane::blobstore {

// Lets gtest print a Sniffed in failure messages instead of dumping its raw bytes.
void PrintTo(const Sniffed& s, std::ostream* os) {
  *os << "type " << int(s.type) << " " << s.width << "x" << s.height;
}

namespace {

using namespace image_headers;

struct Case {
  std::string name;
  Bytes bytes;
  std::optional<Sniffed> expected;
  uint32_t max_side = default_max_image_side;
};

// Takes b by value, so the sample it came from stays intact. at() throws rather than writing past
// the end if an offset is wrong.
Bytes with_byte(Bytes b, size_t at, uint8_t value) {
  b.at(at) = value;
  return b;
}

// Puts a scan marker (DA) with a two-byte length right after the start marker, followed by a valid
// JPEG minus its own start marker. The frame header is then reached only after a scan has begun.
Bytes jpeg_scan_before_frame() {
  Bytes b{0xFF, 0xD8, 0xFF, 0xDA};
  be16(b, 2);
  Bytes frame = jpeg(8, 8);
  b.insert(b.end(), frame.begin() + 2, frame.end());
  return b;
}

TEST(Sniff, ReadsSizeAndTypeFromHeaders) {
  const uint32_t max = default_max_image_side;
  // bmp(120, -90) shows that a negative (top-down) height is read as its magnitude.
  const Case cases[] = {
      {"png", png(640, 480), Sniffed{640, 480, ImageType::Png}},
      {"jpeg", jpeg(800, 600), Sniffed{800, 600, ImageType::Jpeg}},
      {"gif", gif(31, 17), Sniffed{31, 17, ImageType::Gif}},
      {"webp lossy", webp_lossy(300, 200), Sniffed{300, 200, ImageType::Webp}},
      {"webp lossy scale bits", webp_lossy(300 | 0xC000, 200 | 0x4000),
       Sniffed{300, 200, ImageType::Webp}},
      {"webp lossless", webp_lossless(1, max), Sniffed{1, max, ImageType::Webp}},
      {"webp extended", webp_extended(5000, 70), Sniffed{5000, 70, ImageType::Webp}},
      {"bmp bottom-up", bmp(120, 90), Sniffed{120, 90, ImageType::Bmp}},
      {"bmp top-down", bmp(120, -90), Sniffed{120, 90, ImageType::Bmp}},
      {"side at the limit", png(max, max), Sniffed{max, max, ImageType::Png}},
      {"side at a small limit", gif(100, 5), Sniffed{100, 5, ImageType::Gif}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_header(c.bytes, c.max_side), c.expected);
  }
}

TEST(Sniff, RefusesMalformedEmptyAndOversizeImages) {
  const uint32_t max = default_max_image_side;
  // Offsets follow the builders. Byte 12 is the first letter of IHDR, after the 8-byte signature
  // and 4-byte length. Bytes 4 and 5 are the APP0 length, so 0x7F at byte 4 claims 0x7F10 bytes.
  // Byte 23 is the first start-code byte after 20 bytes of RIFF and chunk headers, byte 20 is the
  // lossless signature, and byte 14 is the BMP info header size, set to 12.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt},
      {"png zero width", png(0, 480), std::nullopt},
      {"gif zero height", gif(31, 0), std::nullopt},
      {"jpeg zero height", jpeg(800, 0), std::nullopt},
      {"png too wide", png(max + 1, 1), std::nullopt},
      {"jpeg too tall", jpeg(1, max + 1), std::nullopt},
      {"webp extended too wide", webp_extended(max + 1, 1), std::nullopt},
      {"bmp height of int32 min", bmp(1, INT32_MIN), std::nullopt},
      {"bmp negative width", bmp(-5, 5), std::nullopt},
      {"over a small limit", gif(101, 5), std::nullopt, 100},
      {"png first chunk not IHDR", with_byte(png(1, 1), 12, 'X'), std::nullopt},
      {"jpeg scan before frame", jpeg_scan_before_frame(), std::nullopt},
      {"jpeg segment length 0", with_byte(with_byte(jpeg(8, 8), 4, 0), 5, 0), std::nullopt},
      {"jpeg segment past the end", with_byte(jpeg(8, 8), 4, 0x7F), std::nullopt},
      {"webp lossy bad start code", with_byte(webp_lossy(8, 8), 23, 0), std::nullopt},
      {"webp lossless unknown version", webp_lossless(8, 8, 1), std::nullopt},
      {"webp lossless bad signature", with_byte(webp_lossless(8, 8), 20, 0), std::nullopt},
      {"bmp core header", with_byte(bmp(8, 8), 14, 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_header(c.bytes, c.max_side), c.expected);
  }
}

// Every strict prefix of each complete sample, from empty up to one byte short, must be refused.
// &bytes - complete gives the sample's index for the failure message.
TEST(Sniff, RefusesEveryTruncatedHeader) {
  const Bytes complete[] = {png(2, 3),           jpeg(2, 3),          gif(2, 3),
                            webp_lossy(2, 3),    webp_lossless(2, 3), webp_extended(2, 3),
                            bmp(2, 3)};
  for (const auto& bytes : complete) {
    ASSERT_TRUE(sniff_header(bytes)) << "sample " << &bytes - complete;
    for (size_t n = 0; n < bytes.size(); ++n) {
      const Bytes prefix(bytes.begin(), bytes.begin() + n);
      EXPECT_EQ(sniff_header(prefix), std::nullopt)
          << "sample " << &bytes - complete << " cut to " << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace mirvane::blobstore
