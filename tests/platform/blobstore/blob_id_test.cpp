/*
 * Checks that a blob id is the lowercase hex SHA-256 digest of the bytes, using standard test
 * vectors, and that each such digest counts as a valid id.
 */
#include "mirvane/blob_id.h"

#include <gtest/gtest.h>

#include <string>

namespace mirvane::blobstore {
namespace {

// Views a string's characters as bytes without copying them.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BlobId, IsTheSha256InLowercaseHex) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // Published SHA-256 test vectors.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(id_of(as_bytes(c.input)), c.digest);
    EXPECT_TRUE(is_valid_id(c.digest));
  }
}

}  // namespace
}  // namespace mirvane::blobstore
