#include "crdt/sync.h"

#include <algorithm>

#include "leb128.h"

namespace crdt {
namespace {

constexpr uint8_t magic[4] = {'R', 'V', 'S', 2};

}  // namespace

std::optional<SyncMessage> generate_sync_message(const Document& doc, SyncState& state) {
  if (state.failed) return std::nullopt;
  SyncMessage msg;
  msg.heads = doc.heads();
  if (state.their_heads && *state.their_heads == msg.heads) {
    // In step: say so once, if they have not heard our heads yet.
    if (state.sent_heads == msg.heads) return std::nullopt;
  } else if (state.their_heads) {
    // Everything not below what they showed us and we also have.
    std::vector<ChangeHash> known;
    for (const auto& h : *state.their_heads)
      if (doc.has_change(h)) known.push_back(h);
    for (const auto& h : state.their_have)
      if (doc.has_change(h)) known.push_back(h);
    for (auto& bytes : doc.encoded_changes_since(known)) {
      if (state.sent.insert(hash_of(bytes)).second) msg.changes.push_back(std::move(bytes));
    }
    if (!msg.changes.empty()) state.sent_changes = true;
  }
  // Out of step (or not yet heard from), this side keeps speaking: when a message of either
  // side was lost, the next one makes it good.
  msg.have = doc.history_sample();
  msg.your_heads = state.their_heads;
  state.sent_heads = msg.heads;
  if (++state.unanswered >= max_sync_unanswered) state.failed = "the peer stopped answering";
  return msg;
}

base::Result<void> receive_sync_message(Document& doc, SyncState& state, const SyncMessage& message) {
  // Whether what we sent before their message shows up in it: their heads moved on. A peer
  // that keeps answering without taking it refuses it, and the session cannot converge.
  const bool moved = !state.their_heads || *state.their_heads != message.heads;
  if (state.sent_changes) state.stalls = moved ? 0 : state.stalls + 1;
  if (state.stalls >= max_sync_stalls) state.failed = "the peer does not take the changes sent to it";
  // Each change on its own, so that one that does not fit costs only itself.
  std::optional<std::string> refused;
  for (const auto& change : message.changes) {
    if (auto r = doc.apply_encoded(std::span(&change, 1)); !r && !refused) refused = r.error();
  }
  if (refused) {
    // Start over: heads and a summary go first again, then what each side lacks.
    SyncState fresh;
    fresh.stalls = state.stalls;
    fresh.failed = state.failed;  // a message came: it is answered
    state = std::move(fresh);
    return base::err("sync message refused: " + *refused);
  }
  state.their_heads = message.heads;
  state.their_have = message.have;
  // Their heads show what they have; anything sent that they still lack, whether it is on
  // its way or was lost, goes again.
  state.sent.clear();
  state.sent_changes = false;
  state.unanswered = 0;
  // They have not heard our heads as they are: say them again.
  if (message.your_heads != doc.heads()) state.sent_heads.reset();
  return {};
}

std::vector<uint8_t> encode_sync_message(const SyncMessage& m) {
  std::vector<uint8_t> out(magic, magic + 4);
  auto hashes = [&](const std::vector<ChangeHash>& list) {
    wire::put_uleb(out, list.size());
    for (const auto& h : list) wire::put_bytes(out, h.bytes.data(), 32);
  };
  hashes(m.heads);
  hashes(m.have);
  out.push_back(m.your_heads ? 1 : 0);
  if (m.your_heads) hashes(*m.your_heads);
  wire::put_uleb(out, m.changes.size());
  for (const auto& c : m.changes) {
    wire::put_uleb(out, c.size());
    wire::put_bytes(out, c.data(), c.size());
  }
  return out;
}

base::Result<SyncMessage> decode_sync_message(std::span<const uint8_t> bytes) {
  wire::Reader r(bytes);
  uint8_t head[4];
  if (!r.bytes(head, 4) || head[0] != magic[0] || head[1] != magic[1] || head[2] != magic[2]) {
    return base::err("not a sync message");
  }
  if (head[3] != magic[3]) return base::err("sync message from a newer version");
  SyncMessage m;
  auto hashes = [&](std::vector<ChangeHash>& list) {
    list.resize(r.count(32));
    for (auto& h : list) r.bytes(h.bytes.data(), 32);
  };
  hashes(m.heads);
  hashes(m.have);
  const uint8_t known = r.byte();
  if (known > 1) return base::err("malformed sync message");
  if (known) hashes(m.your_heads.emplace());
  const uint64_t n = r.count(1);
  m.changes.reserve(n);
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    const uint64_t len = r.uleb();
    if (!r.ok() || len > r.remaining()) return base::err("truncated sync message");
    m.changes.emplace_back(r.position(), r.position() + len);
    r.skip(len);
  }
  if (!r.ok()) return base::err("truncated sync message");
  if (!r.done()) return base::err("malformed sync message: trailing bytes");
  return m;
}

}  // namespace crdt
