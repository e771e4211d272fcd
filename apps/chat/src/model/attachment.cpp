/*
 * Checks attachments against the posting limits and builds their URLs. attachment_within_limits
 * runs the name and hash checks on whichever alternative is held, then applies that alternative's
 * own size rules.
 */
#include "model/attachment.h"

#include "base/utf8.h"

namespace chat {
namespace {

// Covers the C0 controls, DEL, and the C1 range 0x80 to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool name_ok(std::string_view name) {
  // The 255 limit counts bytes, not characters, and UTF-8 validity is checked before next() walks
  // the string.
  if (name.empty() || name.size() > 255 || !base::utf8::valid(name)) return false;
  for (size_t i = 0; i < name.size();) {
    if (is_control(base::utf8::next(name, i))) return false;
  }
  return true;
}

bool blob_hash_ok(std::string_view blob) {
  // The hash must be exactly 64 hex digits, in either case.
  if (blob.size() != 64) return false;
  for (char c : blob) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool side_ok(uint32_t v) { return v >= 1 && v <= max_attachment_side; }
bool size_ok(uint64_t v) { return v >= 1 && v <= max_attachment_bytes; }

}  // namespace

const std::string& attachment_name(const Attachment& a) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, a);
}

const std::string& attachment_blob(const Attachment& a) {
  return std::visit([](const auto& v) -> const std::string& { return v.blob; }, a);
}

std::string attachment_url(std::string_view blob) {
  if (blob.starts_with(demo_url_prefix)) return std::string(blob);
  return std::string(blob_url_prefix) + std::string(blob);
}

bool attachment_within_limits(const Attachment& a) {
  if (!name_ok(attachment_name(a)) || !blob_hash_ok(attachment_blob(a))) return false;
  if (const auto* i = std::get_if<Image>(&a)) return side_ok(i->w) && side_ok(i->h);
  if (const auto* v = std::get_if<Video>(&a)) {
    // Unlike an Image, a Video may have a width or height of 0, since only the upper bound is
    // checked.
    return size_ok(v->size) && v->w <= max_attachment_side && v->h <= max_attachment_side;
  }
  // Image and Video have already returned, so only File remains and std::get cannot throw.
  return size_ok(std::get<File>(a).size);
}

}  // namespace chat
