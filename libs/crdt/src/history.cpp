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

namespace crdt {

void History::write(std::vector<uint8_t>& out) const {
  std::vector<ActorId> actors;
  for (const auto& [actor, seq] : clock_) actors.push_back(actor);  // sorted: a std::map
  wire::put_uleb(out, actors.size());
  for (const ActorId& a : actors) wire::put_bytes(out, a.bytes.data(), 16);
  wire::put_uleb(out, metas_.size());
  int64_t time = 0;
  for (uint32_t i = 0; i < metas_.size(); ++i) {
    const Meta& m = metas_[i];
    wire::put_uleb(out, static_cast<uint64_t>(std::lower_bound(actors.begin(), actors.end(), m.actor) - actors.begin()));
    wire::put_uleb(out, m.seq);
    wire::put_uleb(out, m.start_op);
    // Times grow slowly: small deltas. Wrapping arithmetic, so that any two times work.
    wire::put_sleb(out, static_cast<int64_t>(static_cast<uint64_t>(m.time) - static_cast<uint64_t>(time)));
    time = m.time;
    wire::put_uleb(out, m.deps_len);
    for (uint32_t k = 0; k < m.deps_len; ++k) wire::put_uleb(out, i - dep_pool_[m.deps_at + k]);
    wire::put_uleb(out, m.body_len);
  }
  for (const Meta& m : metas_) {
    out.insert(out.end(), arena_.begin() + static_cast<std::ptrdiff_t>(m.body_at),
               arena_.begin() + static_cast<std::ptrdiff_t>(m.body_at + m.body_len));
  }
}

base::Result<void> History::read(wire::Reader& r) {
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
    time = static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(r.sleb()));
    m.time = time;
    const uint64_t ndeps = r.count(1);
    deps.clear();
    for (uint64_t k = 0; k < ndeps && r.ok(); ++k) {
      const uint64_t back = r.uleb();
      if (back == 0 || back > i) return damaged();
      deps.push_back(static_cast<uint32_t>(i - back));
    }
    const uint64_t len = r.uleb();
    if (!r.ok() || actor >= nactors || m.seq == 0 || m.start_op == 0 || len > r.remaining()) return damaged();
    // Each actor's changes come in sequence, so that new local changes number on from here.
    if (m.seq != last_seq(actors[actor]) + 1) return damaged();
    m.actor = actors[actor];
    m.body_at = body_total;
    m.body_len = static_cast<uint32_t>(len);
    body_total += len;
    m.deps_at = static_cast<uint32_t>(dep_pool_.size());
    m.deps_len = static_cast<uint32_t>(deps.size());
    dep_pool_.insert(dep_pool_.end(), deps.begin(), deps.end());
    std::erase_if(heads_, [&](uint32_t h) { return std::find(deps.begin(), deps.end(), h) != deps.end(); });
    heads_.push_back(static_cast<uint32_t>(i));
    clock_[m.actor] = m.seq;
    metas_.push_back(m);
  }
  if (body_total > r.remaining()) return damaged();
  arena_.assign(r.position(), r.position() + body_total);
  r.skip(body_total);
  // The bodies must decode: a change that cannot be read back could not be sent or hashed.
  std::vector<uint8_t> whole;
  for (const Meta& m : metas_) {
    whole.clear();
    encode_change_head(whole, m.actor, m.seq, m.start_op, m.time);
    encode_change_deps(whole, {});
    whole.insert(whole.end(), arena_.begin() + static_cast<std::ptrdiff_t>(m.body_at),
                 arena_.begin() + static_cast<std::ptrdiff_t>(m.body_at + m.body_len));
    if (!decode_change(whole)) return damaged();
  }
  return {};
}

}  // namespace crdt
