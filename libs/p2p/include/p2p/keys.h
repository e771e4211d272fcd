#pragma once
// An endpoint's identity: an Ed25519 key pair. The public key is what a ticket publishes and
// what the TLS handshake proves; peers compare its 32 bytes, never its text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace p2p {

struct PublicKey {
  std::array<uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;
};

// The one text form of a key: 64 lowercase hexadecimal digits. Anything else (another
// length, upper case, other characters) is not a key.
std::string to_text(const PublicKey& key);
std::optional<PublicKey> public_key_from_text(std::string_view text);

class SecretKey {
 public:
  // A fresh key from the system's random source.
  static base::Result<SecretKey> generate();
  // The key whose 32-byte seed this is; the public half is derived, never trusted from outside.
  static base::Result<SecretKey> from_seed(const std::array<uint8_t, 32>& seed);

  const PublicKey& public_key() const { return public_; }
  const std::array<uint8_t, 32>& seed() const { return seed_; }

  // The forms the TLS credential takes: SubjectPublicKeyInfo and PKCS#8, both PEM.
  base::Result<std::string> public_pem() const;
  base::Result<std::string> private_pem() const;

 private:
  SecretKey() = default;
  std::array<uint8_t, 32> seed_{};
  PublicKey public_;
};

}  // namespace p2p
