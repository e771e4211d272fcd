#pragma once
// Image type and size from the first bytes of a file, without decoding it,
// so that untrusted attachments can be rejected before a decoder sees them.

#include <cstdint>
#include <optional>
#include <span>

namespace mirvane::blobstore {

enum class ImageType { Png, Jpeg, Gif, Webp, Bmp };

struct Sniffed {
  uint32_t width;
  uint32_t height;
  ImageType type;

  bool operator==(const Sniffed&) const = default;
};

inline constexpr uint32_t default_max_image_side = 16384;

// nullopt for anything malformed, truncated, or claiming a side of 0 or
// above max_side: a header is all an attacker needs to make a decoder
// allocate gigabytes.
std::optional<Sniffed> sniff_header(std::span<const uint8_t> bytes,
                                    uint32_t max_side = default_max_image_side);

}  // namespace mirvane::blobstore
