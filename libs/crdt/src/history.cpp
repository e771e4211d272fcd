/*
 * Keeps every change's fixed fields, dependency positions and encoded body, and works out change
 * hashes only when something asks for them. `push` records a change and updates the heads and the
 * actor's counters; remote changes arrive with their hash, while local ones are hashed later. A
 * change's encoding contains its dependencies' hashes, so `encoded` and `hash_through` hash the
 * dependencies before `write_whole` encodes the change. Hashes computed in order go into
 * `hashes_`; those known early wait in `known_`, and `find` builds the hash index lazily.
 */
#include "history.h"

#include <algorithm>
#include <optional>

#include "change_body.h"

namespace crdt {

// Returns the actor's slot in `writers_`, adding one with zeroed counters on first sight;
// `last_writer_` lets a run of changes by one actor skip the map lookup.
uint32_t History::writer(const ActorId& actor) {
  if (last_writer_ < writers_.size() && writers_[last_writer_].actor == actor) return last_writer_;
  const auto [it, added] = writer_index_.try_emplace(actor, static_cast<uint32_t>(writers_.size()));
  if (added) writers_.push_back({actor, 0});
  return last_writer_ = it->second;
}

void History::push(const Change& c, std::span<const uint32_t> deps) {
  // The body length is left 0 and `deps_at` is the dependency pool's current end; after encoding,
  // `end` counts the bytes appended since `begin`.
  Meta m{writer(c.actor), 0, c.seq, c.start_op, c.time, arena_.begin(), static_cast<uint32_t>(dep_pool_.size()),
         static_cast<uint32_t>(deps.size())};
  encode_body_into(arena_.out(), c);
  m.body_len = arena_.end(m.body_at);
  dep_pool_.insert(dep_pool_.end(), deps.begin(), deps.end());
  // Taken before `push_back`, so it is the new change's position, counting changes still in
  // columns.
  const auto index = static_cast<uint32_t>(size());
  metas_.push_back(m);
  if (c.signature) signatures_.emplace(index, *c.signature);
  note_head(index, deps);
  Writer& w = writers_[m.actor];
  // `max` keeps the counters from moving back: a change starting at op 10 with width 3 raises
  // `next_op` to at least 13.
  w.last_seq = std::max(w.last_seq, c.seq);
  w.next_op = std::max(w.next_op, c.start_op + c.width());
}

void History::note_branching_head(uint32_t index, std::span<const uint32_t> deps) {
  // Heads the new change depends on stop being heads: with heads {4, 5} and deps {5}, change 6
  // leaves {4, 6}.
  std::erase_if(heads_, [&](uint32_t h) { return std::find(deps.begin(), deps.end(), h) != deps.end(); });
  heads_.push_back(index);
}

void History::add_local(const Change& change, std::span<const uint32_t> deps) { push(change, deps); }

void History::add_remote(const Change& change, const ChangeHash& hash) {
  std::vector<uint32_t> deps;
  deps.reserve(change.deps.size());
  // Dereferenced unchecked: every dependency must already be here, and `find` may hash all
  // unhashed changes to locate it.
  for (const ChangeHash& d : change.deps) deps.push_back(*find(d));
  push(change, deps);
  // Its hash is known: record it now, so that it can be found before earlier local
  // changes are hashed.
  const auto index = static_cast<uint32_t>(size() - 1);
  // If every earlier hash is known, this one goes straight into `hashes_`; otherwise it waits in
  // `known_` until `hash_up_to` reaches it.
  if (hashes_.size() == index) {
    hashes_.push_back(hash);
  } else {
    known_.emplace(index, hash);
  }
  by_hash_.emplace(hash, index);
}

const ChangeHash* History::known_hash(uint32_t index) const {
  if (index < hashes_.size()) return &hashes_[index];
  const auto it = known_.find(index);
  return it == known_.end() ? nullptr : &it->second;
}

void History::write_whole(uint32_t index, std::vector<uint8_t>& out) {
  // `meta` subtracts `in_columns_`, so changes still in columns must be unfolded first.
  if (index < in_columns_) unfold_columns();
  const Meta& m = meta(index);
  const auto signature = signatures_.find(index);
  const bool is_signed = signature != signatures_.end();
  encode_change_head(out, writers_[m.actor].actor, m.seq, m.start_op, m.time, is_signed);
  std::vector<ChangeHash> deps;
  deps.reserve(m.deps_len);
  // Known by now: see `encoded`, `hash_up_to` and `hash_through`.
  for (uint32_t i = 0; i < m.deps_len; ++i) deps.push_back(*known_hash(dep_pool_[m.deps_at + i]));
  // Sorting by hash makes the encoding independent of the order of dependency positions.
  std::sort(deps.begin(), deps.end());
  encode_change_deps(out, deps);
  const auto body = arena_.body(m.body_at, m.body_len);
  out.insert(out.end(), body.begin(), body.end());
  if (is_signed) out.insert(out.end(), signature->second.begin(), signature->second.end());
}

void History::sign(uint32_t index, const std::function<Signature(std::span<const uint8_t>)>& sign) {
  // What is signed is the encoding as it will be, marked signed, up to the signature.
  Signature& signature = signatures_[index];
  const std::vector<uint8_t> whole = encoded(index);
  signature = sign(signed_part(whole));
}

void History::hash_up_to(size_t end) {
  std::vector<uint8_t> scratch;
  while (hashes_.size() < end) {
    const auto index = static_cast<uint32_t>(hashes_.size());
    // Moving the hash out of `known_` keeps each index's hash in just one of the two stores.
    if (auto known = known_.find(index); known != known_.end()) {
      hashes_.push_back(known->second);  // found by hash already
      known_.erase(known);
      continue;
    }
    scratch.clear();
    write_whole(index, scratch);
    // `by_hash_` is not updated here; `find` adds these later, from `indexed_` on.
    hashes_.push_back(hash_of(scratch));  // found by hash once `find` asks
  }
}

std::optional<uint32_t> History::find(const ChangeHash& hash) {
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
  // Hashes worked out in order are looked up by hash only once something asks: saving,
  // which needs them all, need not build the index too.
  hash_up_to(size());
  // `emplace` leaves in place entries that are already there, such as hashes that came from
  // `known_`.
  for (; indexed_ < hashes_.size(); ++indexed_) by_hash_.emplace(hashes_[indexed_], static_cast<uint32_t>(indexed_));
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
  return std::nullopt;
}

void History::hash_through(uint32_t index) {
  if (known_hash(index)) return;
  for (uint32_t d : deps(index)) {
    // If a dependency's hash is still missing, it hashes everything through `index` in order;
    // dependencies always come earlier.
    if (!known_hash(d)) return hash_up_to(index + 1);
  }
  std::vector<uint8_t> whole;
  write_whole(index, whole);
  const ChangeHash h = hash_of(whole);
  if (hashes_.size() == index) {
    hashes_.push_back(h);
  } else {
    known_.emplace(index, h);
  }
  by_hash_.emplace(h, index);
}

ChangeHash History::hash(uint32_t index) {
  hash_through(index);
  return *known_hash(index);
}

std::span<const uint32_t> History::deps(uint32_t index) {
  if (index < in_columns_) unfold_columns();
  const Meta& m = meta(index);
  return {dep_pool_.data() + m.deps_at, m.deps_len};
}

std::vector<uint8_t> History::encoded(uint32_t index) {
  for (uint32_t d : deps(index)) hash_through(d);  // the dependencies' hashes go into the encoding
  std::vector<uint8_t> out;
  write_whole(index, out);
  return out;
}

base::Result<Change> History::decode_stored(const Meta& m, std::vector<uint8_t>& scratch) const {
  scratch.clear();
  encode_change_head(scratch, writers_[m.actor].actor, m.seq, m.start_op, m.time);
  // Empty dependencies: decoding this way needs no hashes, so nothing has to be hashed first.
  encode_change_deps(scratch, {});
  const auto body = arena_.body(m.body_at, m.body_len);
  scratch.insert(scratch.end(), body.begin(), body.end());
  return decode_change(scratch);
}

Change History::change(uint32_t index) { return *decode_change(encoded(index)); }

const History::Writer* History::find_writer(const ActorId& actor) const {
  // The same cache as `writer`, but only read, since this method is const.
  if (last_writer_ < writers_.size() && writers_[last_writer_].actor == actor) return &writers_[last_writer_];
  const auto it = writer_index_.find(actor);
  return it == writer_index_.end() ? nullptr : &writers_[it->second];
}

uint64_t History::last_seq(const ActorId& actor) const {
  const Writer* w = find_writer(actor);
  return w ? w->last_seq : 0;
}

uint64_t History::next_op(const ActorId& actor) const {
  const Writer* w = find_writer(actor);
  return w ? w->next_op : 0;
}

}  // namespace crdt
