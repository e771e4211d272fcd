#include "doc/message_index.h"

#include <algorithm>
#include <bit>

#include "doc/access.h"

namespace chat {
namespace {

thread_local MessageIndex index;

uint64_t id_hash(std::string_view id) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a, then mixed: ids differ mostly at the end
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

uint32_t channel_number(MessageIndex& ix, std::string_view channel) {
  for (uint32_t i = 0; i < ix.channels.size(); ++i) {
    if (ix.channels[i] == channel) return i;
  }
  ix.channels.emplace_back(channel);
  return static_cast<uint32_t>(ix.channels.size() - 1);
}

void grow(MessageIndex& ix, size_t wanted);

void add(MessageIndex& ix, uint64_t hash, uint32_t channel, crdt::ObjId map) {
  if ((ix.used + 1) * 4 > ix.slots.size() * 3) grow(ix, ix.used + 1);
  const size_t mask = ix.slots.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    MessageIndex::Slot& s = ix.slots[at];
    if (s.hash != 0) continue;
    s = {hash, ix.next_order++, map, channel, false};
    ++ix.used;
    return;
  }
}

// Room for `wanted` copies at most three quarters full; removed slots are dropped.
void grow(MessageIndex& ix, size_t wanted) {
  std::vector<MessageIndex::Slot> old = std::move(ix.slots);
  ix.slots.assign(std::bit_ceil(std::max<size_t>(16, wanted * 2)), {});
  ix.used = 0;
  for (const auto& s : old) {
    if (s.hash == 0 || s.removed) continue;
    const size_t mask = ix.slots.size() - 1;
    size_t at = s.hash & mask;
    while (ix.slots[at].hash != 0) at = (at + 1) & mask;
    ix.slots[at] = s;
    ++ix.used;
  }
}

}  // namespace

std::vector<MessageIndex::Place> MessageIndex::places(const crdt::ReadDoc& doc, std::string_view id) const {
  std::vector<std::pair<uint64_t, Place>> found;
  if (!slots.empty()) {
    const uint64_t hash = id_hash(id);
    const size_t mask = slots.size() - 1;
    for (size_t at = hash & mask; slots[at].hash != 0; at = (at + 1) & mask) {
      const Slot& s = slots[at];
      if (s.hash != hash || s.removed) continue;
      // Only the hash was kept: the id itself is read back.
      const auto held = doc.get(s.map, "id");
      if (held && held->kind == crdt::ValueKind::Str && std::get<std::string>(held->scalar) == id) {
        found.push_back({s.order, Place{channels[s.channel], s.map}});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Place> out;
  out.reserve(found.size());
  for (auto& [order, place] : found) out.push_back(place);
  return out;
}

uint64_t MessageIndex::top_level_count(std::string_view channel) const {
  const auto it = top_level.find(std::string(channel));
  return it == top_level.end() ? 0 : it->second;
}

const MessageIndex& MessageIndex::at(const crdt::ReadDoc& doc) {
  if (index.current(doc)) return index;
  index = MessageIndex();
  if (const auto messages = get_map(doc, crdt::root, "messages")) {
    const auto lists = doc.entries(*messages);
    size_t count = 0;
    for (const auto& [channel, list] : lists) {
      if (list.kind == crdt::ValueKind::List) count += doc.length(list.obj);
    }
    grow(index, count);
    for (const auto& [channel, list] : lists) {
      if (list.kind != crdt::ValueKind::List) continue;
      const uint32_t number = channel_number(index, channel);
      uint64_t& top = index.top_level[channel];
      for (const crdt::Value& v : doc.values(list.obj)) {
        if (v.kind != crdt::ValueKind::Map) continue;
        if (const auto id = doc.get(v.obj, "id"); id && id->kind == crdt::ValueKind::Str) {
          add(index, id_hash(std::get<std::string>(id->scalar)), number, v.obj);
        }
        const auto parent = doc.get(v.obj, "parent");
        const bool has_parent = parent && parent->kind == crdt::ValueKind::Str &&
                                !std::get<std::string>(parent->scalar).empty();
        if (!has_parent) ++top;
      }
    }
  }
  index.revision = doc.revision();
  return index;
}

void MessageIndex::inserted(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                            bool top_level) {
  // Nothing else wrote since the insert consulted the index, so it is current if it was.
  add(index, id_hash(id), channel_number(index, channel), map);
  if (top_level) ++index.top_level[std::string(channel)];
  index.revision = doc.revision();
}

void MessageIndex::removed(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                           bool top_level) {
  if (index.slots.empty()) return;
  const uint64_t hash = id_hash(id);
  const size_t mask = index.slots.size() - 1;
  for (size_t at = hash & mask; index.slots[at].hash != 0; at = (at + 1) & mask) {
    Slot& s = index.slots[at];
    if (s.hash != hash || s.removed || !(s.map == map) || index.channels[s.channel] != channel) continue;
    s.removed = true;
    if (top_level) --index.top_level[std::string(channel)];
    break;
  }
  index.revision = doc.revision();
}

MessageIndexScope::MessageIndexScope(const crdt::ReadDoc& doc) : doc_(doc), was_current_(index.current(doc)) {}

MessageIndexScope::~MessageIndexScope() {
  if (was_current_) index.revision = doc_.revision();
}

}  // namespace chat
