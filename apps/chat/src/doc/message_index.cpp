#include "doc/message_index.h"

#include "doc/access.h"

namespace chat {
namespace {

thread_local MessageIndex index;

}  // namespace

const MessageIndex& MessageIndex::at(const crdt::ReadDoc& doc) {
  if (index.current(doc)) return index;
  index.where.clear();
  index.top_level.clear();
  if (const auto messages = get_map(doc, crdt::root, "messages")) {
    for (const auto& [channel, list] : doc.entries(*messages)) {
      if (list.kind != crdt::ValueKind::List) continue;
      uint64_t& top = index.top_level[channel];
      for (const crdt::Value& v : doc.values(list.obj)) {
        if (v.kind != crdt::ValueKind::Map) continue;
        if (const auto id = doc.get(v.obj, "id"); id && id->kind == crdt::ValueKind::Str) {
          index.where[std::get<std::string>(id->scalar)].emplace_back(channel, v.obj);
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
  index.where[std::string(id)].emplace_back(std::string(channel), map);
  if (top_level) ++index.top_level[std::string(channel)];
  index.revision = doc.revision();
}

void MessageIndex::removed(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                           bool top_level) {
  auto it = index.where.find(std::string(id));
  if (it == index.where.end()) return;
  std::erase_if(it->second, [&](const auto& place) { return place.first == channel && place.second == map; });
  if (it->second.empty()) index.where.erase(it);
  if (top_level) --index.top_level[std::string(channel)];
  index.revision = doc.revision();
}

MessageIndexScope::MessageIndexScope(const crdt::ReadDoc& doc) : doc_(doc), was_current_(index.current(doc)) {}

MessageIndexScope::~MessageIndexScope() {
  if (was_current_) index.revision = doc_.revision();
}

}  // namespace chat
