#pragma once
// A workspace document in memory, with shorthand for writing to it and looking inside.

#include <string>
#include <vector>

#include "crdt/document.h"
#include "doc/access.h"
#include "doc/apply.h"
#include "doc/dump.h"
#include "model/chat_action.h"

namespace chat::testing {

struct DocFixture {
  crdt::Document doc;

  template <class F>
  void write(F&& f) {
    auto tx = doc.transaction();
    f(tx);
    tx.commit();
  }

  // Applies each action as its own change; returns how many changes that recorded.
  size_t apply(const std::vector<ChatAction>& actions) {
    const size_t before = doc.change_count();
    for (const ChatAction& a : actions) write([&](crdt::Transaction& tx) { apply_chat_action(a, tx); });
    return doc.change_count() - before;
  }
  size_t apply(const ChatAction& action) { return apply(std::vector<ChatAction>{action}); }

  // The object at a path of map keys from the root, as dump JSON ("null" when absent).
  std::string at(std::initializer_list<std::string_view> path) const {
    crdt::ObjId obj = crdt::root;
    for (std::string_view key : path) {
      const auto v = doc.get(obj, key);
      if (!v) return "null";
      if (!v->is_object()) {
        return v->kind == crdt::ValueKind::Str ? "\"" + std::get<std::string>(v->scalar) + "\""
               : v->kind == crdt::ValueKind::Int ? std::to_string(std::get<int64_t>(v->scalar))
               : v->kind == crdt::ValueKind::Bool ? (std::get<bool>(v->scalar) ? "true" : "false")
                                                  : "?";
      }
      obj = v->obj;
    }
    return dump_json(doc, obj);
  }
};

// A workspace with one text channel (c_t, category k) and one voice channel (c_v).
inline void add_small_workspace(DocFixture& f) {
  f.apply({CreateCategory{"ws", "k", "Channels"}, CreateChannel{"ws", "k", "c_t", "talk", ChannelKind::Text},
           CreateChannel{"ws", "k", "c_v", "voice", ChannelKind::Voice}});
}

inline SendMessage message(std::string channel, std::string id, std::string text = "hello",
                           std::optional<std::string> parent = std::nullopt) {
  return SendMessage{std::move(channel), std::move(id), "u_a", 100, std::move(text), std::move(parent),
                     std::nullopt,       {},            std::nullopt};
}

}  // namespace chat::testing
