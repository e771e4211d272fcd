// The history of storage version 2, one change a row: read only, to be written anew as columns.
#include "history.h"

#include "leb128.h"

namespace crdt {

// Reads the actor table, then each change's metadata, then all change bodies back to back. Each
// Meta records its body's offset in the arena and its slice of dep_pool_.
base::Result<void> History::read_rows(wire::Reader& r) {
  const auto damaged = [] { return base::err("damaged document history"); };
  const uint64_t nactors = r.count(16);
  std::vector<ActorId> actors(nactors);
  for (auto& a : actors) r.bytes(a.bytes.data(), 16);
  const uint64_t n = r.count(6);
  if (!r.ok()) return damaged();
  metas_.reserve(n);
  int64_t time = 0;
  uint64_t body_total = 0;
  std::vector<uint32_t> deps;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t actor = r.uleb();
    Meta m{};
    m.seq = r.uleb();
    m.start_op = r.uleb();
    // Times are stored as differences from the previous change and summed in unsigned arithmetic
    // so that wrap-around is defined. For example, deltas 100 and -5 give times 100 and 95.
    time = static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(r.sleb()));
    m.time = time;
    const uint64_t ndeps = r.count(1);
    deps.clear();
    for (uint64_t k = 0; k < ndeps && r.ok(); ++k) {
      const uint64_t back = r.uleb();
      // A dependency is written as how many changes back it lies, so it can only name an earlier
      // change. For i = 3, back 1 names change 2, while back 0 or 4 is rejected.
      if (back == 0 || back > i) return damaged();
      deps.push_back(static_cast<uint32_t>(i - back));
    }
    const uint64_t len = r.uleb();
    if (!r.ok() || actor >= nactors || m.seq == 0 || m.start_op == 0 || len > r.remaining()) return damaged();
    // Each actor's changes come in sequence, so that new local changes number on from here.
    if (m.seq != last_seq(actors[actor]) + 1) return damaged();
    m.actor = writer(actors[actor]);
    m.body_at = body_total;
    m.body_len = static_cast<uint32_t>(len);
    body_total += len;
    m.deps_at = static_cast<uint32_t>(dep_pool_.size());
    m.deps_len = static_cast<uint32_t>(deps.size());
    dep_pool_.insert(dep_pool_.end(), deps.begin(), deps.end());
    note_head(static_cast<uint32_t>(i), deps);
    writers_[m.actor].last_seq = m.seq;
    metas_.push_back(m);
  }
  // The bodies follow all the metadata, so their total length can only be checked once every
  // length is known.
  if (body_total > r.remaining()) return damaged();
  arena_.assign(std::span<const uint8_t>(r.position(), body_total));
  r.skip(body_total);
  return check_bodies();
}

}  // namespace crdt
