#include "crdt/sync.h"

#include <algorithm>

#include "leb128.h"

namespace crdt {
namespace {

constexpr uint8_t magic[4] = {'R', 'V', 'S', 1};

}  // namespace

std::optional<SyncMessage> generate_sync_message(const Document& doc, SyncState& state) {
  SyncMessage msg;
  msg.heads = doc.heads();
  std::vector<Change> missing;
  if (state.their_heads) {
    if (*state.their_heads == msg.heads) {
      // Same heads: in step. Say so once if they have not heard our heads yet.
      if (state.sent_heads == msg.heads) return std::nullopt;
    } else {
      // Everything not below what they showed us and we also have.
      std::vector<ChangeHash> known;
      for (const auto& h : *state.their_heads)
        if (doc.has_change(h)) known.push_back(h);
      for (const auto& h : state.their_have)
        if (doc.has_change(h)) known.push_back(h);
      for (Change& c : doc.changes_since(known)) {
        auto bytes = encode_change(c);
        const ChangeHash hash = hash_of(bytes);
        if (state.sent.insert(hash).second) msg.changes.push_back(std::move(bytes));
      }
    }
  }
  if (msg.changes.empty() && state.sent_heads == msg.heads) return std::nullopt;
  msg.have = doc.history_sample();
  state.sent_heads = msg.heads;
  return msg;
}

base::Result<void> receive_sync_message(Document& doc, SyncState& state, const SyncMessage& message) {
  if (auto r = doc.apply_encoded(message.changes); !r) return r;
  state.their_heads = message.heads;
  state.their_have = message.have;
  // What they have, we need not send again.
  for (const auto& h : message.heads) state.sent.insert(h);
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
