/*
 * Builds and checks invitations. Invites and join requests travel as strict JSON objects with the
 * secret in hex. The document keeps one record per invite under the root's "invites" map, keyed by
 * the hex SHA-256 of its secret. make_invite draws the secret and writes the record with its
 * expiry in whole seconds since the epoch. admit finds that record again by hashing the secret a
 * joiner sends, checks it, marks it with "used_by" and hands the device to add_device, all within
 * the caller's transaction.
 */
#include "replica/invite.h"

#include <nettle/sha2.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/strict_json.h"
#include "replica/membership.h"

namespace replica {

namespace {

using Json = nlohmann::json;
// Root key of the map holding one invite record per secret hash; the first make_invite creates the
// map.
constexpr char invites_key[] = "invites";
constexpr size_t max_invite_bytes = 8192;
constexpr size_t max_depth = 8;  // a ticket inside an object

// Nothing for a non-string; otherwise whatever base::from_hex<32> makes of the text.
std::optional<Secret> secret_from_hex(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return base::from_hex<32>(j.get_ref<const std::string&>());
}

// Hex of the SHA-256 of the raw 32 secret bytes, 64 hexadecimal digits, used as the record's key
// so the document holds only the hash and not the secret.
std::string hash_text(const Secret& secret) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, secret.size(), secret.data());
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return base::to_hex(digest);
}

// The object with exactly these members, each present: anything else is not ours.
base::Result<Json> strict_object(std::string_view text, size_t limit, std::initializer_list<const char*> members,
                                 const char* what) {
  // The length is checked before parsing, so an oversized text is refused without being read.
  if (text.size() > limit) return base::err(std::string(what) + " is too long");
  auto parsed = base::parse_strict_json(text, max_depth);
  if (std::holds_alternative<base::JsonFault>(parsed)) return base::err(std::string(what) + " does not read");
  Json j = std::move(std::get<Json>(parsed));
  // Counting the members and then requiring each named one refuses both a missing and an extra
  // member: an invite with "inviter", "secret" and "x" has three members against two and fails
  // here.
  if (!j.is_object() || j.size() != members.size()) return base::err(std::string(what) + " does not read");
  for (const char* m : members) {
    if (!j.contains(m)) return base::err(std::string(what) + " does not read");
  }
  return j;
}

// The ticket is embedded as a JSON object, not a string; it is dumped back to text so that
// p2p::parse_ticket applies its own checks.
base::Result<p2p::Ticket> ticket_in(const Json& j) {
  if (!j.is_object()) return base::err("not a ticket");
  return p2p::parse_ticket(j.dump());
}

// The map stored at key in obj, or nothing when the key is absent or holds something other than a
// map.
std::optional<crdt::ObjId> map_at(const crdt::ReadDoc& doc, crdt::ObjId obj, std::string_view key) {
  const auto v = doc.get(obj, key);
  if (!v || v->kind != crdt::ValueKind::Map) return std::nullopt;
  return v->obj;
}

}  // namespace

std::string serialize_invite(const Invite& invite) {
  Json j = Json::object();
  // Parsing the ticket's text embeds it as an object, the shape ticket_in expects when reading it
  // back.
  j["inviter"] = Json::parse(p2p::serialize_ticket(invite.inviter));
  j["secret"] = base::to_hex(invite.secret);
  return j.dump();
}

base::Result<Invite> parse_invite(std::string_view text) {
  auto j = strict_object(text, max_invite_bytes, {"inviter", "secret"}, "the invite");
  if (!j) return j.failure();
  auto ticket = ticket_in((*j)["inviter"]);
  const auto secret = secret_from_hex((*j)["secret"]);
  // Either field failing gives the same message, so the caller learns only that the invite is
  // malformed.
  if (!ticket || !secret) return base::err("the invite does not read");
  return Invite{std::move(*ticket), *secret};
}

base::Result<Invite> make_invite(crdt::Transaction& tx, const p2p::Ticket& inviter, WallClock::time_point expires) {
  Invite invite{inviter, {}};
  // The secret is 32 bytes from /dev/urandom; a short read fails the call before anything is
  // written to the document.
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(invite.secret.data()), invite.secret.size())) {
    return base::err("no random source for the invite", base::ErrorKind::Io);
  }
  // The invites map is created on first use and reused by later invites.
  auto invites = map_at(tx, crdt::root, invites_key);
  if (!invites) {
    auto made = tx.put_object(crdt::root, invites_key, crdt::ObjType::Map);
    if (!made) return made.failure();
    invites = *made;
  }
  // The record starts with only "expires"; admit adds "used_by" when the invite is spent.
  auto record = tx.put_object(*invites, hash_text(invite.secret), crdt::ObjType::Map);
  if (!record) return record.failure();
  // Expiry is stored as whole seconds since the epoch, truncated: an expiry 2.9 s past second 1000
  // is stored as 1000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  if (auto r = tx.put(*record, "expires", static_cast<int64_t>(seconds)); !r) return r.failure();
  return invite;
}

std::vector<uint8_t> encode_join_request(const JoinRequest& request) {
  Json j = Json::object();
  j["secret"] = base::to_hex(request.secret);
  j["actor"] = request.actor.hex();
  j["person"] = request.person;
  j["reached_at"] = Json::parse(p2p::serialize_ticket(request.reached_at));
  const std::string text = j.dump();
  return {text.begin(), text.end()};
}

base::Result<JoinRequest> decode_join_request(std::span<const uint8_t> bytes) {
  // The bytes are viewed as text in place; strict_object then refuses anything over
  // max_join_request_bytes.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto j = strict_object(text, max_join_request_bytes, {"secret", "actor", "person", "reached_at"}, "the join request");
  if (!j) return j.failure();
  const auto secret = secret_from_hex((*j)["secret"]);
  // A non-string actor yields nothing rather than throwing, so it falls into the single refusal
  // below.
  const auto actor = (*j)["actor"].is_string() ? crdt::ActorId::from_hex((*j)["actor"].get<std::string>()) : std::nullopt;
  auto ticket = ticket_in((*j)["reached_at"]);
  if (!secret || !actor || !ticket || !(*j)["person"].is_string()) return base::err("the join request does not read");
  return JoinRequest{*secret, *actor, (*j)["person"].get<std::string>(), std::move(*ticket)};
}

base::Result<void> admit(crdt::Transaction& tx, const p2p::PublicKey& joiner, const JoinRequest& request,
                         WallClock::time_point now) {
  // Checks run in a fixed order and the first failure is the reason given: unknown invite, already
  // used, expired, ticket mismatch, then key or actor taken.
  const auto invites = map_at(tx, crdt::root, invites_key);
  const auto record = invites ? map_at(tx, *invites, hash_text(request.secret)) : std::nullopt;
  if (!record) return base::err("the invite is not one of this workspace's");
  if (tx.get(*record, "used_by")) return base::err("the invite was used already");
  const auto expires = tx.get(*record, "expires");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A missing or non-integer expiry counts as expired. The comparison is inclusive, so a record
  // expiring at second 1000 is refused when now is second 1000.
  if (!expires || !std::holds_alternative<int64_t>(expires->scalar) || std::get<int64_t>(expires->scalar) <= seconds) {
    return base::err("the invite has expired");
  }
  // The ticket the joiner gives must name the key it proved on the connection, so it cannot record
  // another device's endpoint.
  if (request.reached_at.id != joiner) return base::err("the joiner's ticket is not its own");
  // devices() includes removed records, so a removed device's key or actor cannot be used to join
  // again.
  for (const Device& d : devices(tx)) {
    if (d.key == joiner || d.actor == request.actor) return base::err("the device or its actor is taken already");
  }
  // The invite is marked spent with the joiner's key text before the device is recorded; if that
  // put fails, its error is returned and no device is added.
  if (auto r = tx.put(*record, "used_by", p2p::to_text(joiner)); !r) return r;
  return add_device(tx, Device{joiner, request.actor, request.person, request.reached_at, false});
}

}  // namespace replica
