#pragma once
// A file carried by a message: a picture, a video or any other file, stored in the blob
// store (or built in, for the demonstration content).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "model/describe.h"

namespace chat {

struct Image {
  std::string name;
  std::string blob;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const Image&) const = default;
};

struct Video {
  std::string name;
  std::string blob;
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t size = 0;
  bool operator==(const Video&) const = default;
};

struct File {
  std::string name;
  std::string blob;
  uint64_t size = 0;
  bool operator==(const File&) const = default;
};

using Attachment = std::variant<Image, Video, File>;

// The largest attachment anyone may post, in bytes (32 MiB).
inline constexpr uint64_t max_attachment_bytes = 33554432;
inline constexpr uint32_t max_attachment_side = 16384;

const std::string& attachment_name(const Attachment& a);
const std::string& attachment_blob(const Attachment& a);

// Built-in demonstration pictures are their own URL; every other reference lives in the
// blob store.
inline constexpr std::string_view demo_url_prefix = "ruvo-demo://";
inline constexpr std::string_view blob_url_prefix = "ruvo-blob://";
std::string attachment_url(std::string_view blob);

// What a posted attachment must meet: a sensible name, a blob-store hash, and sizes the
// window and the blob store can handle.
bool attachment_within_limits(const Attachment& a);

}  // namespace chat

namespace chat::describe {

template <>
struct Variant<Attachment> {
  static constexpr std::string_view name = "Attachment";
};
template <>
struct Record<Image> {
  static constexpr std::string_view name = "Image";
  static constexpr auto fields = std::tuple{field("name", &Image::name), field("blob", &Image::blob),
                                            field("w", &Image::w), field("h", &Image::h)};
};
template <>
struct Record<Video> {
  static constexpr std::string_view name = "Video";
  static constexpr auto fields = std::tuple{field("name", &Video::name), field("blob", &Video::blob),
                                            field("w", &Video::w), field("h", &Video::h), field("size", &Video::size)};
};
template <>
struct Record<File> {
  static constexpr std::string_view name = "File";
  static constexpr auto fields =
      std::tuple{field("name", &File::name), field("blob", &File::blob), field("size", &File::size)};
};

}  // namespace chat::describe
