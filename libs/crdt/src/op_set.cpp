/*
 * Holds a document's maps, lists and texts in an ObjectTable, checks each operation against them,
 * applies it, and answers reads. A map is a vector of (key, Register) pairs sorted by key bytes. A
 * list is a Sequence whose payloads index its registers. A text stays flat (UTF-8 bytes, first
 * element id and length) until an edit or a read by position unfolds it into a Sequence of code
 * points. Each operation of a batch goes through check, then note_made so that later operations of
 * the batch can see what it creates, and only then through apply. A direct-mapped cache of Item
 * pointers speeds up repeated lookups.
 */
#include "op_set.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace crdt {
namespace {

// Only the three make actions create an object; check and apply use the empty result to tell every
// other action apart.
std::optional<ObjType> made_type(Action a) {
  switch (a) {
    case Action::MakeMap:
      return ObjType::Map;
    case Action::MakeList:
      return ObjType::List;
    case Action::MakeText:
      return ObjType::Text;
    default:
      return std::nullopt;
  }
}

// Code points of valid UTF-8 (checked when the op was made or decoded), into `out`.
void decode_utf8(std::string_view s, std::vector<uint32_t>& out) {
  // Cleared first, so a buffer reused across calls (scratch_, code_points_) never keeps code
  // points from the last string.
  out.clear();
  for (size_t i = 0; i < s.size();) out.push_back(base::utf8::next(s, i));
}

}  // namespace

// Rebuilds the scalar from the 64 stored bits: Int, Timestamp and Counter are read back as signed,
// F64 has its bit pattern copied, Str is copied out of the string store, and object kinds and Null
// give monostate.
Scalar Entry::scalar() const {
  switch (kind) {
    case ValueKind::Bool:
      return bits != 0;
    case ValueKind::Int:
      return static_cast<int64_t>(bits);
    case ValueKind::Uint:
      return bits;
    case ValueKind::F64: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case ValueKind::Str:
      return std::string(str());
    case ValueKind::Timestamp:
      return Timestamp{static_cast<int64_t>(bits)};
    case ValueKind::Counter:
      return Counter{static_cast<int64_t>(bits)};
    default:
      return std::monostate{};
  }
}

Value Entry::value() const {
  Value v;
  read_into(v);
  return v;
}

// Object kinds set only obj from id(); Bool and Str are built in place; the remaining kinds go
// through scalar().
void Entry::read_into(Value& v) const {
  // Straight into place: reading a channel makes a value for every field of every message.
  v.kind = kind;
  switch (kind) {
    case ValueKind::Map:
    case ValueKind::List:
    case ValueKind::Text:
      v.obj = id();
      break;
    case ValueKind::Str:
      v.scalar.emplace<std::string>(str());
      break;
    case ValueKind::Bool:
      v.scalar.emplace<bool>(bits != 0);
      break;
    case ValueKind::Null:
      break;
    default:
      v.scalar = scalar();
  }
}

// The first entry lives inline in one_. The second turns one_ into the `several` marker, whose
// bits hold a heap vector that starts with the old entry: pushing A then B gives one_ = A, then
// the vector {A}, then {A, B}.
void Register::push_back(Entry e) {
  if (one_.kind == none) {
    one_ = e;
    return;
  }
  if (!many()) {
    auto* entries = new std::vector<Entry>{one_};
    one_.kind = several;
    one_.bits = reinterpret_cast<uint64_t>(entries);
  }
  list()->push_back(e);
}

namespace {
// Orders map entries by the raw bytes of their keys, the order that find_key and apply's
// lower_bound both rely on.
bool key_before(const std::pair<StringStore::Ref, Register>& e, std::string_view k) {
  return StringStore::view(e.first) < k;
}
}  // namespace

// lower_bound lands on the first key not below `key`, and the equality test turns a near miss into
// end(): with keys {"a", "c"}, a search for "b" lands on "c" and returns end().
OpSet::MapEntries::iterator OpSet::find_key(MapEntries& m, std::string_view key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, key_before);
  return it != m.end() && StringStore::view(it->first) == key ? it : m.end();
}

OpSet::MapEntries::const_iterator OpSet::find_key(const MapEntries& m, std::string_view key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, key_before);
  return it != m.end() && StringStore::view(it->first) == key ? it : m.end();
}

// Packs a scalar into the entry's 64 bits. Integer kinds are cast, a double has its bits copied, a
// string becomes the pointer returned by strings.add, and Timestamp and Counter store their signed
// number. Null leaves bits at 0.
Entry stored(StringStore& strings, OpId id, const Scalar& value) {
  Entry e{id.counter, id.actor, kind_of(value), 0};
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          e.bits = static_cast<uint64_t>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          std::memcpy(&e.bits, &x, sizeof x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          e.bits = reinterpret_cast<uint64_t>(strings.add(x));
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          e.bits = static_cast<uint64_t>(x.millis);
        } else if constexpr (std::is_same_v<T, Counter>) {
          e.bits = static_cast<uint64_t>(x.value);
        }
      },
      value);
  return e;
}

// The root map is created with no parent before anything else, so every operation has at least one
// known object to name.
OpSet::OpSet() { create(root, ObjType::Map, std::nullopt); }

// try_emplace hands out the next number only the first time an actor is seen, so numbers stay
// dense and actors_[n] leads back to the actor.
uint32_t OpSet::actor_index(const ActorId& actor) {
  const auto [it, added] = actor_numbers_.try_emplace(actor, static_cast<uint32_t>(actors_.size()));
  if (added) actors_.push_back(actor);
  return it->second;
}

// The parent is kept as an Item pointer, which stays valid because ObjectTable never moves its
// items.
OpSet::Item* OpSet::create(ObjId id, ObjType type, std::optional<ObjId> parent) {
  Object obj;
  obj.type = type;
  if (parent) obj.parent = objects_.find_item(*parent);
  Item* item = objects_.add(id, std::move(obj));
  // The cache grows with the table, up to max_recent, and only once the object count passes its
  // size.
  if (objects_.size() > recent_.size() && recent_.size() < max_recent) fit_recent();
  return item;
}

// Works through const_cast because reads may unfold too. It makes the SeqState on first use and
// turns a flat text into one run at the head, with ids counting up from flat_first, one element
// per code point. Once flat is null, every later call reads the sequence instead.
OpSet::SeqState& OpSet::unfold(const Object& o, Pool* pool) const {
  auto& obj = const_cast<Object&>(o);
  if (!obj.list) obj.list = std::make_unique<SeqState>(pool);
  if (obj.flat) {
    std::vector<uint32_t> code_points;
    decode_utf8(obj.flat_text(), code_points);
    obj.list->seq.insert(Anchor{}, obj.flat_first(), code_points.size(), code_points.data(), less_);
    obj.flat = nullptr;
  }
  return *obj.list;
}

// A flat text's length is the code-point count stored by make_flat, not its byte count; an object
// without a list is empty.
size_t OpSet::seq_length(const Object& o) {
  if (o.flat) return o.flat_length;
  return o.list ? o.list->seq.length() : 0;
}

// A flat text's elements are one run of a single actor: counter 10 with length 3 holds 10, 11 and
// 12, and 13 fails because 13 - 10 is not below 3. The >= test comes first, so the subtraction
// cannot wrap.
bool OpSet::holds_elem(const Object& o, OpId id) {
  if (o.flat) return id.actor == o.flat_actor && id.counter >= o.flat_counter && id.counter - o.flat_counter < o.flat_length;
  return o.list && o.list->seq.contains(id);
}

// Bumps the edit count and stamps it on the object and on every ancestor, so a `touched` value
// above some earlier value shows that something beneath has changed. Each list ancestor also
// writes (edit, child) into its ring of Recent::remembered slots.
void OpSet::touch(Item* item) {
  ++edits_;
  for (;;) {
    item->second.touched = edits_;
    Item* holder = item->second.parent;
    if (!holder) break;
    const ObjId child = item->first;
    item = holder;
    Object* o = &holder->second;
    // A list remembers which of its elements changed lately.
    if (o->list) {
      auto& recent = o->list->recent;
      if (!recent) recent = std::make_unique<SeqState::Recent>();
      auto& slot = recent->entries[recent->next];
      // Raised to the edit that the overwritten slot held, so touched_elements knows the earliest
      // point from which its record is complete.
      recent->forgotten = std::max(recent->forgotten, slot.first);
      slot = {edits_, child};
      recent->next = (recent->next + 1) % SeqState::Recent::remembered;
    }
  }
}

uint64_t OpSet::touched(ObjId obj) const {
  const Object* o = find(obj);
  return o ? o->touched : 0;
}

// Returns null for an unknown object or a map, and an empty vector when no element was ever
// recorded. It also returns null when `since` lies below `forgotten`: if a dropped slot held edit
// 7, a call with since 5 could miss it, while since 7 is answered. Otherwise each child edited
// after `since` is listed once.
std::optional<std::vector<ObjId>> OpSet::touched_elements(ObjId list, uint64_t since) const {
  const Object* o = find(list);
  if (!o || o->type == ObjType::Map) return std::nullopt;
  std::vector<ObjId> out;
  if (!o->list || !o->list->recent) return out;  // no element has changed since the list was made or loaded
  const auto& recent = o->list->recent;
  if (since < recent->forgotten) return std::nullopt;
  for (const auto& [edit, child] : recent->entries) {
    if (edit > since && std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
  }
  return out;
}

namespace {

// Characters of one actor's elements from the inserts that brought them. ASCII is read where
// it lies; any other insert is decoded once however many runs it is split into.
class CharsReader {
 public:
  explicit CharsReader(ByOp<TypedChars>::List& inserts) : inserts_(inserts) {}

  // Appends the code points of elements [first, first + len); false when one is missing.
  // `found`, when given, is the insert that holds the first, found already.
  bool append(uint64_t first, uint64_t len, Sequence::Payloads& out, const TypedChars* found) {
    // Each pass takes the insert holding counter c, copies from c's offset in it up to min(width,
    // end) and moves on past that piece. With an insert at first 5 and width 4, and a request for
    // first 6 and length 5, it copies offsets 1 to 3 (elements 6 to 8), then looks up 9.
    for (uint64_t c = first, end = first + len; c < end;) {
      const TypedChars* insert = found ? found : inserts_.find(c);
      found = nullptr;
      if (!insert) return false;
      const uint64_t from = c - insert->first;
      const uint64_t to = std::min<uint64_t>(insert->width, end - insert->first);
      if (insert->ascii()) {
        for (uint64_t k = from; k < to; ++k) out.push_back(static_cast<uint8_t>(insert->bytes[k]));
      } else {
        // The last non-ASCII insert stays decoded, so a run split into many pieces decodes its
        // insert once. A count that differs from the width means the insert's text and its
        // elements disagree.
        if (insert != decoded_) {
          decode_utf8(insert->view(), code_points_);
          if (code_points_.size() != insert->width) return false;
          decoded_ = insert;
        }
        out.insert(out.end(), code_points_.begin() + static_cast<std::ptrdiff_t>(from),
                   code_points_.begin() + static_cast<std::ptrdiff_t>(to));
      }
      c = insert->first + to;
    }
    return true;
  }

 private:
  ByOp<TypedChars>::List& inserts_;
  const TypedChars* decoded_ = nullptr;
  std::vector<uint32_t> code_points_;
};

}  // namespace

// When the bytes lie inside kept history, the text points there for now and is queued for
// gather_kept_texts, with each run of the same owner recorded once. Otherwise the bytes are copied
// into strings_. The byte length, code-point length and first id set here are what unfold and
// holds_elem read.
void OpSet::make_flat(Object& o, std::string_view text, OpId first, size_t length, const KeptBytes* kept) {
  if (kept && kept->holds(text)) {
    // Where the history has it for now: `gather_kept_texts` copies it into place.
    if (kept_.empty() || kept_.back() != kept->owner) kept_.push_back(kept->owner);
    o.flat = text.data();
    gathering_.push_back(&o);
    gathering_bytes_ += text.size();
  } else {
    o.flat = StringStore::view(strings_.add(text)).data();
  }
  o.flat_bytes = static_cast<uint32_t>(text.size());  // a string is under 64 MiB
  o.flat_length = static_cast<uint32_t>(length);
  o.flat_counter = first.counter;
  o.flat_actor = first.actor;
}

// Copies every queued text back to back into one pool allocation and points each at its copy.
// Until it runs, those texts point into history bytes.
void OpSet::gather_kept_texts() {
  if (!gathering_.empty()) {
    char* to = static_cast<char*>(pool_.allocate(gathering_bytes_));
    const size_t n = gathering_.size();
    for (size_t i = 0; i < n; ++i) {
      // The characters lie all over the history: fetched a few texts ahead, they come in
      // side by side instead of one wait after another.
      if (i + 16 < n) {
        const Object& ahead = *gathering_[i + 16];
        __builtin_prefetch(ahead.flat);
        __builtin_prefetch(ahead.flat + ahead.flat_bytes - 1);
      }
      Object& o = *gathering_[i];
      std::memcpy(to, o.flat, o.flat_bytes);
      o.flat = to;
      to += o.flat_bytes;
    }
  }
  gathering_ = decltype(gathering_)(PoolAllocator<Object*>(&pool_));  // its room back, not only emptied
  gathering_bytes_ = 0;
  kept_.clear();
}

// Fills a loaded text from its runs. A single visible run taken whole from one insert, or as an
// ASCII slice of one, becomes flat over that insert's bytes. Otherwise code points are gathered
// run by run, reusing the reader while the actor stays the same. Returns false when a character is
// missing.
bool OpSet::read_text(Object& o, std::span<const Sequence::RunView> runs, std::span<const TypedChars* const> found,
                      uint64_t elements, SetValues& values) {
  if (runs.empty()) return true;
  const bool flat = runs.size() == 1 && runs[0].visible;
  if (flat) {
    // Typed in one go and not edited since: the insert's own characters, where the history's
    // unpacked characters are, or else copied.
    const uint64_t first = runs[0].first.counter, len = runs[0].len;
    const auto* insert = found.empty() ? values.chars.of(actors_[runs[0].first.actor]).find(first) : found[0];
    const bool whole = insert && insert->first == first && insert->width == len;
    // Only ASCII lets an element offset serve as a byte offset: with an insert at first 20 and
    // width 10 holding "abcdefghij", a run at 23 of length 4 takes substr(3, 4), "defg".
    if (whole || (insert && insert->ascii() && first + len <= insert->first + insert->width)) {
      make_flat(o, whole ? insert->view() : insert->view().substr(first - insert->first, len), runs[0].first, len,
                &values.typed);
      return true;
    }
  }
  Sequence::Payloads payloads{PoolAllocator<uint32_t>(&pool_)};
  payloads.reserve(elements);
  std::optional<CharsReader> reader;  // for the actor of the run before, most often this one's
  uint32_t reader_actor = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const Sequence::RunView& run = runs[k];
    if (!reader || reader_actor != run.first.actor) {
      reader.emplace(values.chars.of(actors_[run.first.actor]));
      reader_actor = run.first.actor;
    }
    if (!reader->append(run.first.counter, run.len, payloads, found.empty() ? nullptr : found[k])) return false;
  }
  if (flat) {
    // One run made by several inserts: flat all the same.
    std::string text;
    for (uint32_t cp : payloads) base::utf8::append(text, cp);
    make_flat(o, text, runs[0].first, runs[0].len);
    return true;
  }
  return unfold(o, &pool_).seq.assign(runs, std::move(payloads), less_);
}

namespace {
// A multiplicative hash of the counter with the actor mixed in, masked to the cache size, which
// fit_recent keeps a power of two.
size_t recent_slot(ObjId id, size_t size) { return (id.counter * 0x9E3779B97F4A7C15ull >> 40 ^ id.actor) & (size - 1); }
}  // namespace

// With 100 objects the cache holds 128 slots if that lies within the bounds; resizing clears every
// cached pointer.
void OpSet::fit_recent() {
  const size_t size = std::clamp(std::bit_ceil(objects_.size()), min_recent, max_recent);
  if (size != recent_.size()) recent_.assign(size, nullptr);
}

// A hit needs the cached item's id to match, since many ids share a slot; a miss searches the
// table and replaces the slot.
const OpSet::Object* OpSet::find(ObjId obj) const {
  const Item*& seen = recent_[recent_slot(obj, recent_.size())];
  if (seen && seen->first == obj) return &seen->second;
  // Found once, found again soon: an edit looks up its object several times over.
  const Item* item = objects_.find_item(obj);
  if (!item) return nullptr;
  seen = item;
  return &item->second;
}
OpSet::Object* OpSet::find(ObjId obj) { return const_cast<Object*>(std::as_const(*this).find(obj)); }

// Kinds ordered before Map hold no object. For the others, bits is the child's Item pointer stored
// by apply, so caching it lets the next find of that object skip the table.
void OpSet::handed_out(const Entry& e) const {
  if (e.kind < ValueKind::Map) return;
  const auto* item = reinterpret_cast<const Item*>(e.bits);
  recent_[recent_slot(e.id(), recent_.size())] = item;
  __builtin_prefetch(item);  // read next, most likely
}

// Among concurrent entries, the one whose id is greatest under less_ wins; an empty register gives
// null.
const Entry* OpSet::winner(const Register& r) const {
  const Entry* best = nullptr;
  for (const Entry& e : r)
    if (!best || less_(best->id(), e.id())) best = &e;
  return best;
}

// Validates without changing anything, against the objects present plus those made earlier in the
// batch (`made`).
base::Result<void> OpSet::check(const Op& op, OpId id, const Made& made, ActorMap actors) const {
  const ObjId obj = actors(op.obj);
  const OpId elem = actors(op.elem);
  if (id.counter == 0) return base::err("operation counter is zero");
  // An id is taken when it names an object, or a created object or inserted element of this batch.
  if (objects_.contains(id) || made.objects.count(id) || made.has_elem(id)) {
    return base::err("operation id is already taken");
  }
  for (const OpId& p : op.pred) {
    if (!less_(actors(p), id)) return base::err("operation replaces a later operation");
  }
  std::optional<ObjType> type;
  const Object* o = find(obj);
  if (o) {
    type = o->type;
  } else if (auto it = made.objects.find(obj); it != made.objects.end()) {
    type = it->second;
  } else {
    return base::err("operation on an unknown object");
  }

  if (made_type(op.action) && depth_of(obj, made) >= max_depth) return base::err("objects nested too deep");
  // A non-insert aimed at the head addresses by key, and map operations must be exactly this kind.
  const bool by_key = !op.insert && elem.is_head();
  if (*type == ObjType::Map) {
    if (!by_key || op.key.empty()) return base::err("map operation without a key");
    if (op.action == Action::Chars) return base::err("characters inserted into a map");
    return {};
  }
  if (by_key) return base::err("list or text operation with a key");
  // Inserts at the head need no element; any other target must exist and be earlier than the new
  // id.
  if (op.insert || !elem.is_head()) {
    const OpId target = elem;
    if (!target.is_head()) {
      const bool known = made.has_elem(target) || (o && holds_elem(*o, target));
      if (!known) return base::err("operation on an unknown element");
      if (!less_(target, id)) return base::err("element inserted beside a later element");
    }
  }
  if (*type == ObjType::Text) {
    if (op.insert && op.action != Action::Chars) return base::err("only characters go into a text");
    if (!op.insert && op.action != Action::Delete) return base::err("text elements are only deleted");
  } else {
    if (op.action == Action::Chars) return base::err("characters inserted into a list");
    if (op.insert && op.action == Action::Delete) return base::err("insert of a deletion");
  }
  return {};
}

// Objects made in the batch have a recorded depth. Others walk parent pointers, stopping once past
// max_depth so a long chain costs little; an unknown object counts as depth 0.
uint32_t OpSet::depth_of(ObjId obj, const Made& made) const {
  if (auto it = made.depths.find(obj); it != made.depths.end()) return it->second;
  const Item* item = objects_.find_item(obj);
  uint32_t depth = 0;
  while (item && item->second.parent && depth <= max_depth) {
    item = item->second.parent;
    ++depth;
  }
  return depth;
}

// Runs after check accepts the operation, so that later operations of the batch may name what it
// made: a created object's type and depth (its parent's plus one), and the range of inserted
// elements.
void OpSet::note_made(const Op& op, OpId id, Made& made, ActorMap actors) const {
  if (auto t = made_type(op.action)) {
    made.objects[id] = *t;
    made.depths[id] = depth_of(actors(op.obj), made) + 1;
  }
  if (op.insert) made.elems.push_back({id.counter, op.width(), id.actor});
}

// Expects an operation that check accepted: the object is looked up and touched without a null
// test. max_op_ covers every counter of a wide operation: counter 10 with width 3 gives 12.
void OpSet::apply(const Op& op, OpId id, ActorMap actors) {
  const OpId elem = actors(op.elem);
  auto replaced = [&](OpId e) {
    for (const OpId& p : op.pred)
      if (actors(p) == e) return true;
    return false;
  };
  max_op_ = std::max(max_op_, id.counter + op.width() - 1);
  Item* item = objects_.find_item(actors(op.obj));
  touch(item);
  Object& o = item->second;
  const auto made = made_type(op.action);
  auto new_entry = [&]() -> Entry {
    if (made) {
      const Item* child = create(id, *made, actors(op.obj));
      return Entry{id.counter, id.actor, Value::object(*made, id).kind, reinterpret_cast<uint64_t>(child)};
    }
    return stored(strings_, id, op.value);
  };
  // Increment adds to the counters it replaces and keeps them. Any other action removes the
  // replaced entries and, unless it is a Delete, adds its own.
  auto update = [&](Register& r) {
    if (op.action == Action::Increment) {
      const auto by = static_cast<uint64_t>(std::get<int64_t>(op.value));
      for (Entry& e : r) {
        if (replaced(e.id()) && e.kind == ValueKind::Counter) e.bits += by;  // wraps, as the sum of int64s would
      }
      return;
    }
    r.erase_if([&](const Entry& e) { return replaced(e.id()); });
    if (op.action != Action::Delete) r.push_back(new_entry());
  };

  // A key missing from the map makes Delete and Increment no-ops; a new key is interned and
  // inserted in sorted place, and a register left empty is removed so keys() lists only live keys.
  if (o.type == ObjType::Map) {
    auto it = std::lower_bound(o.map.begin(), o.map.end(), op.key, key_before);
    if (it == o.map.end() || StringStore::view(it->first) != op.key) {
      if (op.action == Action::Delete || op.action == Action::Increment) return;
      it = o.map.emplace(pool_, it, strings_.intern(op.key), Register{});
    }
    update(it->second);
    if (it->second.empty()) o.map.erase(it);
    return;
  }
  // The first insert at the head of an untouched text is kept flat.
  if (o.type == ObjType::Text && op.insert && elem.is_head() && !o.list && !o.flat) {
    // The first characters of a text: kept flat until it is edited.
    const auto& chars = std::get<std::string>(op.value);
    make_flat(o, chars, id, base::utf8::code_points(chars));
    return;
  }
  SeqState& l = unfold(o);

  // A text insert adds one element per code point with ids counting up from id; a list insert
  // appends a register and stores its index as the element's payload.
  if (op.insert) {
    if (o.type == ObjType::Text) {
      decode_utf8(std::get<std::string>(op.value), scratch_);
      l.seq.insert(Anchor{elem, op.before}, id, scratch_.size(), scratch_.data(), less_);
    } else {
      const auto slot = static_cast<uint32_t>(l.registers.size());
      l.registers.emplace_back(new_entry());
      l.seq.insert(Anchor{elem, op.before}, id, 1, &slot, less_);
    }
    return;
  }

  // Edits to an unknown element are dropped. A text element can only be hidden; a list element
  // stays visible while its register holds any entry.
  const auto e = l.seq.find(elem);
  if (!e) return;
  if (o.type == ObjType::Text) {
    l.seq.set_visible(elem, false);
    return;
  }
  Register& r = l.registers[e->payload];
  update(r);
  l.seq.set_visible(elem, !r.empty());
}

std::optional<ObjType> OpSet::type_of(ObjId obj) const {
  const Object* o = find(obj);
  if (!o) return std::nullopt;
  return o->type;
}

std::optional<Value> OpSet::get(ObjId obj, std::string_view key) const {
  const Object* o = find(obj);
  if (!o || o->type != ObjType::Map) return std::nullopt;
  const auto it = find_key(o->map, key);
  if (it == o->map.end()) return std::nullopt;
  const Entry* e = winner(it->second);
  handed_out(*e);
  return e->value();
}

// The index counts visible elements. Reading by position unfolds a flat text, and a text element's
// payload is its code point, returned as a one-character string.
std::optional<Value> OpSet::get(ObjId obj, size_t index) const {
  const Object* o = find(obj);
  if (!o || o->type == ObjType::Map || index >= seq_length(*o)) return std::nullopt;
  const Elem e = unfold(*o).seq.elem_at(index);
  if (o->type == ObjType::Text) {
    std::string ch;
    base::utf8::append(ch, e.payload);
    return Value::of(std::move(ch));
  }
  const Entry* w = winner(o->list->registers[e.payload]);
  handed_out(*w);
  return w->value();
}

// Every concurrent value, ordered by less_, so the winner comes last.
std::vector<Value> OpSet::get_all(ObjId obj, std::string_view key) const {
  const Object* o = find(obj);
  if (!o || o->type != ObjType::Map) return {};
  const auto it = find_key(o->map, key);
  if (it == o->map.end()) return {};
  std::vector<const Entry*> sorted;
  for (const Entry& e : it->second) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) { return less_(a->id(), b->id()); });
  std::vector<Value> out;
  for (const Entry* e : sorted) out.push_back(e->value());
  return out;
}

std::vector<std::string> OpSet::keys(ObjId obj) const {
  const Object* o = find(obj);
  std::vector<std::string> out;
  if (!o || o->type != ObjType::Map) return out;
  out.reserve(o->map.size());
  for (const auto& [k, r] : o->map) out.emplace_back(StringStore::view(k));
  return out;
}

size_t OpSet::length(ObjId obj) const {
  const Object* o = find(obj);
  if (!o) return 0;
  return o->type == ObjType::Map ? o->map.size() : seq_length(*o);
}

std::optional<size_t> OpSet::text_length(ObjId obj) const {
  const Object* o = find(obj);
  if (!o || o->type != ObjType::Text) return std::nullopt;
  return seq_length(*o);
}

// A flat text is copied as it stands; otherwise the visible code points are encoded back to UTF-8.
std::string OpSet::text(ObjId obj) const {
  const Object* o = find(obj);
  std::string out;
  if (!o || o->type != ObjType::Text) return out;
  if (o->flat) return std::string(o->flat_text());
  if (!o->list) return out;
  out.reserve(o->list->seq.length());
  o->list->seq.for_each_visible([&](const Elem& e) { base::utf8::append(out, e.payload); });
  return out;
}

std::vector<std::pair<std::string, Value>> OpSet::entries(ObjId map) const {
  std::vector<std::pair<std::string, Value>> out;
  const Object* o = find(map);
  if (!o || o->type != ObjType::Map) return out;
  out.reserve(o->map.size());
  for (const auto& [key, reg] : o->map) {
    const Entry* e = winner(reg);
    handed_out(*e);
    e->read_into(out.emplace_back(StringStore::view(key), Value{}).second);
  }
  return out;
}

std::vector<Value> OpSet::values(ObjId list) const {
  std::vector<Value> out;
  const Object* o = find(list);
  if (!o || o->type != ObjType::List || !o->list) return out;
  out.reserve(o->list->seq.length());
  o->list->seq.for_each_visible([&](const Elem& e) {
    const Entry* w = winner(o->list->registers[e.payload]);
    handed_out(*w);
    w->read_into(out.emplace_back());
  });
  return out;
}

// Ids in register order, unsorted, unlike get_all.
std::vector<OpId> OpSet::current_ids(ObjId obj, std::string_view key) const {
  std::vector<OpId> ids;
  const Object* o = find(obj);
  if (!o || o->type != ObjType::Map) return ids;
  if (auto it = find_key(o->map, key); it != o->map.end())
    for (const Entry& e : it->second) ids.push_back(e.id());
  return ids;
}

std::vector<OpId> OpSet::current_ids_at(ObjId obj, OpId elem) const {
  std::vector<OpId> ids;
  const Object* o = find(obj);
  if (!o || o->type != ObjType::List || !o->list) return ids;
  if (const auto e = o->list->seq.find(elem))
    for (const Entry& entry : o->list->registers[e->payload]) ids.push_back(entry.id());
  return ids;
}

// Unfolds a flat text for good, so that the caller always gets a Sequence.
const Sequence* OpSet::sequence(ObjId obj) const {
  const Object* o = find(obj);
  return o && o->type != ObjType::Map ? &unfold(*o).seq : nullptr;
}

}  // namespace crdt
