#include "crdt/sync.h"

#include <zstd.h>

#include <algorithm>

#include "crdt/storage.h"
#include "leb128.h"

namespace crdt {
namespace {

constexpr uint8_t magic[4] = {'R', 'V', 'S', 2};
constexpr uint8_t flag_compressed = 1;  // the changes, as one zstd frame
constexpr uint8_t flag_snapshot = 2;    // a part of a snapshot follows the changes
// Far above any real workspace: a bound on what a peer can make us hold for it.
constexpr uint64_t max_snapshot_bytes = uint64_t{1} << 32;
constexpr uint64_t max_changes_bytes = uint64_t{1} << 28;
constexpr int compression_level = 3;

// What their heads and summary show they have of ours: everything after it they lack.
std::vector<ChangeHash> known_to_them(const Document& doc, const SyncState& state) {
  std::vector<ChangeHash> known;
  for (const auto& h : *state.their_heads)
    if (doc.has_change(h)) known.push_back(h);
  for (const auto& h : state.their_have)
    if (doc.has_change(h)) known.push_back(h);
  return known;
}

// The next part of our snapshot for a side that has nothing, if one is due.
std::optional<SyncSnapshotPart> next_snapshot_part(const Document& doc, SyncState& state, size_t room) {
  const bool they_have_nothing = state.their_heads && state.their_heads->empty();
  if (!they_have_nothing || doc.change_count() == 0) {
    state.snapshot_out.clear();
    state.snapshot_next = 0;
    return std::nullopt;
  }
  if (state.snapshot_out.empty()) state.snapshot_out = save(doc, SaveEffort::Quick);
  if (state.snapshot_next >= state.snapshot_out.size()) return std::nullopt;  // all sent: waiting for them
  SyncSnapshotPart part;
  part.offset = state.snapshot_next;
  part.total = state.snapshot_out.size();
  const size_t n = std::min<size_t>(room, state.snapshot_out.size() - state.snapshot_next);
  const auto from = state.snapshot_out.begin() + static_cast<std::ptrdiff_t>(state.snapshot_next);
  part.bytes.assign(from, from + static_cast<std::ptrdiff_t>(n));
  state.snapshot_next += n;
  return part;
}

// Takes a part of their snapshot; once it is whole, the document starts from it.
base::Result<void> receive_snapshot_part(Document& doc, SyncState& state, const SyncSnapshotPart& part) {
  if (state.snapshot_in_total != part.total) {
    state.snapshot_in.clear();
    state.snapshot_in_total = part.total;
  }
  const uint64_t have = state.snapshot_in.size();
  // A part already held, or one after a gap (a message lost): the sender goes on from what
  // our next message says we hold.
  if (part.offset > have || part.offset + part.bytes.size() <= have) return {};
  state.snapshot_in.insert(state.snapshot_in.end(), part.bytes.begin() + static_cast<std::ptrdiff_t>(have - part.offset),
                           part.bytes.end());
  if (state.snapshot_in.size() < part.total) return {};
  auto loaded = load(state.snapshot_in, doc.actor());
  state.snapshot_in.clear();
  state.snapshot_in.shrink_to_fit();
  state.snapshot_in_total = 0;
  if (!loaded) return base::err("their snapshot does not load: " + loaded.error());
  if (doc.adopt(std::move(*loaded->doc))) return {};
  // Written to meanwhile: take the snapshot's changes one by one instead.
  return doc.apply_encoded(loaded->doc->encoded_changes_since({}), state.peer);
}

}  // namespace

std::optional<SyncMessage> generate_sync_message(const Document& doc, SyncState& state) {
  if (state.failed) return std::nullopt;
  SyncMessage msg;
  msg.heads = doc.heads();
  const bool in_step = state.their_heads && *state.their_heads == msg.heads;
  // In step: say so once, if they have not heard our heads yet.
  if (in_step && state.sent_heads == msg.heads) return std::nullopt;
  msg.have = doc.history_sample();
  // Their heads that we hold say most plainly what we have of theirs: without them, a side
  // behind would send again all it has, as nothing in the sample is known to it.
  if (state.their_heads) {
    for (const auto& h : *state.their_heads)
      if (doc.has_change(h) && std::find(msg.have.begin(), msg.have.end(), h) == msg.have.end()) msg.have.push_back(h);
  }
  msg.your_heads = state.their_heads;
  msg.snapshot_have = state.snapshot_in.size();
  if (state.their_heads && !in_step) {
    // What is left of the message's size after the hashes and the rest of its frame.
    const size_t hashes = msg.heads.size() + msg.have.size() + (msg.your_heads ? msg.your_heads->size() : 0);
    const size_t frame = 64 + 32 * hashes;
    const size_t room = state.max_message_bytes > frame ? state.max_message_bytes - frame : 1;
    msg.snapshot = next_snapshot_part(doc, state, room);
    if (!msg.snapshot && state.snapshot_out.empty()) {
      // In batches up to the message size, dependencies first; the rest go in the next.
      size_t bytes = 0;
      doc.encoded_changes_since(known_to_them(doc, state), [&](std::vector<uint8_t> change) {
        if (!msg.changes.empty() && bytes + change.size() + 8 > room) return false;
        if (state.sent.insert(hash_of(change)).second) {
          bytes += change.size() + 8;
          msg.changes.push_back(std::move(change));
        }
        return true;
      });
      if (!msg.changes.empty()) state.sent_changes = true;
    }
  }
  // Out of step (or not yet heard from), this side keeps speaking: when a message of either
  // side was lost, the next one makes it good.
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
    if (auto r = doc.apply_encoded(std::span(&change, 1), state.peer); !r && !refused) refused = r.error();
  }
  if (message.snapshot && !refused) {
    if (auto r = receive_snapshot_part(doc, state, *message.snapshot); !r) refused = r.error();
  }
  if (refused) {
    // Start over: heads and a summary go first again, then what each side lacks.
    SyncState fresh;
    fresh.max_message_bytes = state.max_message_bytes;
    fresh.reliable = state.reliable;
    fresh.peer = state.peer;
    fresh.stalls = state.stalls;
    fresh.failed = state.failed;  // a message came: it is answered
    state = std::move(fresh);
    return base::err("sync message refused: " + *refused);
  }
  state.their_heads = message.heads;
  state.their_have = message.have;
  // Their heads show what they have; anything sent that they still lack, whether it is on
  // its way or was lost, goes again (unless nothing is ever lost: then it is on its way).
  if (!state.reliable) state.sent.clear();
  // What they just sent, they have: it must not go back to them before their next message
  // shows it among their heads.
  for (const auto& change : message.changes) state.sent.insert(hash_of(change));
  state.sent_changes = false;
  state.unanswered = 0;
  // Our snapshot goes on from what they hold of it.
  if (!state.snapshot_out.empty() && !state.reliable) {
    state.snapshot_next = std::min<uint64_t>(message.snapshot_have, state.snapshot_out.size());
  }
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
  wire::put_uleb(out, m.snapshot_have);

  std::vector<uint8_t> list;
  wire::put_uleb(list, m.changes.size());
  for (const auto& c : m.changes) {
    wire::put_uleb(list, c.size());
    wire::put_bytes(list, c.data(), c.size());
  }
  std::vector<uint8_t> packed(ZSTD_compressBound(list.size()));
  const size_t n = ZSTD_compress(packed.data(), packed.size(), list.data(), list.size(), compression_level);
  const bool compress = !ZSTD_isError(n) && n < list.size();
  out.push_back(static_cast<uint8_t>((compress ? flag_compressed : 0) | (m.snapshot ? flag_snapshot : 0)));
  if (compress) {
    wire::put_uleb(out, list.size());
    wire::put_uleb(out, n);
    wire::put_bytes(out, packed.data(), n);
  } else {
    wire::put_bytes(out, list.data(), list.size());
  }
  if (m.snapshot) {
    wire::put_uleb(out, m.snapshot->offset);
    wire::put_uleb(out, m.snapshot->total);
    wire::put_uleb(out, m.snapshot->bytes.size());
    wire::put_bytes(out, m.snapshot->bytes.data(), m.snapshot->bytes.size());
  }
  return out;
}

base::Result<SyncMessage> decode_sync_message(std::span<const uint8_t> bytes) {
  wire::Reader r(bytes);
  uint8_t head[4];
  if (!r.bytes(head, 4) || head[0] != magic[0] || head[1] != magic[1] || head[2] != magic[2]) {
    return base::err("not a sync message");
  }
  if (head[3] > magic[3]) return base::err("sync message from a newer version");
  if (head[3] != magic[3]) return base::err("sync message from an older version");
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
  m.snapshot_have = r.uleb();
  const uint8_t flags = r.byte();
  if (!r.ok()) return base::err("truncated sync message");
  if (flags & ~(flag_compressed | flag_snapshot)) return base::err("malformed sync message");

  // The change list, expanded first when it came compressed: never more than it says, and
  // what it says is bounded.
  std::vector<uint8_t> expanded;
  std::span<const uint8_t> list_bytes;
  if (flags & flag_compressed) {
    const uint64_t raw = r.uleb();
    const uint64_t len = r.uleb();
    if (!r.ok() || len > r.remaining() || raw > max_changes_bytes) return base::err("truncated sync message");
    const std::span<const uint8_t> packed(r.position(), len);
    r.skip(len);
    if (ZSTD_getFrameContentSize(packed.data(), packed.size()) != raw) return base::err("malformed sync message");
    expanded.resize(raw);
    const size_t n = ZSTD_decompress(expanded.data(), expanded.size(), packed.data(), packed.size());
    if (ZSTD_isError(n) || n != raw) return base::err("malformed sync message");
    list_bytes = expanded;
  } else {
    list_bytes = std::span<const uint8_t>(r.position(), r.remaining());
  }
  wire::Reader lr(list_bytes);
  const uint64_t n = lr.count(1);
  m.changes.reserve(n);
  for (uint64_t i = 0; i < n && lr.ok(); ++i) {
    const uint64_t len = lr.uleb();
    if (!lr.ok() || len > lr.remaining()) return base::err("truncated sync message");
    m.changes.emplace_back(lr.position(), lr.position() + len);
    lr.skip(len);
  }
  if (!lr.ok()) return base::err("truncated sync message");
  if (flags & flag_compressed) {
    if (!lr.done()) return base::err("malformed sync message: trailing bytes");
  } else {
    r.skip(list_bytes.size() - lr.remaining());
  }

  if (flags & flag_snapshot) {
    auto& part = m.snapshot.emplace();
    part.offset = r.uleb();
    part.total = r.uleb();
    const uint64_t len = r.uleb();
    if (!r.ok() || len > r.remaining()) return base::err("truncated sync message");
    if (part.total > max_snapshot_bytes || part.offset > part.total || len > part.total - part.offset || len == 0) {
      return base::err("malformed sync message");
    }
    part.bytes.assign(r.position(), r.position() + len);
    r.skip(len);
  }
  if (!r.ok()) return base::err("truncated sync message");
  if (!r.done()) return base::err("malformed sync message: trailing bytes");
  return m;
}

}  // namespace crdt
