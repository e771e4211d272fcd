/*
 * Wraps nettle's Ed25519 (SHA-512) routines as the document's signing hooks: a signer captures
 * copies of both keys, and a verifier looks up each actor's public key before checking.
 */
#include "crdt/signing.h"

#include <nettle/eddsa.h>

namespace crdt {

PublicKey ed25519_public_key(const PrivateKey& key) {
  PublicKey pub;
  ed25519_sha512_public_key(pub.data(), key.data());
  return pub;
}

Document::Signer ed25519_signer(const PrivateKey& key) {
  // Derived once here, so each signing call does not recompute it.
  const PublicKey pub = ed25519_public_key(key);
  return [key, pub](std::span<const uint8_t> bytes) {
    Signature signature;
    ed25519_sha512_sign(pub.data(), key.data(), bytes.size(), bytes.data(), signature.data());
    return signature;
  };
}

Document::Verifier ed25519_verifier(std::function<std::optional<PublicKey>(const ActorId&)> key_of) {
  return [key_of = std::move(key_of)](const ActorId& actor, std::span<const uint8_t> bytes, const Signature& signature) {
    const auto key = key_of(actor);
    // An actor with no known key never verifies.
    return key && ed25519_sha512_verify(key->data(), bytes.size(), bytes.data(), signature.data()) == 1;
  };
}

}  // namespace crdt
