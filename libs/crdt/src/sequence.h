#pragma once
// The elements of a list or text in document order, tombstones included.
//
// Ordering is RGA: an element goes right after the element it was inserted after, ahead
// of every element already there whose id is lower. Concurrent runs typed forwards at one
// place therefore never interleave: each run's later elements come straight after its own
// earlier ones, and the run whose first element has the higher id comes first. (Runs typed
// backwards, each character before the previous one, can interleave; typing does not do
// that.)
//
// Elements are stored as runs: consecutive ids of one actor, side by side, all visible or
// all deleted. Typing extends a run; deleting inside one splits it. Runs live in blocks of
// at most 32 (a block is scanned run by run); a Fenwick tree over the blocks' visible
// counts finds a position in logarithmic time. Finding an element by id scans the blocks
// whose counter range holds it: local edits never need that (they find the element by
// position, and the last place found is remembered), only operations from other replicas do.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crdt/types.h"
#include "pool.h"

namespace crdt {

// Lamport order of op ids: counter first, then the actors' bytes, the tie-break every
// replica agrees on.
struct OpLess {
  const std::vector<ActorId>* actors = nullptr;
  bool operator()(OpId a, OpId b) const {
    if (a.counter != b.counter) return a.counter < b.counter;
    return a.actor != b.actor && (*actors)[a.actor] < (*actors)[b.actor];
  }
};

struct Elem {
  OpId id;
  uint32_t payload = 0;  // a code point in a text, a register index in a list
  bool visible = true;
};

class Sequence {
 public:
  // Runs live in `pool` (a loaded document's lists hold a hundred thousand of them), or on
  // the heap without one.
  explicit Sequence(Pool* pool = nullptr) : pool_(pool) {}
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  size_t length() const { return visible_; }
  size_t total() const { return payloads_.size(); }

  // The visible element at `index` (which must be < length()).
  Elem elem_at(size_t index) const;
  OpId id_at(size_t index) const { return elem_at(index).id; }
  // The element a new one at visible position `pos` goes after: the one before it, or head.
  OpId origin_for(size_t pos) const { return pos == 0 ? OpId{} : id_at(pos - 1); }

  // Inserts `count` elements with consecutive counters from `first`, each after the one
  // before it and the first after `origin`. False when the origin is unknown.
  bool insert(OpId origin, OpId first, size_t count, const uint32_t* payloads, const OpLess& less);

  bool contains(OpId id) const { return find(id).has_value(); }
  std::optional<Elem> find(OpId id) const;
  void set_visible(OpId id, bool visible);

  // Runs in document order with their elements' payloads, for snapshots.
  struct RunView {
    OpId first;
    uint32_t len;
    bool visible;
    const uint32_t* payloads;
  };
  template <class F>
  void for_each_run(F&& f) const {
    for (const auto& b : blocks_)
      for (const Run& r : b->runs) f(RunView{r.first, r.len, r.visible, payloads_.data() + r.payload});
  }
  using Payloads = std::vector<uint32_t, PoolAllocator<uint32_t>>;
  // Rebuilds from runs in document order; `payloads` holds one entry per element, in order.
  void assign(std::span<const RunView> runs, Payloads payloads);

  template <class F>
  void for_each_visible(F&& f) const {
    for (const auto& b : blocks_)
      for (const Run& r : b->runs)
        if (r.visible)
          for (uint32_t k = 0; k < r.len; ++k) f(Elem{OpId{r.first.counter + k, r.first.actor}, payloads_[r.payload + k], true});
  }

 private:
  struct Run {
    OpId first;
    uint32_t len = 0;
    uint32_t payload = 0;  // index of the first element's payload in payloads_
    bool visible = true;
    bool holds(OpId id) const { return id.actor == first.actor && id.counter >= first.counter && id.counter < first.counter + len; }
  };
  struct Block {
    explicit Block(Pool* pool) : runs(PoolAllocator<Run>(pool)) {}
    std::vector<Run, PoolAllocator<Run>> runs;
    uint32_t visible = 0;
    uint64_t min_counter = UINT64_MAX;  // over the block's elements, to skip blocks on lookup
    uint64_t max_counter = 0;
    void cover(const Run& r) {
      min_counter = std::min(min_counter, r.first.counter);
      max_counter = std::max(max_counter, r.first.counter + r.len - 1);
    }
  };
  struct Place {
    size_t block = SIZE_MAX;
    size_t run = 0;
    uint32_t offset = 0;  // element within the run
  };
  static constexpr size_t max_runs = 32;

  bool valid(const Place& p) const {
    return p.block < blocks_.size() && p.run < blocks_[p.block]->runs.size() && p.offset < blocks_[p.block]->runs[p.run].len;
  }
  const Run& run_at(const Place& p) const { return blocks_[p.block]->runs[p.run]; }
  Place locate_visible(size_t index) const;
  Place locate(OpId id) const;
  // The element after `p`, or an invalid place at the end.
  Place next(Place p) const;
  // Splits the run at `p` so that `p` starts a run; returns the place of that run.
  Place split_before(Place p);
  void split_block(size_t block);
  void rebuild_tree();
  void tree_add(size_t block, int64_t delta);

  Pool* pool_ = nullptr;
  std::vector<std::unique_ptr<Block>> blocks_;
  Payloads payloads_{PoolAllocator<uint32_t>(pool_)};  // by element, in insertion order; never moves
  std::vector<int64_t> tree_;       // Fenwick tree over the blocks' visible counts, 1-based
  size_t visible_ = 0;
  mutable Place last_;  // the last place found
};

}  // namespace crdt
