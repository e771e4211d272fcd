/*
 * Hashes bytes to a blob's lowercase hex id and checks that a string has exactly that form.
 */
#include "mirvane/blob_id.h"

#include <nettle/sha2.h>

#include <algorithm>

namespace mirvane::blobstore {

std::string id_of(std::span<const uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);

  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof digest);
  for (uint8_t b : digest) {
    // High nibble first, two digits per byte: 32 digest bytes give 64 characters.
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 0xf]);
  }
  return id;
}

bool is_valid_id(std::string_view id) {
  return id.size() == 2 * SHA256_DIGEST_SIZE && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace mirvane::blobstore
