#pragma once
// The texts that ops setting a map key or list element gave, by op: a snapshot's state
// names these instead of writing them a second time.

#include <cstring>
#include <unordered_map>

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

  void add(const SetOp& op, std::string_view text) { named.emplace(op, strings->add(text)); }
  const StringStore::Ref* find(const SetOp& op) const {
    const auto it = named.find(op);
    return it == named.end() ? nullptr : &it->second;
  }
};

}  // namespace crdt
