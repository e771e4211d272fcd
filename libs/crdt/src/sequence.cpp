#include "sequence.h"

#include "base/check.h"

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
  for (size_t r = 0; r < b.runs.size(); ++r) {
    const Run& run = b.runs[r];
    if (!run.visible) continue;
    if (rest < run.len) return last_ = {pos, r, static_cast<uint32_t>(rest)};
    rest -= run.len;
  }
  base::fatal("a visible index past the end of a sequence");
}

Sequence::Place Sequence::locate(OpId id) const {
  if (valid(last_) && run_at(last_).holds(id)) {
    return {last_.block, last_.run, static_cast<uint32_t>(id.counter - run_at(last_).first.counter)};
  }
  for (size_t k = 0; k < blocks_.size(); ++k) {
    const Block& b = *blocks_[k];
    if (id.counter < b.min_counter || id.counter > b.max_counter) continue;
    for (size_t r = 0; r < b.runs.size(); ++r) {
      if (b.runs[r].holds(id)) return last_ = {k, r, static_cast<uint32_t>(id.counter - b.runs[r].first.counter)};
    }
  }
  return {};
}

Sequence::Place Sequence::locate_near(Place near, OpId id) const {
  for (const Place p : {next(near), prev(near)}) {
    if (valid(p) && run_at(p).holds(id)) return {p.block, p.run, static_cast<uint32_t>(id.counter - run_at(p).first.counter)};
  }
  return locate(id);
}

Sequence::Place Sequence::next(Place p) const {
  if (p.offset + 1 < run_at(p).len) return {p.block, p.run, p.offset + 1};
  if (p.run + 1 < blocks_[p.block]->runs.size()) return {p.block, p.run + 1, 0};
  for (size_t b = p.block + 1; b < blocks_.size(); ++b)
    if (!blocks_[b]->runs.empty()) return {b, 0, 0};
  return {};
}

Sequence::Place Sequence::prev(Place p) const {
  if (p.offset > 0) return {p.block, p.run, p.offset - 1};
  if (p.run > 0) return {p.block, p.run - 1, blocks_[p.block]->runs[p.run - 1].len - 1};
  for (size_t b = p.block; b-- > 0;)
    if (!blocks_[b]->runs.empty()) return {b, blocks_[b]->runs.size() - 1, blocks_[b]->runs.back().len - 1};
  return {};
}

Sequence::Place Sequence::first_place() const {
  for (size_t b = 0; b < blocks_.size(); ++b)
    if (!blocks_[b]->runs.empty()) return {b, 0, 0};
  return {};
}

Anchor Sequence::anchor_for(size_t pos) const {
  const Place a = pos == 0 ? Place{} : locate_visible(pos - 1);
  const OpId after = pos == 0 ? OpId{} : id_of(a);
  const Place b = pos == 0 ? first_place() : next(a);
  // Where a has right children, b is the first of them or below it: the new element goes
  // before b rather than among them. The head has right children once there is any element.
  const bool a_has_right = pos == 0 || a.offset + 1 < run_at(a).len || run_at(a).has_right;
  return valid(b) && a_has_right ? Anchor{id_of(b), true} : Anchor{after, false};
}

Sequence::Place Sequence::place_after(Place after, OpId first, const OpLess& less) const {
  // Past the right children that rank above the new element, with their subtrees: an element
  // belongs to the subtree of the first element up from it that is not a left child, and a
  // right child ranks above the new one exactly when its whole subtree does (children rank
  // above their parents). Past the last right child, the next element's root ranks lower.
  Place at = valid(after) ? next(after) : first_place();
  while (valid(at)) {
    const Block& b = *blocks_[at.block];
    if (at.run == 0 && at.offset == 0 && !b.has_left && b.min_counter > first.counter) {
      // Right children all, each ranking above the new element: skip the block whole. Inserts
      // that all lose (many peers' at one place, counters falling) cost a step a block, not
      // an element.
      at = next(Place{at.block, b.runs.size() - 1, b.runs.back().len - 1});
      continue;
    }
    Place top = at;
    while (is_left_child(top)) top = locate_near(top, run_at(top).parent);
    if (!valid(top) || !less(first, id_of(top))) break;
    // Everything from here to the root lies in its subtree, and the rest of its run below it.
    at = next(Place{top.block, top.run, run_at(top).len - 1});
  }
  return at;
}

Sequence::Place Sequence::place_before(Place before, OpId first, const OpLess& less) const {
  // The mirror image of `place_after`: back past the left children that rank above the new
  // element, with their subtrees, each element belonging to the first left child up from it on
  // right links. Up along right links ids fall, so the walk ends at the first id below the
  // new element's: nothing above ranks higher.
  Place at = before;
  for (Place p = prev(before); valid(p);) {
    Place top = {p.block, p.run, 0};  // right links within a run lead to its first element
    while (!run_at(top).left && less(first, run_at(top).first) && !run_at(top).parent.is_head()) {
      top = locate_near(top, run_at(top).parent);
      if (!valid(top)) return at;  // cannot be: parents are kept
      top.offset = 0;
    }
    if (!run_at(top).left || !less(first, run_at(top).first)) break;
    at = top;
    p = prev(top);
  }
  return at;
}

Elem Sequence::elem_at(size_t index) const {
  const Place p = locate_visible(index);
  const Run& r = run_at(p);
  return {OpId{r.first.counter + p.offset, r.first.actor}, payloads_[r.payload + p.offset], true};
}

std::optional<Elem> Sequence::find(OpId id) const {
  const Place p = locate(id);
  if (!valid(p)) return std::nullopt;
  const Run& r = run_at(p);
  return Elem{id, payloads_[r.payload + p.offset], r.visible};
}

Sequence::Place Sequence::split_before(Place p) {
  if (p.offset == 0) return p;
  auto& runs = blocks_[p.block]->runs;
  Run tail = runs[p.run];
  tail.first.counter += p.offset;
  tail.len -= p.offset;
  tail.payload += p.offset;
  tail.parent = OpId{tail.first.counter - 1, tail.first.actor};
  tail.left = false;
  runs[p.run].len = p.offset;
  runs[p.run].has_right = true;  // the tail's first element
  runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(p.run + 1), tail);
  return {p.block, p.run + 1, 0};
}

void Sequence::set_visible(OpId id, bool visible) {
  Place p = locate(id);
  if (!valid(p) || run_at(p).visible == visible) return;
  // Cut the element out as a run of its own, flip it, and let it join a neighbour.
  p = split_before(p);
  auto& runs = blocks_[p.block]->runs;
  if (runs[p.run].len > 1) {
    split_before({p.block, p.run, 1});
  }
  Run& r = runs[p.run];
  r.visible = visible;
  const int64_t delta = visible ? 1 : -1;
  blocks_[p.block]->visible += static_cast<uint32_t>(delta);
  visible_ += static_cast<size_t>(delta);
  tree_add(p.block, delta);
  auto joins = [](const Run& a, const Run& b) {
    return a.visible == b.visible && a.first.actor == b.first.actor && a.first.counter + a.len == b.first.counter &&
           a.payload + a.len == b.payload && !b.left && b.parent == a.last();
  };
  size_t at = p.run;
  if (at + 1 < runs.size() && joins(runs[at], runs[at + 1])) {
    runs[at].len += runs[at + 1].len;
    runs[at].has_right = runs[at + 1].has_right;
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(at + 1));
  }
  if (at > 0 && joins(runs[at - 1], runs[at])) {
    runs[at - 1].len += runs[at].len;
    runs[at - 1].has_right = runs[at].has_right;
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(at));
    --at;
  }
  last_ = {p.block, at, 0};
  if (runs.size() > max_runs) {
    split_block(p.block);
    last_ = {};
  }
}

bool Sequence::insert(Anchor anchor, OpId first, size_t count, const uint32_t* payloads, const OpLess& less) {
  if (count == 0) return true;
  if (blocks_.empty()) {
    blocks_.push_back(std::make_unique<Block>(pool_));
    rebuild_tree();
  }
  Place at;
  if (anchor.ref.is_head()) {
    if (anchor.before) return false;
    at = place_after(Place{}, first, less);
  } else {
    const Place ref = locate(anchor.ref);
    if (!valid(ref)) return false;
    at = anchor.before ? place_before(ref, first, less) : place_after(ref, first, less);
    // Marked before anything moves; a run that this one goes on clears it again below.
    Run& r = blocks_[ref.block]->runs[ref.run];
    if (!anchor.before && ref.offset + 1 == r.len) r.has_right = true;
  }

  const auto payload = static_cast<uint32_t>(payloads_.size());
  if (payloads) {
    payloads_.insert(payloads_.end(), payloads, payloads + count);
  } else {
    payloads_.resize(payloads_.size() + count, 0);
  }
  const Run fresh{first, anchor.ref, static_cast<uint32_t>(count), payload, true, anchor.before, false};

  // Where the new run goes: before `at`, or at the very end.
  size_t block;
  size_t index;
  if (!valid(at)) {
    block = blocks_.size() - 1;
    index = blocks_[block]->runs.size();
  } else {
    at = split_before(at);
    block = at.block;
    index = at.run;
  }
  // Typing: the new run continues the run before it.
  auto& runs = blocks_[block]->runs;
  const bool continues = index > 0 && !anchor.before && runs[index - 1].visible && runs[index - 1].last() == anchor.ref &&
                         runs[index - 1].first.actor == first.actor && anchor.ref.counter + 1 == first.counter &&
                         runs[index - 1].payload + runs[index - 1].len == payload;
  if (continues) {
    runs[--index].len += static_cast<uint32_t>(count);
    runs[index].has_right = false;  // the new last element's; the one before has this one
  } else {
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(index), fresh);
  }
  Block& b = *blocks_[block];
  b.cover(runs[index]);
  b.visible += static_cast<uint32_t>(count);
  visible_ += count;
  tree_add(block, static_cast<int64_t>(count));
  last_ = {block, index, runs[index].len - 1};  // the new run's last element: typing goes on after it
  if (b.runs.size() > max_runs) {
    split_block(block);
    last_ = {};
  }
  return true;
}

namespace {

// The parent of each run's first element, and whether each run's last element has right
// children, from the order and the sides alone (see assign). Children rank above their
// parents, and whatever lies between a right child and its parent is in the subtrees of its
// higher siblings or its own left subtree, all ranking above it: so its parent is the nearest
// element before it that ranks lower, found with a stack of the elements that may still be
// that for one to come. A left child's is the nearest after it.
struct Links {
  std::vector<OpId> parents;
  std::vector<bool> has_right;
};

std::optional<Links> links_of(std::span<const Sequence::RunView> runs, const OpLess& less) {
  Links links{std::vector<OpId>(runs.size()), std::vector<bool>(runs.size())};
  struct Span {  // the first elements of a run, rising
    size_t run;
    uint64_t len;
    OpId last(std::span<const Sequence::RunView> runs) const {
      return OpId{runs[run].first.counter + len - 1, runs[run].first.actor};
    }
  };
  std::vector<Span> stack;
  for (size_t i = 0; i < runs.size(); ++i) {
    const OpId e = runs[i].first;
    while (!stack.empty()) {
      Span& top = stack.back();
      if (less(top.last(runs), e)) break;
      const OpId first = runs[top.run].first;
      if (!less(first, e)) {
        stack.pop_back();
        continue;
      }
      // Those of its elements that rank below e: lower counters, and an equal one of a lower actor.
      top.len = e.counter - first.counter + (less(OpId{e.counter, first.actor}, e) ? 1 : 0);
      break;
    }
    if (!runs[i].left && !stack.empty()) {
      const Span& parent = stack.back();
      links.parents[i] = parent.last(runs);
      if (parent.len == runs[parent.run].len) links.has_right[parent.run] = true;
    }
    stack.push_back({i, runs[i].len});
  }
  std::vector<OpId> after;
  for (size_t i = runs.size(); i-- > 0;) {
    const OpId e = runs[i].first;
    while (!after.empty() && !less(after.back(), e)) after.pop_back();
    if (runs[i].left) {
      if (after.empty()) return std::nullopt;
      links.parents[i] = after.back();
    }
    after.push_back(e);
  }
  return links;
}

}  // namespace

bool Sequence::assign(std::span<const RunView> runs, Payloads payloads, const OpLess& less) {
  const auto links = links_of(runs, less);
  blocks_.clear();
  last_ = {};
  if (!links) {
    payloads_.clear();
    visible_ = 0;
    rebuild_tree();
    return false;
  }
  payloads_ = std::move(payloads);
  visible_ = 0;
  last_ = {};
  uint32_t at = 0;
  constexpr size_t per_block = max_runs / 2;  // room for edits before a block splits
  blocks_.reserve((runs.size() + per_block - 1) / per_block);
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunView& v = runs[i];
    if (i % per_block == 0) {
      blocks_.push_back(std::make_unique<Block>(pool_));
      blocks_.back()->runs.reserve(std::min(per_block, runs.size() - i));
    }
    Block& b = *blocks_.back();
    b.runs.push_back(Run{v.first, links->parents[i], v.len, at, v.visible, v.left, links->has_right[i]});
    b.cover(b.runs.back());
    if (v.visible) {
      b.visible += v.len;
      visible_ += v.len;
    }
    at += v.len;
  }
  rebuild_tree();
  return true;
}

void Sequence::split_block(size_t index) {
  std::unique_ptr<Block> whole = std::move(blocks_[index]);
  const size_t piece = max_runs / 2;
  std::vector<std::unique_ptr<Block>> parts;
  for (size_t start = 0; start < whole->runs.size(); start += piece) {
    auto part = std::make_unique<Block>(pool_);
    const size_t end = std::min(whole->runs.size(), start + piece);
    part->runs.assign(whole->runs.begin() + static_cast<std::ptrdiff_t>(start),
                      whole->runs.begin() + static_cast<std::ptrdiff_t>(end));
    for (const Run& r : part->runs) {
      if (r.visible) part->visible += r.len;
      part->cover(r);
    }
    parts.push_back(std::move(part));
  }
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(parts.begin()),
                 std::make_move_iterator(parts.end()));
  rebuild_tree();
}

}  // namespace crdt
