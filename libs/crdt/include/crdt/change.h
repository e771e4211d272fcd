#pragma once
// Operations and changes: what travels between replicas and what the file keeps.

#include <cstdint>
#include <span>
#include <string>
#include <array>
#include <optional>
#include <vector>

#include "base/result.h"
#include "crdt/types.h"

namespace crdt {

enum class Action : uint8_t {
  Set = 0,        // a scalar under a key, into a list, or characters into a text
  MakeMap = 1,
  MakeList = 2,
  MakeText = 3,
  Delete = 4,
  Increment = 5,  // adds `value` (an int64) to the counters named in `pred`
  Chars = 6,      // inserts the code points of `value` (a non-empty string) into a text
};

// One operation. Ids inside a change name actors by their index in the change's actor
// list (0 is the change's own actor); the document maps them to its own table.
struct Op {
  Action action = Action::Set;
  ObjId obj;
  // Maps are addressed by key. Lists and texts by element: the element to insert after
  // (head for the start) when `insert`, or before when `before` too; else the element to
  // change.
  bool insert = false;
  bool before = false;
  std::string key;
  OpId elem;
  Scalar value;
  // The values this operation replaces: what the writer saw under the key or element.
  std::vector<OpId> pred;

  // Counters this op takes: characters into a text take one per code point, each a
  // element of its own; everything else takes one.
  uint64_t width() const;
  bool targets_map() const { return !insert && elem.is_head() && !key.empty(); }
};

// An Ed25519 signature, by the key of the device that wrote a change, over the change's
// encoding up to the signature.
using Signature = std::array<uint8_t, 64>;

struct Change {
  ActorId actor;
  std::vector<ActorId> other_actors;  // actors 1.. referenced by the ops
  uint64_t seq = 0;                   // 1 for an actor's first change
  uint64_t start_op = 0;              // counter of the first op
  int64_t time = 0;                   // milliseconds since the epoch, informational
  std::string message;
  std::vector<ChangeHash> deps;       // the heads the change was made on, sorted
  std::vector<Op> ops;
  std::optional<Signature> signature;  // written last; part of the change's hash

  uint64_t width() const;  // counters used by all ops
  const ActorId& actor_at(uint32_t index) const { return index == 0 ? actor : other_actors[index - 1]; }
};

// The counter no op id reaches: changes that would are refused.
inline constexpr uint64_t max_op_counter = uint64_t{1} << 53;

std::vector<uint8_t> encode_change(const Change& change);
// The encoding in its three parts, in this order; a change's history keeps the body and
// writes the rest when it needs the whole.
void encode_change_head(std::vector<uint8_t>& out, const ActorId& actor, uint64_t seq, uint64_t start_op,
                        int64_t time, bool signed_change = false);
void encode_change_deps(std::vector<uint8_t>& out, std::span<const ChangeHash> sorted_deps);
void encode_change_body(std::vector<uint8_t>& out, const Change& change);
// Strict: a truncated, malformed or newer encoding is an error, never a partial change.
base::Result<Change> decode_change(std::span<const uint8_t> bytes);
ChangeHash hash_of(std::span<const uint8_t> encoded);
// What a signed change's signature covers: its encoding without the signature.
std::span<const uint8_t> signed_part(std::span<const uint8_t> encoded);

}  // namespace crdt
