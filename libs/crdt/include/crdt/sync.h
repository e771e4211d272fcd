#pragma once
// Two replicas bringing each other up to date over a connection.
//
// Each side keeps a SyncState for the connection and alternates: generate a message and
// send it; receive the peer's and apply it. A side has nothing more to say when
// generate_sync_message returns nothing; when both sides say nothing, they hold the same
// changes. From any starting point this takes a handful of messages: heads and a summary
// of the history go first, then each side sends exactly what the other lacks.

#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"

namespace crdt {

struct SyncMessage {
  std::vector<ChangeHash> heads;               // the sender's heads
  std::vector<ChangeHash> have;                // a sample of the sender's history
  std::vector<std::vector<uint8_t>> changes;   // encoded changes the receiver lacks
};

// What one side knows about the other, for the life of one connection.
struct SyncState {
  std::optional<std::vector<ChangeHash>> their_heads;
  std::vector<ChangeHash> their_have;
  std::optional<std::vector<ChangeHash>> sent_heads;  // our heads as last sent
  std::set<ChangeHash> sent;                          // changes already sent
};

std::optional<SyncMessage> generate_sync_message(const Document& doc, SyncState& state);
base::Result<void> receive_sync_message(Document& doc, SyncState& state, const SyncMessage& message);

std::vector<uint8_t> encode_sync_message(const SyncMessage& message);
// Strict, and bounded: counts are checked against the input's length before allocating.
base::Result<SyncMessage> decode_sync_message(std::span<const uint8_t> bytes);

}  // namespace crdt
