/*
 * Reads and writes the member records under the root's "devices" map and ties the document's
 * signing and verifying to them. Reading skips entries that are not maps or whose key or actor
 * fail to parse, and optional fields fall back to defaults. add_device and remove_device write
 * inside the caller's transaction. secure makes later incoming changes be checked against whatever
 * the records say at the moment of the check.
 */
#include "replica/membership.h"

#include "crdt/signing.h"

namespace replica {

namespace {

constexpr char devices_key[] = "devices";

// Nothing when the key is absent or holds anything other than a string.
std::optional<std::string> text_at(const crdt::ReadDoc& doc, crdt::ObjId obj, std::string_view key) {
  const auto v = doc.get(obj, key);
  if (!v || !std::holds_alternative<std::string>(v->scalar)) return std::nullopt;
  return std::get<std::string>(v->scalar);
}

// A record as written, or nothing for one that does not read (written by a newer program,
// or damaged): such a device is no member.
std::optional<Device> read_device(const crdt::ReadDoc& doc, std::string_view key_text, crdt::ObjId record) {
  // The device's key comes from the map key, not from a field, so a record cannot claim a key
  // other than the one it is filed under.
  const auto key = p2p::public_key_from_text(key_text);
  const auto actor_text = text_at(doc, record, "actor");
  const auto actor = actor_text ? crdt::ActorId::from_hex(*actor_text) : std::nullopt;
  if (!key || !actor) return std::nullopt;
  // A missing person reads as empty rather than failing the record.
  Device d{*key, *actor, text_at(doc, record, "person").value_or(""), std::nullopt, false};
  if (const auto ticket = text_at(doc, record, "reached_at")) {
    // A stored ticket is kept only if it parses and names this device's own key; otherwise
    // reached_at stays empty and member_tickets leaves the device out.
    if (auto parsed = p2p::parse_ticket(*ticket); parsed && parsed->id == d.key) d.reached_at = *parsed;
  }
  const auto removed = doc.get(record, "removed");
  // Only a boolean true marks removal; an absent or non-boolean value reads as not removed.
  d.removed = removed && std::holds_alternative<bool>(removed->scalar) && std::get<bool>(removed->scalar);
  return d;
}

std::optional<crdt::ObjId> devices_map(const crdt::ReadDoc& doc) {
  const auto v = doc.get(crdt::root, devices_key);
  if (!v || v->kind != crdt::ValueKind::Map) return std::nullopt;
  return v->obj;
}

}  // namespace

std::vector<Device> devices(const crdt::ReadDoc& doc) {
  std::vector<Device> out;
  const auto map = devices_map(doc);
  if (!map) return out;
  for (const auto& [key, value] : doc.entries(*map)) {
    if (value.kind != crdt::ValueKind::Map) continue;
    if (auto d = read_device(doc, key, value.obj)) out.push_back(std::move(*d));
  }
  return out;
}

std::optional<Device> device_of(const crdt::ReadDoc& doc, const crdt::ActorId& actor) {
  // Asked for every change that arrives: only the matching record is read whole.
  const auto map = devices_map(doc);
  if (!map) return std::nullopt;
  const std::string hex = actor.hex();
  for (const auto& [key, value] : doc.entries(*map)) {
    // The first entry whose actor text equals the hex is read; if that record does not read,
    // nothing is returned even if a later entry also matches.
    if (value.kind == crdt::ValueKind::Map && text_at(doc, value.obj, "actor") == hex) {
      return read_device(doc, key, value.obj);
    }
  }
  return std::nullopt;
}

base::Result<void> add_device(crdt::Transaction& tx, const Device& device) {
  auto map = devices_map(tx);
  if (!map) {
    auto made = tx.put_object(crdt::root, devices_key, crdt::ObjType::Map);
    if (!made) return made.failure();
    map = *made;
  }
  const std::string key = p2p::to_text(device.key);
  crdt::ObjId record;
  // An existing record is updated in place; a new one is created only when the key is absent or
  // holds a non-map.
  if (const auto v = tx.get(*map, key); v && v->kind == crdt::ValueKind::Map) {
    record = v->obj;
  } else {
    auto made = tx.put_object(*map, key, crdt::ObjType::Map);
    if (!made) return made.failure();
    record = *made;
  }
  for (const auto& [field, text] : {std::pair<const char*, std::string>{"actor", device.actor.hex()}, {"person", device.person}}) {
    // Fields already holding the same text are not written, so adding an unchanged device again
    // makes no edits.
    if (text_at(tx, record, field) == text) continue;
    if (auto r = tx.put(record, field, text); !r) return r;
  }
  // An absent reached_at leaves any stored ticket as it was, and "removed" is never touched here,
  // so a removed device stays removed.
  if (device.reached_at) {
    const std::string ticket = p2p::serialize_ticket(*device.reached_at);
    if (text_at(tx, record, "reached_at") != ticket) {
      if (auto r = tx.put(record, "reached_at", ticket); !r) return r;
    }
  }
  return {};
}

base::Result<void> remove_device(crdt::Transaction& tx, const p2p::PublicKey& key) {
  const auto map = devices_map(tx);
  const auto v = map ? tx.get(*map, p2p::to_text(key)) : std::nullopt;
  if (!v || v->kind != crdt::ValueKind::Map) return base::err("no such device");
  // The record is kept with "removed" set rather than deleted, so admit and device_of still find
  // its key and actor.
  return tx.put(v->obj, "removed", true);
}

std::vector<p2p::Ticket> member_tickets(const crdt::ReadDoc& doc) {
  std::vector<p2p::Ticket> out;
  for (const Device& d : devices(doc)) {
    // A device needs a valid ticket to be dialled, so members without one are left out.
    if (!d.removed && d.reached_at) out.push_back(*d.reached_at);
  }
  return out;
}

void secure(crdt::Document& doc, const p2p::SecretKey& key) {
  doc.set_signer(crdt::ed25519_signer(key.seed()));
  // The verifier holds a reference to doc and looks the actor up at each check, so it sees
  // membership as it stands then; unknown or removed actors get no key. doc must outlive this
  // verifier.
  doc.set_verifier(crdt::ed25519_verifier([&doc](const crdt::ActorId& actor) -> std::optional<crdt::PublicKey> {
    const auto d = device_of(doc, actor);
    if (!d || d->removed) return std::nullopt;
    return d->key.bytes;
  }));
}

}  // namespace replica
