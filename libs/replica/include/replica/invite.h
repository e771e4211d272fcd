#pragma once
// Invitations: how a device that belongs to no workspace yet becomes a member of one.
//
// An inviter records an invite in the document (only the SHA-256 of its secret, when it
// expires, and whether it was used) and hands over the invite: its endpoint's ticket and
// the secret. The joiner reaches the inviter by that ticket on ALPN "ruvo-chat-invite/0",
// proving its own device key, and sends a join request: the secret, the actor it will write
// as, the person it speaks for and where it is reached. The inviter spends the invite and
// records the device; replication then brings the joiner the whole document.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"
#include "p2p/keys.h"
#include "p2p/ticket.h"

namespace replica {

inline constexpr char invite_alpn[] = "ruvo-chat-invite/0";
inline constexpr size_t max_join_request_bytes = 8192;

using Secret = std::array<uint8_t, 32>;
using WallClock = std::chrono::system_clock;

struct Invite {
  p2p::Ticket inviter;
  Secret secret{};
};
// {"inviter":<ticket>,"secret":"<64 hexadecimal digits>"}
std::string serialize_invite(const Invite& invite);
base::Result<Invite> parse_invite(std::string_view text);

// A fresh secret, recorded in the document by its hash, usable once until `expires`.
base::Result<Invite> make_invite(crdt::Transaction& tx, const p2p::Ticket& inviter, WallClock::time_point expires);

struct JoinRequest {
  Secret secret{};
  crdt::ActorId actor;
  std::string person;
  p2p::Ticket reached_at;  // the joiner's endpoint: its key must be the one it proved
};
std::vector<uint8_t> encode_join_request(const JoinRequest& request);
base::Result<JoinRequest> decode_join_request(std::span<const uint8_t> bytes);

// The inviter's answer to a request from the device that proved `joiner`: refused, with why,
// for a secret it never gave, one already used or past its time, or a ticket not the
// joiner's; otherwise the invite is spent and the device recorded.
base::Result<void> admit(crdt::Transaction& tx, const p2p::PublicKey& joiner, const JoinRequest& request,
                         WallClock::time_point now);

}  // namespace replica
