#pragma once
// Blobs are named by the SHA-256 of their bytes, so anyone holding the bytes
// can check a name, and the same content is never stored twice.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirvane::blobstore {

// 64 lowercase hex digits.
std::string id_of(std::span<const uint8_t> bytes);

// Only ids of exactly this shape are ever turned into paths; anything else
// (uppercase, separators, "..") could name a file outside the store.
bool is_valid_id(std::string_view id);

}  // namespace mirvane::blobstore
