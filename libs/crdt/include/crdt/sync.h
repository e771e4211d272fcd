#pragma once
// Two replicas bringing each other up to date over a connection.
//
// Each side keeps a SyncState for the connection and alternates: generate a message and
// send it; receive the peer's and apply it. A side has nothing more to say when
// generate_sync_message returns nothing; when both sides say nothing, they hold the same
// changes. From any starting point this takes a handful of messages: heads and a summary
// of the history go first, then each side sends exactly what the other lacks.
//
// Messages stay small: changes go in batches of at most `max_message_bytes`, compressed, and
// a side that has nothing yet is sent the compressed snapshot of the whole document, in
// parts of that size, instead of every change one by one.
//
// A session converges or says it failed. A side whose heads differ from the peer's keeps
// speaking (a lost message is made good by the next), sends again whatever the peer's
// latest message shows it still lacks, and gives up, with `failed` set, when the peer
// answers several times without taking what it was sent, or stops answering. A message that cannot be applied
// whole starts the session over on this side: what fits of it is kept, the error returned.

#include <optional>
#include <set>
#include <string>
#include <span>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"

namespace crdt {

// A part of a document's snapshot (see storage.h), sent to a side that has nothing yet.
struct SyncSnapshotPart {
  uint64_t offset = 0;
  uint64_t total = 0;
  std::vector<uint8_t> bytes;
};

struct SyncMessage {
  std::vector<ChangeHash> heads;               // the sender's heads
  std::vector<ChangeHash> have;                // a sample of the sender's history
  // The receiver's heads as the sender last heard them, so that a side whose word was lost
  // learns it and speaks again.
  std::optional<std::vector<ChangeHash>> your_heads;
  // A part of the sender's whole document as a snapshot, for a receiver that has nothing yet.
  std::optional<SyncSnapshotPart> snapshot;
  // How much of the receiver's snapshot the sender holds so far: where to go on from.
  uint64_t snapshot_have = 0;
  std::vector<std::vector<uint8_t>> changes;   // encoded changes the receiver lacks
};

// What one side knows about the other, for the life of one connection.
struct SyncState {
  size_t max_message_bytes = size_t{1} << 20;
  // Over a transport that loses and reorders nothing within a session (a QUIC stream), what
  // was sent arrives: a message of theirs that crossed ours on the way does not make it go
  // again. Otherwise (the default) each message of theirs shows what they still lack, and
  // that goes again, whether it was lost or is on its way.
  bool reliable = false;
  uint64_t peer = 0;  // who is at the other end, for the document's bounds per sender
  std::optional<std::vector<ChangeHash>> their_heads;
  std::vector<ChangeHash> their_have;
  std::optional<std::vector<ChangeHash>> sent_heads;  // our heads as last sent since their last message
  std::set<ChangeHash> sent;                          // changes sent since their last message
  bool sent_changes = false;  // whether changes went out since their last message
  int stalls = 0;             // their messages in a row that took none of what we sent
  int unanswered = 0;         // our messages since their last one
  std::optional<std::string> failed;  // why the session cannot converge
  // A snapshot of ours going out to a side that had nothing, and how far it has gone.
  std::vector<uint8_t> snapshot_out;
  uint64_t snapshot_next = 0;
  // One of theirs coming in.
  std::vector<uint8_t> snapshot_in;
  uint64_t snapshot_in_total = 0;
};

// The session fails when this many of their messages in a row show none of the changes
// sent to them, or this many of ours in a row go unanswered.
inline constexpr int max_sync_stalls = 8;
inline constexpr int max_sync_unanswered = 16;

std::optional<SyncMessage> generate_sync_message(const Document& doc, SyncState& state);
base::Result<void> receive_sync_message(Document& doc, SyncState& state, const SyncMessage& message);

std::vector<uint8_t> encode_sync_message(const SyncMessage& message);
// Strict, and bounded: counts are checked against the input's length before allocating.
base::Result<SyncMessage> decode_sync_message(std::span<const uint8_t> bytes);

}  // namespace crdt
