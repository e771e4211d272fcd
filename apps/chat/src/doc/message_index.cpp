#include "doc/message_index.h"

#include "doc/access.h"

namespace chat {
namespace {

thread_local MessageIndex index;

}  // namespace

const MessageIndex::Places* MessageIndex::places(std::string_view id) const {
  const auto it = where->find(std::pmr::string(id));
  return it == where->end() ? nullptr : &it->second;
}

uint64_t MessageIndex::top_level_count(std::string_view channel) const {
  const auto it = top_level->find(std::pmr::string(channel));
  return it == top_level->end() ? 0 : it->second;
}

const MessageIndex& MessageIndex::at(const crdt::ReadDoc& doc) {
  if (index.current(doc)) return index;
  // Drop the maps (their memory is the arena's), then the arena, then start anew.
  index.where.reset();
  index.top_level.reset();
  index.arena = std::make_unique<std::pmr::monotonic_buffer_resource>(1 << 20);
  index.where.emplace(index.arena.get());
  index.top_level.emplace(index.arena.get());
  if (const auto messages = get_map(doc, crdt::root, "messages")) {
    const auto channels = doc.entries(*messages);
    // Room for every id at once: growing the table step by step rehashes it a dozen times
    // on a large workspace, and each old bucket array stays in the arena.
    size_t count = 0;
    for (const auto& [channel, list] : channels) {
      if (list.kind == crdt::ValueKind::List) count += doc.length(list.obj);
    }
    index.where->reserve(count);
    for (const auto& [channel, list] : channels) {
      if (list.kind != crdt::ValueKind::List) continue;
      uint64_t& top = (*index.top_level)[std::pmr::string(channel, index.arena.get())];
      for (const crdt::Value& v : doc.values(list.obj)) {
        if (v.kind != crdt::ValueKind::Map) continue;
        if (const auto id = doc.get(v.obj, "id"); id && id->kind == crdt::ValueKind::Str) {
          (*index.where)[std::pmr::string(std::get<std::string>(id->scalar), index.arena.get())].emplace_back(
              std::pmr::string(channel, index.arena.get()), v.obj);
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
  (*index.where)[std::pmr::string(id, index.arena.get())].emplace_back(std::pmr::string(channel, index.arena.get()), map);
  if (top_level) ++(*index.top_level)[std::pmr::string(channel, index.arena.get())];
  index.revision = doc.revision();
}

void MessageIndex::removed(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                           bool top_level) {
  auto it = index.where->find(std::pmr::string(id));
  if (it == index.where->end()) return;
  std::erase_if(it->second, [&](const auto& place) { return place.first == channel && place.second == map; });
  if (it->second.empty()) index.where->erase(it);
  if (top_level) --(*index.top_level)[std::pmr::string(channel, index.arena.get())];
  index.revision = doc.revision();
}

MessageIndexScope::MessageIndexScope(const crdt::ReadDoc& doc) : doc_(doc), was_current_(index.current(doc)) {}

MessageIndexScope::~MessageIndexScope() {
  if (was_current_) index.revision = doc_.revision();
}

}  // namespace chat
