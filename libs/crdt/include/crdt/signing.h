#pragma once
// Changes signed with a device's Ed25519 key, and checked against the key each actor is
// known by: with these on a document, no one can write as another actor.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "crdt/document.h"

namespace crdt {

using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = std::array<uint8_t, 32>;  // the seed

PublicKey ed25519_public_key(const PrivateKey& key);
Document::Signer ed25519_signer(const PrivateKey& key);
// Accepts a change when `key_of` knows its actor's key and the signature checks out with it.
Document::Verifier ed25519_verifier(std::function<std::optional<PublicKey>(const ActorId&)> key_of);

}  // namespace crdt
