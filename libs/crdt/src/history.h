#pragma once
// Every change a document holds, in the order it took them (dependencies first), kept
// compactly: fixed fields in a table, dependencies as positions, and the rest of each
// change's encoding in one byte arena. Hashes of local changes are computed when first
// needed, so a burst of small edits does not pay for hashing on every keystroke. Changes
// read from a snapshot stay in the snapshot's columns, table entries and all (checked whole
// when read), until one of them is first needed: a document opened, read and edited
// locally never needs them.

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "crdt/change.h"
#include "leb128.h"
#include "pool.h"
#include "set_values.h"

template <>
struct std::hash<crdt::ChangeHash> {
  size_t operator()(const crdt::ChangeHash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

namespace crdt {

// Change bodies one after another, in chunks that grow to a few megabytes: adding one never
// copies the bodies already there (beyond, rarely, the chunk it lands in). A body is found
// by a position: its chunk in the high bits, where it starts in the low ones.
class BodyArena {
 public:
  using Chunk = std::vector<uint8_t, PoolAllocator<uint8_t>>;

  explicit BodyArena(Pool* pool) : pool_(pool) {}

  // Starts a body: append it to `out()`, then `end` it.
  uint64_t begin() {
    if (chunks_.empty() || chunks_.back().size() >= chunks_.back().capacity() / 4 * 3) {
      const size_t capacity = chunks_.empty() ? first_chunk : std::min(chunks_.back().capacity() * 2, max_chunk);
      chunks_.emplace_back(PoolAllocator<uint8_t>(pool_)).reserve(capacity);
    }
    return (static_cast<uint64_t>(chunks_.size() - 1) << 40) | chunks_.back().size();
  }
  Chunk& out() { return chunks_.back(); }
  uint32_t end(uint64_t at) const { return static_cast<uint32_t>(chunks_.back().size() - (at & offset_mask)); }

  // Bodies stored as they were read, one after another; positions are offsets into them.
  void assign(std::span<const uint8_t> bodies) {
    chunks_.clear();
    chunks_.emplace_back(bodies.begin(), bodies.end(), PoolAllocator<uint8_t>(pool_));
  }

  std::span<const uint8_t> body(uint64_t at, uint32_t len) const {
    return std::span<const uint8_t>(chunks_[at >> 40]).subspan(at & offset_mask, len);
  }

 private:
  static constexpr uint64_t offset_mask = (uint64_t{1} << 40) - 1;
  static constexpr size_t first_chunk = 4 << 10;
  static constexpr size_t max_chunk = 4 << 20;
  Pool* pool_;
  std::vector<Chunk> chunks_;
};

class History {
 public:
  size_t size() const { return in_columns_ + metas_.size(); }

  // A change made here: `change.deps` is ignored; its dependencies are the positions given.
  void add_local(const Change& change, std::span<const uint32_t> deps);
  // A change from elsewhere, whose dependencies are all here.
  void add_remote(const Change& change, const ChangeHash& hash);

  // Signs the change at `index`, made here: `sign` gets its encoding. Before anything asks
  // for its hash.
  void sign(uint32_t index, const std::function<Signature(std::span<const uint8_t>)>& sign);

  std::optional<uint32_t> find(const ChangeHash& hash);
  ChangeHash hash(uint32_t index);
  std::span<const uint32_t> deps(uint32_t index);
  std::vector<uint8_t> encoded(uint32_t index);
  Change change(uint32_t index);

  const std::vector<uint32_t>& heads() const { return heads_; }

  // Every change without its hash, for snapshots, field by field in columns; hashes are
  // worked out again when needed.
  // `values`, when given, receives the long texts that set ops wrote.
  void write(std::vector<uint8_t>& out, SetValues* values = nullptr);
  // Strict: every change body is checked to decode. On error the history must be dropped.
  // `format` is the snapshot's: 2 kept whole changes in rows, 3 and later columns.
  // With `keep`, what `r` reads stays readable for as long as `keep` lives: the columns are
  // kept where they are instead of copied.
  base::Result<void> read(wire::Reader& r, uint8_t format, SetValues* values = nullptr,
                          std::shared_ptr<const void> keep = {});
  // The last sequence number of an actor's changes here, 0 for none.
  uint64_t last_seq(const ActorId& actor) const;
  // The lowest op counter the actor's next change may start at: past every op of its
  // changes here, so that no two ops share an id. 0 for an actor with no changes.
  uint64_t next_op(const ActorId& actor) const;

 private:
  // 48 bytes a change: a typing session makes hundreds of thousands.
  struct Meta {
    uint32_t actor;  // in `writers_`
    uint32_t body_len;
    uint64_t seq;
    uint64_t start_op;
    int64_t time;
    uint64_t body_at;
    uint32_t deps_at;
    uint32_t deps_len;
  };

  // A snapshot's changes as it wrote them: the actor table and a column per field.
  struct Columns {
    std::vector<ActorId> actors;
    std::vector<std::span<const uint8_t>> columns;
    // What keeps the columns' bytes: the snapshot they were read from, or a copy.
    std::shared_ptr<const void> keep;
    LargeBuffer own;
    std::vector<std::shared_ptr<const LargeBuffer>> unpacked;  // columns of text, as they were before packing
    bool str_ascii = false, chars_ascii = false;  // so that their texts need no checking
    uint8_t format = 0;
  };

  base::Result<void> read_rows(wire::Reader& r);
  base::Result<void> read_columns(wire::Reader& r, uint8_t format, SetValues* values, std::shared_ptr<const void> keep);
  // Every change of `in` in order, without its sequence number or dependencies' hashes, to
  // `each(index, change, deps, actor)`, `actor` being where the change's actor is in `in`'s table.
  // Changes that go on from the one before unwritten come to `each` one by one when `runs` is
  // nullptr; otherwise `runs` takes them all at once: `runs(last, count, on, actor)` for the
  // changes up to `last`, going on one from another from `on`, which `each` had.
  template <class Each, class Runs>
  base::Result<void> decode_columns(const Columns& in, SetValues* values, Each&& each, Runs&& runs) const;
  // Makes the records of the changes still in columns, with their bodies in the arena.
  void unfold_columns();
  // The record of a change not in columns.
  const Meta& meta(size_t index) const { return metas_[index - in_columns_]; }
  // Makes `index`, which depends on `deps`, a head.
  void note_head(uint32_t index, std::span<const uint32_t> deps) {
    if (heads_.size() == 1 && deps.size() == 1 && heads_[0] == deps[0]) {
      heads_[0] = index;  // a history in a line, the usual case
      return;
    }
    note_branching_head(index, deps);
  }
  void note_branching_head(uint32_t index, std::span<const uint32_t> deps);
  // Also finds where each writer's op counters end.
  base::Result<void> check_bodies();
  // A stored change read back without its dependencies (which take hashes), using
  // `scratch` for its encoding.
  base::Result<Change> decode_stored(const Meta& m, std::vector<uint8_t>& scratch) const;
  // Hashes every change before `end` that is not hashed yet, in order.
  void hash_up_to(size_t end);
  // Makes the hash of one change known: on its own when its dependencies' hashes are (a
  // change made here on top of what was loaded), else with everything before it.
  void hash_through(uint32_t index);
  const ChangeHash* known_hash(uint32_t index) const;
  void push(const Change& change, std::span<const uint32_t> deps);
  void write_whole(uint32_t index, std::vector<uint8_t>& out);

  // The per-change tables grow by the change: a typing session of a few hundred thousand
  // keystrokes makes them tens of megabytes, best in large pages.
  Pool pool_;
  std::vector<Meta, PoolAllocator<Meta>> metas_{PoolAllocator<Meta>(&pool_)};
  std::vector<uint32_t, PoolAllocator<uint32_t>> dep_pool_{PoolAllocator<uint32_t>(&pool_)};
  BodyArena arena_{&pool_};
  std::vector<ChangeHash, PoolAllocator<ChangeHash>> hashes_{PoolAllocator<ChangeHash>(&pool_)};  // for changes [0, hashes_.size())
  std::unordered_map<ChangeHash, uint32_t> by_hash_;  // all hashes below `indexed_`, and the known ones
  size_t indexed_ = 0;
  // Hashes known before their turn in `hashes_`: of changes from elsewhere, of a snapshot's
  // heads, of changes hashed on their own.
  std::unordered_map<uint32_t, ChangeHash> known_;
  std::vector<uint32_t> heads_;
  // The signatures of the changes that have one, by position: part of their encoding, kept
  // apart from the rest of the record.
  std::unordered_map<uint32_t, Signature> signatures_;
  // The actors that wrote changes here, each with the sequence number of its last one and
  // where its op counters stand.
  struct Writer {
    ActorId actor;
    uint64_t last_seq = 0;
    uint64_t next_op = 0;
  };
  const Writer* find_writer(const ActorId& actor) const;
  std::vector<Writer> writers_;
  std::map<ActorId, uint32_t> writer_index_;
  uint32_t last_writer_ = UINT32_MAX;  // changes come in runs by one actor
  uint32_t writer(const ActorId& actor);
  // Changes [0, in_columns_) read from a snapshot and not needed whole yet: their records
  // and bodies are only in `columns_`, and `metas_` holds the changes after them.
  std::unique_ptr<Columns> columns_;
  size_t in_columns_ = 0;
};

}  // namespace crdt
