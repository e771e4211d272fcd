#pragma once
// The elements of a list or text in document order, tombstones included.
//
// The elements form a tree. An element inserted after another is that one's right child;
// one inserted before another, its left child; the order reads a node's left children, the
// node, then its right children, and siblings sit the nearer their parent the higher their
// id. Where an insert goes is chosen so that runs typed concurrently at one place never
// interleave, forwards or backwards: between elements a and b, the new element is a's right
// child unless a has right children already (b is then the first of them, or below it on
// left links), in which case it is b's left child. A child's id is always above its
// parent's, so a whole subtree ranks above its root; inserts that only go after others are
// ordered exactly as in a tree of right children alone, which is what earlier versions
// wrote.
//
// Elements are stored as runs: consecutive ids of one actor, side by side, each the right
// child of the one before it, all visible or all deleted. Typing extends a run; deleting
// inside one splits it. A run keeps its first element's parent and side. Runs live in
// blocks of at most 32 (a block is scanned run by run); a Fenwick tree over the blocks'
// visible counts finds a position in logarithmic time. Finding an element by id scans the
// blocks whose counter range holds it: local edits never need that (they find the element by
// position, and the last place found is remembered), only operations from other replicas
// and the walks up the tree that placing one beside concurrent inserts takes.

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

// Where an element goes: after `ref` (the head for the start), or right before it.
struct Anchor {
  OpId ref;
  bool before = false;
  bool operator==(const Anchor&) const = default;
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
  // Where a new element at visible position `pos` is anchored.
  Anchor anchor_for(size_t pos) const;

  // Inserts `count` elements with consecutive counters from `first`, the first at `at` and
  // each other after the one before it. False when the anchor's element is unknown.
  bool insert(Anchor at, OpId first, size_t count, const uint32_t* payloads, const OpLess& less);

  bool contains(OpId id) const { return find(id).has_value(); }
  std::optional<Elem> find(OpId id) const;
  void set_visible(OpId id, bool visible);

  // Runs in document order with their elements' payloads, for snapshots.
  struct RunView {
    OpId first;
    uint32_t len;
    bool visible;
    const uint32_t* payloads;
    bool left = false;  // the first element is a left child
  };
  template <class F>
  void for_each_run(F&& f) const {
    for (const auto& b : blocks_)
      for (const Run& r : b->runs) f(RunView{r.first, r.len, r.visible, payloads_.data() + r.payload, r.left});
  }
  using Payloads = std::vector<uint32_t, PoolAllocator<uint32_t>>;
  // Rebuilds from runs in document order; `payloads` holds one entry per element, in order.
  // Parents follow from the order and the sides: a right child's is the nearest element
  // before it with a lower id, a left child's the nearest one after it.
  // False, leaving the sequence empty, when they cannot be a tree: a left child with
  // nothing after it that ranks lower.
  bool assign(std::span<const RunView> runs, Payloads payloads, const OpLess& less);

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
    OpId parent;  // of the first element; the head for a right child at the top
    uint32_t len = 0;
    uint32_t payload = 0;  // index of the first element's payload in payloads_
    bool visible = true;
    bool left = false;  // the first element is its parent's left child
    bool has_right = false;  // the last element has right children (every other one has)
    OpId last() const { return OpId{first.counter + len - 1, first.actor}; }
    bool holds(OpId id) const { return id.actor == first.actor && id.counter >= first.counter && id.counter < first.counter + len; }
  };
  struct Block {
    explicit Block(Pool* pool) : runs(PoolAllocator<Run>(pool)) {}
    std::vector<Run, PoolAllocator<Run>> runs;
    uint32_t visible = 0;
    bool has_left = false;  // a run starts with a left child, or did since the block was made
    uint64_t min_counter = UINT64_MAX;  // over the block's elements, to skip blocks on lookup
    uint64_t max_counter = 0;
    void cover(const Run& r) {
      has_left |= r.left;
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
  // The same, for an element that is mostly right beside `near` (a parent, on walks up).
  Place locate_near(Place near, OpId id) const;
  OpId id_of(const Place& p) const { return OpId{run_at(p).first.counter + p.offset, run_at(p).first.actor}; }
  bool is_left_child(const Place& p) const { return valid(p) && p.offset == 0 && run_at(p).left; }
  OpId parent_of(const Place& p) const { return p.offset == 0 ? run_at(p).parent : OpId{id_of(p).counter - 1, id_of(p).actor}; }
  // The element after `p` (before it), or an invalid place at the end (the start).
  Place next(Place p) const;
  Place prev(Place p) const;
  Place first_place() const;
  // Where an element at `first` goes among the right children of the element at `after`
  // (invalid for the head), or among the left children of the one at `before`: the place it
  // goes in front of, or an invalid place for the very end.
  Place place_after(Place after, OpId first, const OpLess& less) const;
  Place place_before(Place before, OpId first, const OpLess& less) const;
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
