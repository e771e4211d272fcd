#include "history.h"

#include <algorithm>

namespace crdt {

void History::push(const Change& c, std::span<const uint32_t> deps) {
  Meta m{c.actor, c.seq, c.start_op, c.time, arena_.size(), 0, static_cast<uint32_t>(dep_pool_.size()),
         static_cast<uint32_t>(deps.size())};
  encode_change_body(arena_, c);
  m.body_len = static_cast<uint32_t>(arena_.size() - m.body_at);
  dep_pool_.insert(dep_pool_.end(), deps.begin(), deps.end());
  const auto index = static_cast<uint32_t>(metas_.size());
  metas_.push_back(m);
  std::erase_if(heads_, [&](uint32_t h) { return std::find(deps.begin(), deps.end(), h) != deps.end(); });
  heads_.push_back(index);
  uint64_t& last = clock_[c.actor];
  last = std::max(last, c.seq);
}

void History::add_local(const Change& change, std::span<const uint32_t> deps) { push(change, deps); }

void History::add_remote(const Change& change, const ChangeHash& hash) {
  std::vector<uint32_t> deps;
  deps.reserve(change.deps.size());
  for (const ChangeHash& d : change.deps) deps.push_back(*find(d));
  push(change, deps);
  // Its hash is known: record it now, so that it can be found before earlier local
  // changes are hashed.
  const auto index = static_cast<uint32_t>(metas_.size() - 1);
  if (hashes_.size() == index) {
    hashes_.push_back(hash);
  } else {
    remote_hashes_.emplace_back(index, hash);
  }
  by_hash_.emplace(hash, index);
}

void History::write_whole(uint32_t index, std::vector<uint8_t>& out) {
  const Meta& m = metas_[index];
  encode_change_head(out, m.actor, m.seq, m.start_op, m.time);
  std::vector<ChangeHash> deps;
  deps.reserve(m.deps_len);
  for (uint32_t i = 0; i < m.deps_len; ++i) deps.push_back(hashes_[dep_pool_[m.deps_at + i]]);
  std::sort(deps.begin(), deps.end());
  encode_change_deps(out, deps);
  out.insert(out.end(), arena_.begin() + static_cast<std::ptrdiff_t>(m.body_at),
             arena_.begin() + static_cast<std::ptrdiff_t>(m.body_at + m.body_len));
}

void History::hash_up_to(size_t end) {
  std::vector<uint8_t> scratch;
  while (hashes_.size() < end) {
    const auto index = static_cast<uint32_t>(hashes_.size());
    auto known = std::find_if(remote_hashes_.begin(), remote_hashes_.end(), [&](const auto& r) { return r.first == index; });
    if (known != remote_hashes_.end()) {
      hashes_.push_back(known->second);
      remote_hashes_.erase(known);
      continue;
    }
    scratch.clear();
    write_whole(index, scratch);
    hashes_.push_back(hash_of(scratch));
    by_hash_.emplace(hashes_.back(), index);
  }
}

std::optional<uint32_t> History::find(const ChangeHash& hash) {
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
  if (hashes_.size() == metas_.size()) return std::nullopt;
  hash_up_to(metas_.size());
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
  return std::nullopt;
}

const ChangeHash& History::hash(uint32_t index) {
  hash_up_to(index + 1);
  return hashes_[index];
}

std::span<const uint32_t> History::deps(uint32_t index) const {
  const Meta& m = metas_[index];
  return {dep_pool_.data() + m.deps_at, m.deps_len};
}

std::vector<uint8_t> History::encoded(uint32_t index) {
  hash_up_to(index);  // the dependencies' hashes go into the encoding
  std::vector<uint8_t> out;
  write_whole(index, out);
  return out;
}

Change History::change(uint32_t index) { return *decode_change(encoded(index)); }

uint64_t History::last_seq(const ActorId& actor) const {
  const auto it = clock_.find(actor);
  return it == clock_.end() ? 0 : it->second;
}

}  // namespace crdt
