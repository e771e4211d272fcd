#pragma once
// The current state of a document: every object and the values it holds, derived from
// the operations applied so far.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "crdt/change.h"
#include "crdt/types.h"
#include "sequence.h"

namespace crdt {

struct Entry {
  OpId id;
  Value value;
};
// The values under one key or element: one normally, several after concurrent writes.
using Register = std::vector<Entry>;

// Objects and elements a change makes before its later ops refer to them.
struct Made {
  std::unordered_map<ObjId, ObjType> objects;
  std::unordered_set<OpId> elems;
};

class OpSet {
 public:
  OpSet();

  uint32_t actor_index(const ActorId& actor);
  const ActorId& actor(uint32_t index) const { return actors_[index]; }
  size_t actor_count() const { return actors_.size(); }
  const OpLess& less() const { return less_; }

  uint64_t max_op() const { return max_op_; }

  // Whether the op (with ids in the document's numbering) can apply now, given what the
  // same change made before it. Changes nothing.
  base::Result<void> check(const Op& op, OpId id, const Made& made) const;
  void note_made(const Op& op, OpId id, Made& made) const;
  void apply(const Op& op, OpId id);

  std::optional<ObjType> type_of(ObjId obj) const;
  std::optional<Value> get(ObjId obj, std::string_view key) const;
  std::optional<Value> get(ObjId obj, size_t index) const;
  std::vector<Value> get_all(ObjId obj, std::string_view key) const;
  std::vector<std::string> keys(ObjId obj) const;
  size_t length(ObjId obj) const;
  std::string text(ObjId obj) const;

  // For writers: what a new value under a key or element would replace.
  std::vector<OpId> current_ids(ObjId obj, std::string_view key) const;
  std::vector<OpId> current_ids_at(ObjId obj, OpId elem) const;
  const Sequence* sequence(ObjId obj) const;

 private:
  struct Object {
    ObjType type;
    std::map<std::string, Register, std::less<>> map;  // maps
    Sequence seq;                                       // lists and texts
    std::vector<Register> registers;                    // lists: one per element
  };

  const Object* find(ObjId obj) const;
  Object* find(ObjId obj);
  const Entry* winner(const Register& r) const;
  void create(ObjId id, ObjType type);

  std::vector<ActorId> actors_;
  std::vector<uint32_t> rank_;
  OpLess less_{&rank_};
  std::unordered_map<ObjId, std::unique_ptr<Object>> objects_;
  uint64_t max_op_ = 0;
  std::vector<uint32_t> scratch_;  // code points of the text insert being applied
};

}  // namespace crdt
