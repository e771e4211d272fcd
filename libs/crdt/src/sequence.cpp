#include "sequence.h"

#include <algorithm>
#include <cassert>

namespace crdt {

void Sequence::rebuild_tree() {
  tree_.assign(blocks_.size() + 1, 0);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    tree_[i + 1] += blocks_[i]->visible;
    const size_t parent = (i + 1) + ((i + 1) & -(i + 1));
    if (parent < tree_.size()) tree_[parent] += tree_[i + 1];
  }
}

void Sequence::tree_add(size_t block, int64_t delta) {
  for (size_t i = block + 1; i < tree_.size(); i += i & -i) tree_[i] += delta;
}

Sequence::Place Sequence::locate_visible(size_t index) const {
  // Descend the Fenwick tree to the block holding the index-th visible element.
  size_t pos = 0;
  size_t rest = index;
  size_t step = 1;
  while (step * 2 < tree_.size()) step *= 2;
  for (; step > 0; step /= 2) {
    if (pos + step < tree_.size() && static_cast<size_t>(tree_[pos + step]) <= rest) {
      pos += step;
      rest -= static_cast<size_t>(tree_[pos]);
    }
  }
  const Block& b = *blocks_[pos];
  for (size_t i = 0; i < b.elems.size(); ++i) {
    if (!b.elems[i].visible) continue;
    if (rest == 0) return last_ = {pos, i};
    --rest;
  }
  assert(false && "visible index out of range");
  return {blocks_.size(), 0};
}

Sequence::Place Sequence::locate(OpId id) const {
  if (last_.block < blocks_.size() && last_.offset < blocks_[last_.block]->elems.size() &&
      blocks_[last_.block]->elems[last_.offset].id == id) {
    return last_;
  }
  for (size_t k = 0; k < blocks_.size(); ++k) {
    const Block& b = *blocks_[k];
    if (id.counter < b.min_counter || id.counter > b.max_counter) continue;
    for (size_t i = 0; i < b.elems.size(); ++i)
      if (b.elems[i].id == id) return last_ = {k, i};
  }
  return {blocks_.size(), 0};
}

Sequence::Place Sequence::next(Place p) const {
  if (p.offset + 1 < blocks_[p.block]->elems.size()) return {p.block, p.offset + 1};
  return {p.block + 1, 0};
}

OpId Sequence::id_at(size_t index) const { return elem_at(index).id; }

const Elem& Sequence::elem_at(size_t index) const {
  const Place p = locate_visible(index);
  return blocks_[p.block]->elems[p.offset];
}

OpId Sequence::origin_for(size_t pos) const { return pos == 0 ? OpId{} : id_at(pos - 1); }

Elem* Sequence::find(OpId id) {
  const Place p = locate(id);
  return at_end(p) ? nullptr : &blocks_[p.block]->elems[p.offset];
}

const Elem* Sequence::find(OpId id) const {
  const Place p = locate(id);
  return at_end(p) ? nullptr : &blocks_[p.block]->elems[p.offset];
}

void Sequence::set_visible(OpId id, bool visible) {
  const Place p = locate(id);
  if (at_end(p)) return;
  Block& b = *blocks_[p.block];
  Elem& e = b.elems[p.offset];
  if (e.visible == visible) return;
  e.visible = visible;
  const int64_t delta = visible ? 1 : -1;
  b.visible += static_cast<uint32_t>(delta);
  visible_ += static_cast<size_t>(delta);
  tree_add(p.block, delta);
}

bool Sequence::insert(OpId origin, OpId first, size_t count, const uint32_t* payloads, const OpLess& less) {
  if (count == 0) return true;
  if (blocks_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    rebuild_tree();
  }
  // The slot right after the origin (or the very start).
  Place at{0, 0};
  if (!origin.is_head()) {
    const Place o = locate(origin);
    if (at_end(o)) return false;
    at = next(o);
  }
  // Skip the elements that won against this one: higher ids, and everything after them.
  while (valid(at) && less(first, blocks_[at.block]->elems[at.offset].id)) at = next(at);
  // Insert at the end of the previous block rather than the start of the next one, so
  // typing at the end of a block fills it.
  if (at_end(at)) {
    at = {blocks_.size() - 1, blocks_.back()->elems.size()};
  } else if (at.offset == 0 && at.block > 0) {
    at = {at.block - 1, blocks_[at.block - 1]->elems.size()};
  }

  Block& b = *blocks_[at.block];
  const auto where = b.elems.insert(b.elems.begin() + static_cast<std::ptrdiff_t>(at.offset), count, Elem{});
  for (size_t i = 0; i < count; ++i) {
    where[static_cast<std::ptrdiff_t>(i)] = Elem{OpId{first.counter + i, first.actor}, payloads ? payloads[i] : 0, true};
  }
  b.visible += static_cast<uint32_t>(count);
  visible_ += count;
  b.cover(first.counter);
  b.cover(first.counter + count - 1);
  total_ += count;
  tree_add(at.block, static_cast<int64_t>(count));
  last_ = {at.block, at.offset + count - 1};  // the new run's last element: typing goes on after it
  if (b.elems.size() > max_block) {
    split(at.block);
    last_ = {static_cast<size_t>(-1), 0};
  }
  return true;
}

void Sequence::split(size_t index) {
  std::unique_ptr<Block> whole = std::move(blocks_[index]);
  const size_t piece = max_block / 2;
  std::vector<std::unique_ptr<Block>> parts;
  for (size_t start = 0; start < whole->elems.size(); start += piece) {
    auto part = std::make_unique<Block>();
    const size_t end = std::min(whole->elems.size(), start + piece);
    part->elems.assign(whole->elems.begin() + static_cast<std::ptrdiff_t>(start),
                       whole->elems.begin() + static_cast<std::ptrdiff_t>(end));
    for (const Elem& e : part->elems) {
      part->visible += e.visible;
      part->cover(e.id.counter);
    }
    parts.push_back(std::move(part));
  }
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(parts.begin()),
                 std::make_move_iterator(parts.end()));
  rebuild_tree();
}

}  // namespace crdt
