/*
 * Keeps a per-thread index from message ids to their maps in the document's message lists, along
 * with per-channel counts of messages without a parent. at() rebuilds it whenever the document's
 * revision differs from the stamped one, scanning every channel list once and sorting the hash
 * pairs once. inserted() and removed() patch it for the program's own writes and restamp the
 * revision. MessageIndexScope restamps it around writes that leave messages alone. Lookups go
 * through each_with_hash, which walks the sorted pairs and then the unsorted additions, and
 * places() confirms each hit by reading its id back from the document.
 */
#include "doc/message_index.h"

#include <algorithm>

#include "doc/access.h"

namespace chat {
namespace {

// One index per thread. at() rebuilds it in place and the static methods update it, so all callers
// on a thread share it.
thread_local MessageIndex index;

uint64_t id_hash(std::string_view id) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a, then mixed: ids differ mostly at the end
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// The copies whose id has this hash, sorted ones first.
template <class Index, class Each>
void each_with_hash(Index& ix, uint64_t hash, Each&& each) {
  // Pairing the hash with copy 0 lands on the first sorted entry with that hash, since copy
  // numbers start at 0. A callback returning true ends the search early.
  for (auto it = std::lower_bound(ix.by_hash.begin(), ix.by_hash.end(), std::pair<uint64_t, uint32_t>{hash, 0});
       it != ix.by_hash.end() && it->first == hash; ++it) {
    if (each(it->second)) return;
  }
  const auto [from, to] = ix.added.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    if (each(it->second)) return;
  }
}

// A linear search that appends a new name, so numbers once given never change while the index
// lives.
uint32_t channel_number(MessageIndex& ix, std::string_view channel) {
  for (uint32_t i = 0; i < ix.channels.size(); ++i) {
    if (ix.channels[i] == channel) return i;
  }
  ix.channels.emplace_back(channel);
  return static_cast<uint32_t>(ix.channels.size() - 1);
}

}  // namespace

std::vector<MessageIndex::Place> MessageIndex::places(const crdt::ReadDoc& doc, std::string_view id) const {
  std::vector<uint32_t> found;
  // Equal hashes do not prove equal ids, so each candidate's stored id is compared with the one
  // sought. Removed copies are skipped.
  each_with_hash(*this, id_hash(id), [&](uint32_t copy) {
    const Copy& c = copies[copy];
    if (c.removed) return false;
    // Only the hash was kept: the id itself is read back.
    const auto held = doc.get(c.map, "id");
    if (held && held->kind == crdt::ValueKind::Str && std::get<std::string>(held->scalar) == id) found.push_back(copy);
    return false;
  });
  // Sorted pairs and `added` are visited separately, so sorting by copy number restores scan
  // order.
  std::sort(found.begin(), found.end());
  std::vector<Place> out;
  out.reserve(found.size());
  for (uint32_t i : found) out.push_back({channels[copies[i].channel], copies[i].map});
  return out;
}

uint64_t MessageIndex::top_level_count(std::string_view channel) const {
  const auto it = top_level.find(std::string(channel));
  return it == top_level.end() ? 0 : it->second;
}

const MessageIndex& MessageIndex::at(const crdt::ReadDoc& doc) {
  // A revision of 0 never counts as current, so a fresh index is always built on first use.
  if (index.current(doc)) return index;
  index = MessageIndex();
  if (const auto messages = get_map(doc, crdt::root, "messages")) {
    const auto lists = doc.entries(*messages);
    // Counting first lets both vectors be reserved, so the single pass never reallocates.
    size_t count = 0;
    for (const auto& [channel, list] : lists) {
      if (list.kind == crdt::ValueKind::List) count += doc.length(list.obj);
    }
    index.copies.reserve(count);
    index.by_hash.reserve(count);
    for (const auto& [channel, list] : lists) {
      if (list.kind != crdt::ValueKind::List) continue;
      const uint32_t number = channel_number(index, channel);
      // Created even for an empty list, so every list-valued channel has an entry.
      uint64_t& top = index.top_level[channel];
      for (const crdt::Value& v : doc.values(list.obj)) {
        if (v.kind != crdt::ValueKind::Map) continue;
        // A message without a string id gets no copy and cannot be looked up, but it still counts
        // toward its channel's top level below.
        if (const auto id = doc.get(v.obj, "id"); id && id->kind == crdt::ValueKind::Str) {
          index.by_hash.emplace_back(id_hash(std::get<std::string>(id->scalar)),
                                     static_cast<uint32_t>(index.copies.size()));
          index.copies.push_back({v.obj, number, false});
        }
        const auto parent = doc.get(v.obj, "parent");
        // A missing, non-string or empty parent all mean top-level.
        const bool has_parent = parent && parent->kind == crdt::ValueKind::Str &&
                                !std::get<std::string>(parent->scalar).empty();
        if (!has_parent) ++top;
      }
    }
  }
  std::sort(index.by_hash.begin(), index.by_hash.end());
  index.revision = doc.revision();
  return index;
}

void MessageIndex::inserted(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                            bool top_level) {
  // Nothing else wrote since the insert consulted the index, so it is current if it was.
  index.added.emplace(id_hash(id), static_cast<uint32_t>(index.copies.size()));
  index.copies.push_back({map, channel_number(index, channel), false});
  // The merge point: with 100000 sorted entries the sort-in happens at 25001 added copies, and
  // with fewer than 16384 sorted it happens at 4097.
  if (index.added.size() > std::max<size_t>(4096, index.by_hash.size() / 4)) {
    index.by_hash.insert(index.by_hash.end(), index.added.begin(), index.added.end());
    index.added.clear();
    std::sort(index.by_hash.begin(), index.by_hash.end());
  }
  if (top_level) ++index.top_level[std::string(channel)];
  // Stamping the new revision is right only when the index was current before the write;
  // insert_message ensures this through its message_exists call.
  index.revision = doc.revision();
}

void MessageIndex::removed(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                           bool top_level) {
  each_with_hash(index, id_hash(id), [&](uint32_t copy) {
    Copy& c = index.copies[copy];
    // Matches on map and channel as well as hash, so a copy with the same id elsewhere is left
    // alone. Only the first live match is marked, and the top-level count changes only when one is
    // found.
    if (c.removed || !(c.map == map) || index.channels[c.channel] != channel) return false;
    c.removed = true;
    if (top_level) --index.top_level[std::string(channel)];
    return true;
  });
  index.revision = doc.revision();
}

MessageIndexScope::MessageIndexScope(const crdt::ReadDoc& doc) : doc_(doc), was_current_(index.current(doc)) {}

MessageIndexScope::~MessageIndexScope() {
  // A stale index stays stale: only one that was current before these writes takes the new
  // revision.
  if (was_current_) index.revision = doc_.revision();
}

}  // namespace chat
