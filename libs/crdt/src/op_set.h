#pragma once
// The current state of a document: every object and the values it holds, derived from
// the operations applied so far.

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "set_values.h"
#include "string_store.h"
#include "crdt/change.h"
#include "crdt/types.h"
#include "leb128.h"
#include "object_table.h"
#include "pool.h"
#include "sequence.h"

namespace crdt {

// A value as stored, in 24 bytes: the id of the op that wrote it, its kind, and the
// scalar's bits (a number, a boolean, or where a string sits in the op set's store). An
// object's id is the id of the op that made it, so it is not kept twice; its bits say
// where the object sits in the op set's table.
struct Entry {
  uint64_t counter = 0;
  uint32_t actor = 0;
  ValueKind kind = ValueKind::Null;
  uint64_t bits = 0;

  OpId id() const { return {counter, actor}; }
  std::string_view str() const { return StringStore::view(reinterpret_cast<StringStore::Ref>(bits)); }
  Scalar scalar() const;
  Value value() const;
  void read_into(Value& v) const;  // `v` as `value()` would be, from a default one
};

// A value written by op `id`, its string (if any) kept in `strings`.
Entry stored(StringStore& strings, OpId id, const Scalar& value);

// The values under one key or element: one normally, several after concurrent writes.
// The usual single value lives inline; only conflicts allocate, and then the inline entry
// says where they are: a register takes what one entry takes.
class Register {
 public:
  Register() { one_.kind = none; }
  explicit Register(Entry e) : one_(e) {}
  Register(Register&& other) noexcept : one_(other.one_) { other.one_.kind = none; }
  Register& operator=(Register&& other) noexcept {
    if (this != &other) {
      release();
      one_ = other.one_;
      other.one_.kind = none;
    }
    return *this;
  }
  ~Register() { release(); }

  bool empty() const { return size() == 0; }
  size_t size() const { return many() ? list()->size() : (one_.kind != none ? 1 : 0); }
  Entry* begin() { return many() ? list()->data() : &one_; }
  Entry* end() { return begin() + size(); }
  const Entry* begin() const { return many() ? list()->data() : &one_; }
  const Entry* end() const { return begin() + size(); }

  void push_back(Entry e);
  template <class Pred>
  void erase_if(Pred pred) {
    if (!many()) {
      if (one_.kind != none && pred(one_)) one_.kind = none;
      return;
    }
    std::vector<Entry>* entries = list();
    std::erase_if(*entries, pred);
    if (entries->size() <= 1) {
      one_.kind = none;
      if (entries->size() == 1) one_ = entries->front();
      delete entries;
    }
  }

 private:
  static constexpr ValueKind none = static_cast<ValueKind>(0xff);
  static constexpr ValueKind several = static_cast<ValueKind>(0xfe);  // `bits` points at them
  bool many() const { return one_.kind == several; }
  std::vector<Entry>* list() const { return reinterpret_cast<std::vector<Entry>*>(one_.bits); }
  void release() {
    if (many()) delete list();
    one_.kind = none;
  }
  Entry one_;
};

// Objects and elements a change makes before its later ops refer to them. A change's ops
// have increasing counters, so the element ranges arrive sorted and are searched by halving.
struct Made {
  std::unordered_map<ObjId, ObjType> objects;
  std::unordered_map<ObjId, uint32_t> depths;  // of the objects made, below the root
  struct Range {
    uint64_t first;
    uint64_t count;
    uint32_t actor;
  };
  std::vector<Range> elems;

  bool has_elem(OpId id) const {
    auto it = std::upper_bound(elems.begin(), elems.end(), id.counter,
                               [](uint64_t c, const Range& r) { return c < r.first; });
    if (it == elems.begin()) return false;
    --it;
    return it->actor == id.actor && id.counter < it->first + it->count;
  }
};

// Turns a change's actor numbers into the document's; the identity for local ops.
struct ActorMap {
  std::span<const uint32_t> table;  // empty: ids are the document's already
  OpId operator()(OpId id) const {
    return table.empty() || id.counter == 0 ? id : OpId{id.counter, table[id.actor]};
  }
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
  base::Result<void> check(const Op& op, OpId id, const Made& made, ActorMap actors = {}) const;
  // How deep objects may nest below the root. Every edit marks each object holding the one
  // edited, so a chain of thousands would make each edit, and the making of each level, walk
  // all of it.
  static constexpr uint32_t max_depth = 256;
  void note_made(const Op& op, OpId id, Made& made, ActorMap actors = {}) const;
  void apply(const Op& op, OpId id, ActorMap actors = {});

  std::optional<ObjType> type_of(ObjId obj) const;
  // Grows with every edit of the object or of anything inside it; 0 when it has not
  // changed since this op set was loaded, or does not exist.
  uint64_t touched(ObjId obj) const;
  std::optional<std::vector<ObjId>> touched_elements(ObjId list, uint64_t since) const;
  std::optional<Value> get(ObjId obj, std::string_view key) const;
  std::optional<Value> get(ObjId obj, size_t index) const;
  std::vector<Value> get_all(ObjId obj, std::string_view key) const;
  std::vector<std::string> keys(ObjId obj) const;
  size_t length(ObjId obj) const;
  // The length of a text, or none when `obj` is not one.
  std::optional<size_t> text_length(ObjId obj) const;
  std::string text(ObjId obj) const;
  std::vector<std::pair<std::string, Value>> entries(ObjId map) const;
  std::vector<Value> values(ObjId list) const;

  // For writers: what a new value under a key or element would replace.
  std::vector<OpId> current_ids(ObjId obj, std::string_view key) const;
  std::vector<OpId> current_ids_at(ObjId obj, OpId elem) const;
  const Sequence* sequence(ObjId obj) const;

  // The whole state, for snapshots. Reading is strict and leaves nothing half-built: on
  // error the op set must be thrown away.
  // `values` holds what the history's ops put in, as the history wrote them: register values
  // that equal what their op set are named, not written, and so are texts' characters.
  void write(std::vector<uint8_t>& out, SetValues& values) const;
  // `format` is the storage version the state was written with.
  base::Result<void> read(wire::Reader& r, uint8_t format, SetValues& values);
  // Where string values live; the texts a snapshot names go here too.
  StringStore& strings() { return strings_; }

 private:
  struct SeqState {
    explicit SeqState(Pool* pool) : seq(pool), registers(PoolAllocator<Register>(pool)) {}
    Sequence seq;
    std::vector<Register, PoolAllocator<Register>> registers;  // lists: one per element
    // The last few elements whose content changed, with the edit that changed them; what
    // happened at or before `forgotten` is no longer all here. Made when first needed:
    // most lists (every text) never hold objects.
    struct Recent {
      static constexpr size_t remembered = 16;
      std::array<std::pair<uint64_t, ObjId>, remembered> entries{};
      size_t next = 0;
      uint64_t forgotten = 0;
    };
    std::unique_ptr<Recent> recent;
  };
  using MapEntry = std::pair<StringStore::Ref, Register>;
  using MapEntries = PoolVector<MapEntry>;  // in `pool_`
  // Packed: a chat of a hundred thousand messages has three hundred thousand objects.
  struct Object {
    ObjType type;
    uint32_t flat_length = 0;  // code points
    MapEntries map;  // maps, sorted by key
    // Lists and texts; made with the first element. A text typed in one go and not edited
    // since (most texts: a message, a name) is kept `flat` instead, as its characters and
    // the first one's id, until something needs the sequence itself.
    std::unique_ptr<SeqState> list;
    const char* flat = nullptr;  // `flat_bytes` of them, in `strings_` or the pool
    uint64_t flat_counter = 0;   // the first character's id, apart: an OpId would take 16 bytes
    uint32_t flat_actor = 0;
    uint32_t flat_bytes = 0;
    std::pair<ObjId, Object>* parent = nullptr;  // the object holding it, in the table; none for the root
    uint64_t touched = 0;  // the last edit to it or to anything inside it

    OpId flat_first() const { return {flat_counter, flat_actor}; }
    std::string_view flat_text() const { return {flat, flat_bytes}; }
  };
  static MapEntries::iterator find_key(MapEntries& m, std::string_view key);
  static MapEntries::const_iterator find_key(const MapEntries& m, std::string_view key);

  // The sequence of a list or text, made (a flat text unfolded into it) when first needed.
  // Reads may call this: a document is used by one thread at a time.
  // One read whole from a snapshot takes its memory from `pool`, in large pages with the
  // rest of a loaded document; one built edit by edit, from the heap (its blocks come and
  // go as they are edited, and a few 4 KiB pages cost less to start than a huge one).
  SeqState& unfold(const Object& o, Pool* pool = nullptr) const;
  static size_t seq_length(const Object& o);
  static bool holds_elem(const Object& o, OpId id);
  // A text of a snapshot from its runs, its characters taken from the inserts that brought
  // them; false when one is missing.
  // `found`, unless empty, holds the insert that typed each run's first element.
  bool read_text(Object& o, std::span<const Sequence::RunView> runs, std::span<const TypedChars* const> found,
                 uint64_t elements, SetValues& values);
  // A text kept flat: its first character `first`, `length` of them, `text`. Characters in
  // `kept` are not copied yet, but by `gather_kept_texts`, all at once.
  void make_flat(Object& o, std::string_view text, OpId first, size_t length, const KeptBytes* kept = nullptr);
  // Copies the flat texts that still point where the history has their characters into one
  // block, in the order they were read: the order of the tree. A channel's messages then have
  // their texts side by side, where in the history they lie a channel's turn apart (every
  // channel's messages come in turn), and reading a channel misses the cache on each one.
  void gather_kept_texts();

  // The objects `o` holds, as `f(entry)` for each value naming one: by key, or along the list.
  template <class F>
  static void for_each_child(const Object& o, F&& f) {
    auto each = [&](const Register& reg) {
      for (const Entry& e : reg) {
        if (e.kind >= ValueKind::Map) f(e);
      }
    };
    if (o.type == ObjType::Map) {
      for (const auto& [key, reg] : o.map) each(reg);
    } else if (o.type == ObjType::List && o.list) {
      o.list->seq.for_each_run([&](const Sequence::RunView& v) {
        for (uint32_t k = 0; k < v.len; ++k) each(o.list->registers[v.payloads[k]]);
      });
    }
  }
  // Every object as a snapshot writes it: the root's tree, then the trees of objects nothing
  // holds any more, by the id of their top; with whether it is the top of its tree.
  std::vector<std::pair<const std::pair<ObjId, Object>*, bool>> tree_order() const;

  const Object* find(ObjId obj) const;
  Object* find(ObjId obj);
  const Entry* winner(const Register& r) const;
  using Item = std::pair<ObjId, Object>;
  // The new object; nothing when the id is taken.
  Item* create(ObjId id, ObjType type, std::optional<ObjId> parent);
  // Objects handed out by the reads lately, by id: a view reads a message's fields right
  // after the list that holds it, and its text right after the message. An object value's
  // entry knows where its object is (see Entry), so handing one out costs no lookup.
  void handed_out(const Entry& e) const;
  // Notes an edit of the object `item` holds, which also changes everything that holds it.
  void touch(Item* item);

  std::vector<ActorId> actors_;
  // Where each actor is in `actors_`. Ordered rather than hashed: peers choose actor ids,
  // and could choose ones that collide.
  std::map<ActorId, uint32_t> actor_numbers_;
  OpLess less_{&actors_};
  Pool pool_;  // first made, last gone: the objects and strings live in it
  ObjectTable<Object> objects_{&pool_};
  uint64_t max_op_ = 0;
  uint64_t edits_ = 0;
  std::vector<uint32_t> scratch_;  // code points of the text insert being applied
  // Objects found or handed out lately, by id (see find and handed_out): a slot for each
  // object, up to a limit. A view reads a list of messages and then the objects of each
  // message, which must not push out the messages still to be read; a small document does
  // not pay for a large one's.
  static constexpr size_t min_recent = 1024, max_recent = 16384;
  mutable std::vector<const Item*, PoolAllocator<const Item*>> recent_{min_recent, nullptr, PoolAllocator<const Item*>(&pool_)};
  void fit_recent();
  // The depth of `obj` below the root, counted up to just past `max_depth`.
  uint32_t depth_of(ObjId obj, const Made& made) const;
  StringStore strings_{&pool_};    // string values and map keys
  // While a snapshot is read: the buffers that flat texts point into, and those texts.
  std::vector<std::shared_ptr<const void>> kept_;
  std::vector<Object*, PoolAllocator<Object*>> gathering_{PoolAllocator<Object*>(&pool_)};
  size_t gathering_bytes_ = 0;
};

}  // namespace crdt
