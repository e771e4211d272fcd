#pragma once
// Objects by id: an open-addressing index over objects kept in chunks of 64 KiB,
// all in a pool. A lookup touches one slot (key and position side by side) and then the
// object itself; the objects never move, so pointers to them stay valid as the table
// grows, and adding one allocates only when a chunk fills up.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "crdt/types.h"
#include "pool.h"

namespace crdt {

template <class T>
class ObjectTable {
 public:
  using Item = std::pair<ObjId, T>;

  explicit ObjectTable(Pool* pool) : pool_(pool), slots_(16, Slot{}, PoolAllocator<Slot>(pool)) {}
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;
  ~ObjectTable() { clear(); }

  size_t size() const { return size_; }

  Item* find_item(ObjId id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.index == empty) return nullptr;
      if (s.counter == id.counter && s.actor == id.actor) return &item(s.index);
    }
  }
  const T* find(ObjId id) const {
    const Item* i = find_item(id);
    return i ? &i->second : nullptr;
  }
  T* find(ObjId id) { return const_cast<T*>(std::as_const(*this).find(id)); }
  // The same, looking first at the few objects added right after position `from`: where an
  // object made inside another usually sits when the table was filled in id order.
  Item* find_near(ObjId id, size_t from) {
    for (size_t i = from; i < std::min(size_, from + 4); ++i)
      if (item(i).first == id) return &item(i);
    return find_item(id);
  }
  bool contains(ObjId id) const { return find(id) != nullptr; }

  // Adds `value` under `id`; nothing when `id` is there already.
  Item* add(ObjId id, T value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(slots_.size() * 2);
    const size_t mask = slots_.size() - 1;
    size_t i = hash(id) & mask;
    for (; slots_[i].index != empty; i = (i + 1) & mask) {
      if (slots_[i].counter == id.counter && slots_[i].actor == id.actor) return nullptr;
    }
    const auto index = static_cast<uint32_t>(size_);
    if (index % chunk == 0) chunks_.push_back(static_cast<Item*>(pool_->allocate(chunk * sizeof(Item))));
    Item& slot = *new (&item(index)) Item(id, std::move(value));
    slots_[i] = Slot{id.counter, id.actor, index};
    indexed_ = ++size_;
    return &slot;
  }

  // Adds `value` under `id`, which the caller knows to be new, without indexing it yet: for
  // a table filled in one go, which `index_added` then indexes all at once.
  Item* add_unindexed(ObjId id, T value) {
    const auto index = static_cast<uint32_t>(size_);
    if (index % chunk == 0) chunks_.push_back(static_cast<Item*>(pool_->allocate(chunk * sizeof(Item))));
    Item& slot = *new (&item(index)) Item(id, std::move(value));
    unindexed_.push_back(Slot{id.counter, id.actor, index});
    ++size_;
    return &slot;
  }
  // Indexes what `add_unindexed` added, in the order of the slots they land in: writing the
  // slots one after another instead of all over the table. False when an id came twice
  // (the table is then of no use).
  bool index_added() {
    reserve(size_);
    const size_t mask = slots_.size() - 1;
    const int shift = std::max(0, static_cast<int>(std::bit_width(slots_.size())) - 13);  // a few thousand buckets
    auto bucket = [&](const Slot& s) { return (hash(ObjId{s.counter, s.actor}) & mask) >> shift; };
    std::vector<uint32_t> starts((slots_.size() >> shift) + 1, 0);
    for (const Slot& s : unindexed_) ++starts[bucket(s) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<uint32_t, PoolAllocator<uint32_t>> order(unindexed_.size(), 0, PoolAllocator<uint32_t>(pool_));
    for (uint32_t k = 0; k < unindexed_.size(); ++k) order[starts[bucket(unindexed_[k])]++] = k;
    for (const uint32_t k : order) {
      const Slot& s = unindexed_[k];
      size_t i = hash(ObjId{s.counter, s.actor}) & mask;
      for (; slots_[i].index != empty; i = (i + 1) & mask) {
        if (slots_[i].counter == s.counter && slots_[i].actor == s.actor) return false;
      }
      slots_[i] = s;
    }
    unindexed_ = decltype(unindexed_)(PoolAllocator<Slot>(pool_));
    indexed_ = size_;
    return true;
  }

  // Room for `n` more objects added by `add_unindexed`.
  void reserve_unindexed(size_t n) {
    unindexed_.reserve(unindexed_.size() + n);
    reserve(size_ + n);
  }

  void reserve(size_t n) {
    size_t want = slots_.size();
    while (n * 4 > want * 3) want *= 2;
    if (want != slots_.size()) grow(want);
  }

  void clear() {
    for (size_t i = 0; i < size_; ++i) item(i).~Item();
    for (Item* c : chunks_) pool_->deallocate(c, chunk * sizeof(Item));
    chunks_.clear();
    size_ = indexed_ = 0;
    slots_.assign(16, Slot{});
  }

  // Every (id, object) with its position, in the order they were added.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < size_; ++i) f(i, std::as_const(item(i)));
  }
  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < size_; ++i) f(i, item(i));
  }

 private:
  static constexpr uint32_t empty = UINT32_MAX;
  // As many as fill 64 KiB, so that the pool hands out no more than is used.
  static constexpr size_t chunk = (size_t{64} << 10) / sizeof(Item);
  struct Slot {
    uint64_t counter = 0;
    uint32_t actor = 0;
    uint32_t index = empty;
  };

  // Ids close together land close together: objects made together (a message's map, its
  // text, its reactions) are mostly read together, and then share a cache line or two of
  // slots. Groups of sixteen counters are spread over the table by a multiplicative hash.
  static size_t hash(ObjId id) {
    const uint64_t group = ((id.counter >> 4) ^ (static_cast<uint64_t>(id.actor) << 40)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((group >> 20) + (id.counter & 15));
  }

  Item& item(size_t index) const { return chunks_[index / chunk][index % chunk]; }

  void grow(size_t capacity) {
    slots_.assign(capacity, Slot{});
    const size_t mask = capacity - 1;
    for (uint32_t index = 0; index < indexed_; ++index) {
      const ObjId id = item(index).first;
      size_t i = hash(id) & mask;
      while (slots_[i].index != empty) i = (i + 1) & mask;
      slots_[i] = Slot{id.counter, id.actor, index};
    }
  }

  Pool* pool_;
  std::vector<Item*> chunks_;  // of `chunk` items each, made as they fill up
  size_t size_ = 0;
  size_t indexed_ = 0;  // items [0, indexed_) are in the slots
  std::vector<Slot, PoolAllocator<Slot>> unindexed_{PoolAllocator<Slot>(pool_)};  // the others
  std::vector<Slot, PoolAllocator<Slot>> slots_;  // a power of two long, at most three quarters full
};

}  // namespace crdt
