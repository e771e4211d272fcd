#pragma once
// Who a shared document belongs to: its member devices, each recorded in the document with
// the key its changes are signed with, the actor it writes as, the person it speaks for and
// where it was last reached. Records live under the root's "devices" map, one per device
// key (64 hexadecimal digits).
//
// Trust: a device that joins takes its inviter's document as it is (it reached the inviter
// by the key in its invite, and the inviter checked every change it holds); from then on,
// `secure` makes the document sign what this device writes and refuse any change not signed
// by the key recorded for its actor, or by a device since removed.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"
#include "p2p/keys.h"
#include "p2p/ticket.h"

namespace replica {

struct Device {
  p2p::PublicKey key;
  crdt::ActorId actor;
  std::string person;
  std::optional<p2p::Ticket> reached_at;  // its endpoint's last address
  bool removed = false;
};

std::vector<Device> devices(const crdt::ReadDoc& doc);
std::optional<Device> device_of(const crdt::ReadDoc& doc, const crdt::ActorId& actor);

// Records a device, or updates the record of one already there (a removed device stays
// removed: its key is not taken back).
base::Result<void> add_device(crdt::Transaction& tx, const Device& device);
base::Result<void> remove_device(crdt::Transaction& tx, const p2p::PublicKey& key);

// The tickets of the devices to keep in step with: every recorded one not removed.
std::vector<p2p::Ticket> member_tickets(const crdt::ReadDoc& doc);

// Signs this device's changes with `key`; refuses changes of unknown or removed devices and
// changes signed by a key other than their actor's.
void secure(crdt::Document& doc, const p2p::SecretKey& key);

}  // namespace replica
