#pragma once
// The values that ops setting a map key or list element gave, by op: a snapshot's state
// names these instead of writing them a second time.

#include <cstring>
#include <unordered_map>

#include "crdt/types.h"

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
using SetValues = std::unordered_map<SetOp, Scalar, SetOpHash>;

}  // namespace crdt
