#pragma once
// What the ops of a history hold, by op, for a snapshot's state that names them instead of
// writing them a second time: the texts that set a map key or list element, and the
// characters that went into texts.

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "crdt/types.h"
#include "string_store.h"

namespace crdt {

struct SetOp {
  uint64_t counter;
  ActorId actor;
  bool operator==(const SetOp&) const = default;
};
struct SetOpHash {
  size_t operator()(const SetOp& k) const noexcept {
    size_t v;
    std::memcpy(&v, k.actor.bytes.data(), sizeof v);
    return v ^ (k.counter * 0x9E3779B97F4A7C15ull);
  }
};

struct SetValues {
  explicit SetValues(StringStore& store) : strings(&store) {}
  StringStore* strings;  // where the texts live
  std::unordered_map<SetOp, StringStore::Ref, SetOpHash> named;

  // One text insert: elements [first, first + width) of its actor.
  struct Chars {
    uint64_t first;
    uint64_t width;
    StringStore::Ref text;
  };
  // By actor, in counter order (an actor's ops come in that order through a history; a
  // history that says otherwise is sorted when first asked).
  std::map<ActorId, std::vector<Chars>> chars;

  void add(const SetOp& op, std::string_view text) { named.emplace(op, strings->add(text)); }
  const StringStore::Ref* find(const SetOp& op) const {
    const auto it = named.find(op);
    return it == named.end() ? nullptr : &it->second;
  }

  void add_chars(const ActorId& actor, uint64_t first, uint64_t width, std::string_view text) {
    if (!last_ || last_actor_ != actor) {
      last_ = &chars[actor];
      last_actor_ = actor;
    }
    auto& list = *last_;
    if (!list.empty() && first < list.back().first + list.back().width) unsorted_ = true;
    list.push_back({first, width, strings->add(text)});
  }
  // The inserts of `actor`, in counter order; empty when it inserted none.
  const std::vector<Chars>& chars_of(const ActorId& actor) {
    static const std::vector<Chars> none;
    if (unsorted_) {
      for (auto& [a, list] : chars) std::sort(list.begin(), list.end(), [](const Chars& x, const Chars& y) { return x.first < y.first; });
      unsorted_ = false;
    }
    const auto it = chars.find(actor);
    return it == chars.end() ? none : it->second;
  }

 private:
  bool unsorted_ = false;
  std::vector<Chars>* last_ = nullptr;  // the list of the actor added to last
  ActorId last_actor_;
};

}  // namespace crdt
