#pragma once
// Objects by id: an open-addressing index over objects kept in a deque. A lookup touches
// one slot (key and position side by side) and then the object itself; the objects never
// move, so pointers to them stay valid as the table grows.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "crdt/types.h"

namespace crdt {

template <class T>
class ObjectTable {
 public:
  ObjectTable() { slots_.resize(16); }

  size_t size() const { return items_.size(); }

  const T* find(ObjId id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.index == empty) return nullptr;
      if (s.counter == id.counter && s.actor == id.actor) return &items_[s.index].second;
    }
  }
  T* find(ObjId id) { return const_cast<T*>(std::as_const(*this).find(id)); }
  bool contains(ObjId id) const { return find(id) != nullptr; }

  // `id` must not be in the table yet.
  T& add(ObjId id, T value) {
    if ((items_.size() + 1) * 4 > slots_.size() * 3) grow(slots_.size() * 2);
    const auto index = static_cast<uint32_t>(items_.size());
    items_.emplace_back(id, std::move(value));
    place(id, index);
    return items_.back().second;
  }

  void reserve(size_t n) {
    size_t want = slots_.size();
    while (n * 4 > want * 3) want *= 2;
    if (want != slots_.size()) grow(want);
  }

  void clear() {
    items_.clear();
    slots_.assign(16, Slot{});
  }

  // Every (id, object), in the order they were added.
  const std::deque<std::pair<ObjId, T>>& items() const { return items_; }

 private:
  static constexpr uint32_t empty = UINT32_MAX;
  struct Slot {
    uint64_t counter = 0;
    uint32_t actor = 0;
    uint32_t index = empty;
  };

  static size_t hash(ObjId id) {
    const uint64_t h = (id.counter ^ (static_cast<uint64_t>(id.actor) << 40)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20);
  }

  void place(ObjId id, uint32_t index) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(id) & mask;
    while (slots_[i].index != empty) i = (i + 1) & mask;
    slots_[i] = Slot{id.counter, id.actor, index};
  }

  void grow(size_t capacity) {
    slots_.assign(capacity, Slot{});
    for (uint32_t i = 0; i < items_.size(); ++i) place(items_[i].first, i);
  }

  std::deque<std::pair<ObjId, T>> items_;
  std::vector<Slot> slots_;  // a power of two long, at most three quarters full
};

}  // namespace crdt
