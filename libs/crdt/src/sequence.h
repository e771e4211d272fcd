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
// Elements live in blocks of a few hundred; a Fenwick tree over the blocks' visible counts
// finds a position in logarithmic time. Finding an element by id scans the blocks whose
// counter range holds it: local edits never need that (they find the element by position,
// and the last place found is remembered), only operations from other replicas do.

#include <cstdint>
#include <functional>
#include <memory>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "crdt/types.h"

namespace crdt {

// Lamport order of op ids: counter first, then the actor's rank among the document's actors.
struct OpLess {
  const std::vector<uint32_t>* rank = nullptr;
  bool operator()(OpId a, OpId b) const {
    if (a.counter != b.counter) return a.counter < b.counter;
    return (*rank)[a.actor] < (*rank)[b.actor];
  }
};

struct Elem {
  OpId id;
  uint32_t payload = 0;  // a code point in a text, a register index in a list
  bool visible = true;
};

class Sequence {
 public:
  Sequence() = default;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  size_t length() const { return visible_; }
  size_t total() const { return total_; }

  // The id of the visible element at `index` (which must be < length()).
  OpId id_at(size_t index) const;
  const Elem& elem_at(size_t index) const;
  // The element a new one at visible position `pos` goes after: the one before it, or head.
  OpId origin_for(size_t pos) const;

  // Inserts `count` elements with consecutive counters from `first`, each after the one
  // before it and the first after `origin`. False when the origin is unknown.
  bool insert(OpId origin, OpId first, size_t count, const uint32_t* payloads, const OpLess& less);

  Elem* find(OpId id);
  const Elem* find(OpId id) const;
  bool contains(OpId id) const { return find(id) != nullptr; }
  void set_visible(OpId id, bool visible);

  template <class F>
  void for_each_visible(F&& f) const {
    for (const auto& b : blocks_)
      for (const Elem& e : b->elems)
        if (e.visible) f(e);
  }

 private:
  struct Block {
    std::vector<Elem> elems;
    uint32_t visible = 0;
    uint64_t min_counter = UINT64_MAX;  // over the block's elements, to skip blocks on lookup
    uint64_t max_counter = 0;
    void cover(uint64_t counter) {
      min_counter = std::min(min_counter, counter);
      max_counter = std::max(max_counter, counter);
    }
  };
  static constexpr size_t max_block = 256;

  struct Place {
    size_t block;
    size_t offset;
  };
  Place locate_visible(size_t index) const;
  // The last place found by position: a write that reads a position and then changes the
  // element there finds it again without a lookup.
  mutable Place last_{static_cast<size_t>(-1), 0};
  Place locate(OpId id) const;
  Place next(Place p) const;
  bool at_end(Place p) const { return p.block >= blocks_.size(); }
  bool valid(Place p) const { return !at_end(p) && p.offset < blocks_[p.block]->elems.size(); }
  void split(size_t block);
  void rebuild_tree();
  void tree_add(size_t block, int64_t delta);

  std::vector<std::unique_ptr<Block>> blocks_;
  size_t total_ = 0;
  std::vector<int64_t> tree_;  // Fenwick tree over the blocks' visible counts, 1-based
  size_t visible_ = 0;
};

}  // namespace crdt
