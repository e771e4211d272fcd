#include "op_set.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "key_column.h"
#include "leb128.h"
#include "value_codec.h"

namespace crdt {
namespace {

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
  out.clear();
  for (size_t i = 0; i < s.size();) out.push_back(base::utf8::next(s, i));
}

}  // namespace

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
bool key_before(const std::pair<StringStore::Ref, Register>& e, std::string_view k) {
  return StringStore::view(e.first) < k;
}
}  // namespace

OpSet::MapEntries::iterator OpSet::find_key(MapEntries& m, std::string_view key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, key_before);
  return it != m.end() && StringStore::view(it->first) == key ? it : m.end();
}

OpSet::MapEntries::const_iterator OpSet::find_key(const MapEntries& m, std::string_view key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, key_before);
  return it != m.end() && StringStore::view(it->first) == key ? it : m.end();
}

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

OpSet::OpSet() { create(root, ObjType::Map, std::nullopt); }

uint32_t OpSet::actor_index(const ActorId& actor) {
  const auto [it, added] = actor_numbers_.try_emplace(actor, static_cast<uint32_t>(actors_.size()));
  if (added) actors_.push_back(actor);
  return it->second;
}

OpSet::Item* OpSet::create(ObjId id, ObjType type, std::optional<ObjId> parent) {
  Object obj;
  obj.type = type;
  if (parent) obj.parent = objects_.find_item(*parent);
  Item* item = objects_.add(id, std::move(obj));
  if (objects_.size() > recent_.size() && recent_.size() < max_recent) fit_recent();
  return item;
}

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

size_t OpSet::seq_length(const Object& o) {
  if (o.flat) return o.flat_length;
  return o.list ? o.list->seq.length() : 0;
}

bool OpSet::holds_elem(const Object& o, OpId id) {
  if (o.flat) return id.actor == o.flat_actor && id.counter >= o.flat_counter && id.counter - o.flat_counter < o.flat_length;
  return o.list && o.list->seq.contains(id);
}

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
    for (uint64_t c = first, end = first + len; c < end;) {
      const TypedChars* insert = found ? found : inserts_.find(c);
      found = nullptr;
      if (!insert) return false;
      const uint64_t from = c - insert->first;
      const uint64_t to = std::min<uint64_t>(insert->width, end - insert->first);
      if (insert->ascii()) {
        for (uint64_t k = from; k < to; ++k) out.push_back(static_cast<uint8_t>(insert->bytes[k]));
      } else {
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
size_t recent_slot(ObjId id, size_t size) { return (id.counter * 0x9E3779B97F4A7C15ull >> 40 ^ id.actor) & (size - 1); }
}  // namespace

void OpSet::fit_recent() {
  const size_t size = std::clamp(std::bit_ceil(objects_.size()), min_recent, max_recent);
  if (size != recent_.size()) recent_.assign(size, nullptr);
}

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

void OpSet::handed_out(const Entry& e) const {
  if (e.kind < ValueKind::Map) return;
  const auto* item = reinterpret_cast<const Item*>(e.bits);
  recent_[recent_slot(e.id(), recent_.size())] = item;
  __builtin_prefetch(item);  // read next, most likely
}

const Entry* OpSet::winner(const Register& r) const {
  const Entry* best = nullptr;
  for (const Entry& e : r)
    if (!best || less_(best->id(), e.id())) best = &e;
  return best;
}

base::Result<void> OpSet::check(const Op& op, OpId id, const Made& made, ActorMap actors) const {
  const ObjId obj = actors(op.obj);
  const OpId elem = actors(op.elem);
  if (id.counter == 0) return base::err("operation counter is zero");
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
  const bool by_key = !op.insert && elem.is_head();
  if (*type == ObjType::Map) {
    if (!by_key || op.key.empty()) return base::err("map operation without a key");
    if (op.action == Action::Chars) return base::err("characters inserted into a map");
    return {};
  }
  if (by_key) return base::err("list or text operation with a key");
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

void OpSet::note_made(const Op& op, OpId id, Made& made, ActorMap actors) const {
  if (auto t = made_type(op.action)) {
    made.objects[id] = *t;
    made.depths[id] = depth_of(actors(op.obj), made) + 1;
  }
  if (op.insert) made.elems.push_back({id.counter, op.width(), id.actor});
}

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
  if (o.type == ObjType::Text && op.insert && elem.is_head() && !o.list && !o.flat) {
    // The first characters of a text: kept flat until it is edited.
    const auto& chars = std::get<std::string>(op.value);
    make_flat(o, chars, id, base::utf8::code_points(chars));
    return;
  }
  SeqState& l = unfold(o);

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

const Sequence* OpSet::sequence(ObjId obj) const {
  const Object* o = find(obj);
  return o && o->type != ObjType::Map ? &unfold(*o).seq : nullptr;
}

}  // namespace crdt

// ---- snapshots -------------------------------------------------------------------------

namespace crdt {
namespace {

constexpr uint8_t max_kind = static_cast<uint8_t>(ValueKind::Text);

// The state's fields, each in a column of its own since storage version 3, so that alike
// values sit together for the compressor; version 2 kept them in one stream in the order
// they are read, which the same reading code follows when every column is that stream.
// Ids are written as a counter against a base, and an actor; since version 4 the actors go
// in columns of their own (nearly all alike, they all but vanish there).
enum StateColumn : size_t {
  st_object,     // object ids: the counter's difference from the object before (in version 6,
                 // from the last element of its first run if that starts right after it: what
                 // comes after a text typed at once is the op after the typing); since version
                 // 7 only the tops of trees the root does not hold, each against the one before
  st_type,
  st_count,      // keys of a map, runs of a list or text
  st_key,        // each key whole the first time, then by number since version 5 (see KeyWriter)
  st_register,   // how many values a register holds
  st_entry,      // the id of each value: its counter less its object's (since version 4, in a
                 // list, less its element's: mostly the op that put the element there)
  st_kind,
  st_scalar,
  st_run,        // the first element of each run: its counter less its object's (since version
                 // 4, less where the run before ended: the next counter on, mostly)
  st_run_len,    // since version 7, 0 for the only run of a text when it is one typing whole
                 // (what the history's inserts make one, see SetValues): the history has its length;
                 // since version 8, 0 for any run of a text as long as the history says (see
                 // expected_run)
  st_visible,    // 1 for a run of visible elements; since version 8, in a text, 1 where a run's
                 // visibility is not what the history says
  st_text,       // before version 4: the visible characters of each text (the history has them)
  v3_state_columns,
  st_object_actor = v3_state_columns,
  st_entry_actor,
  st_run_actor,
  state_column_count,
};

StateColumn actor_column(StateColumn c) {
  return c == st_object ? st_object_actor : c == st_entry ? st_entry_actor : st_run_actor;
}

struct StateOut {
  std::vector<std::vector<uint8_t>> cols = std::vector<std::vector<uint8_t>>(state_column_count);
  std::vector<uint8_t>& operator[](StateColumn c) { return cols[c]; }
  wire::Numbers numbers;
};

struct StateIn {
  std::vector<wire::Reader*> cols;
  bool relative = true;       // ids against a base (columns) or whole (rows)
  bool actors_apart = true;   // the ids' actors in columns of their own
  bool bare_scalars = true;   // since version 6: see put_bare
  wire::Numbers numbers;
  wire::Reader& operator[](StateColumn c) { return *cols[c]; }
  bool ok() const {
    return std::all_of(cols.begin(), cols.end(), [](const wire::Reader* r) { return r->ok(); });
  }
};

void put_relative(StateOut& out, StateColumn c, uint64_t base, OpId id) {
  wire::put_sleb(out[c], static_cast<int64_t>(id.counter - base));
  wire::put_uleb(out[actor_column(c)], id.actor);
}

OpId read_id_in(StateIn& in, StateColumn c, uint64_t base, uint64_t actors) {
  if (!in.relative) return wire::read_id(in[c], actors);
  OpId id;
  id.counter = base + static_cast<uint64_t>(in[c].sleb());
  wire::Reader& actor_in = in[in.actors_apart ? actor_column(c) : c];
  const uint64_t a = actor_in.uleb();
  if (a >= actors) return actor_in.fail(), id;  // a known actor all the same, until the check
  id.actor = static_cast<uint32_t>(a);
  return id;
}

// A kind with this bit holds the very value its op set, which the history keeps: the state
// names the op instead of writing the value again.
constexpr uint8_t kind_as_set = 0x80;

// A scalar without its kind (the kind column has it), and a number as its difference from
// the number before it. Written so since version 6.
void put_bare(StateOut& out, const Entry& e) {
  if (wire::is_number(e.kind)) {
    out.numbers.put(out[st_scalar], e.bits);
  } else {
    wire::put_scalar_of(out[st_scalar], e.scalar());
  }
}

// What `put_bare` wrote, into `e` (its kind known); false for a damaged value.
bool read_bare(StateIn& in, StringStore& strings, Entry& e) {
  if (wire::is_number(e.kind)) {
    e.bits = in.numbers.read(in[st_scalar]);
    return true;
  }
  const Scalar scalar = wire::read_scalar_of(in[st_scalar], static_cast<uint8_t>(e.kind));
  if (kind_of(scalar) != e.kind) return false;
  e = stored(strings, e.id(), scalar);
  return true;  // a column that ran short is the caller's to find
}

void put_register(StateOut& out, uint64_t base, const Register& r, const std::vector<ActorId>& actors,
                  SetValues* values) {
  wire::put_uleb(out[st_register], r.size());
  for (const Entry& e : r) {
    put_relative(out, st_entry, base, e.id());
    if (e.kind >= ValueKind::Map) {
      out[st_kind].push_back(static_cast<uint8_t>(e.kind));
      continue;
    }
    const bool is_str = e.kind == ValueKind::Str;
    const SetText* set = values && is_str ? values->find(actors[e.actor], e.counter) : nullptr;
    if (set && set->view() == e.str()) {
      out[st_kind].push_back(static_cast<uint8_t>(e.kind) | kind_as_set);
      continue;
    }
    out[st_kind].push_back(static_cast<uint8_t>(e.kind));
    put_bare(out, e);
  }
}

bool read_register(StateIn& in, uint64_t base, const std::vector<ActorId>& actors, SetValues& values,
                   Register& out) {
  const uint64_t n = in[st_register].count(0);
  if (n > in[st_kind].remaining()) return false;
  // A column that ran short reads as zeros, which can do no harm before the caller checks.
  for (uint64_t i = 0; i < n; ++i) {
    const OpId id = read_id_in(in, st_entry, base, actors.size());
    const uint8_t byte = in[st_kind].byte();
    const uint8_t kind = byte & ~kind_as_set;
    if (kind > max_kind || id.is_head()) return false;
    Entry e{id.counter, id.actor, static_cast<ValueKind>(kind), 0};
    if (byte & kind_as_set) {
      if (e.kind != ValueKind::Str) return false;
      const SetText* set = values.find(actors[id.actor], id.counter);
      if (!set) return false;
      e.bits = reinterpret_cast<uint64_t>(values.strings->add(set->view()));
    } else if (in.bare_scalars && e.kind < ValueKind::Map) {
      if (!read_bare(in, *values.strings, e)) return false;
    } else if (e.kind < ValueKind::Map) {
      const Scalar scalar = wire::read_scalar(in[st_scalar]);
      if (kind_of(scalar) != e.kind) return false;
      e = stored(*values.strings, id, scalar);
    }
    out.push_back(e);
  }
  return true;
}

}  // namespace

std::vector<std::pair<const OpSet::Item*, bool>> OpSet::tree_order() const {
  std::vector<std::pair<const Item*, bool>> order;
  order.reserve(objects_.size());
  std::vector<const Item*> stack;
  auto tree = [&](const Item* top) {
    stack.push_back(top);
    for (bool first = true; !stack.empty(); first = false) {
      const Item* item = stack.back();
      stack.pop_back();
      order.emplace_back(item, first);
      const size_t from = stack.size();
      for_each_child(item->second, [&](const Entry& e) { stack.push_back(reinterpret_cast<const Item*>(e.bits)); });
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(from), stack.end());
    }
  };
  tree(objects_.find_item(root));
  if (order.size() == objects_.size()) return order;
  // Objects no value names any more (deleted or overwritten, and what they hold), in id order.
  std::unordered_set<const Item*> placed;
  for (const auto& [item, top] : order) placed.insert(item);
  std::vector<const Item*> rest;
  objects_.for_each([&](size_t, const Item& item) {
    if (!placed.contains(&item)) rest.push_back(&item);
  });
  std::sort(rest.begin(), rest.end(), [&](const Item* a, const Item* b) {
    if (a->first.counter != b->first.counter) return a->first.counter < b->first.counter;
    return actors_[a->first.actor] < actors_[b->first.actor];
  });
  for (const Item* item : rest) {
    if (placed.contains(item)) continue;
    const size_t from = order.size();
    tree(item);
    for (size_t k = from; k < order.size(); ++k) placed.insert(order[k].first);
  }
  return order;
}

namespace {

// What the history says of a run of a text's elements that starts at `first`, for a snapshot
// to write only what differs: it goes on to the end of the characters its insert typed, or to
// the first end of a run the ops tell of (see RunEnds), whichever comes first (`len` 0 when
// no insert typed it), and it is visible unless deleted.
struct ExpectedRun {
  uint64_t len = 0;
  bool visible = true;
  const TypedChars* typed = nullptr;  // the insert that typed the first element
};

ExpectedRun expected_run(SetValues& values, const ActorId& actor, uint64_t first) {
  const TypedChars* typed = values.chars.of(actor).find(first);
  RunEnds& ends = values.ends.of(actor);
  ExpectedRun expected{0, !ends.removed(first), typed};
  if (typed) expected.len = std::min(typed->first + typed->width - 1, ends.next(first)) - first + 1;
  return expected;
}

}  // namespace

void OpSet::write(std::vector<uint8_t>& out, SetValues& values) const {
  wire::put_uleb(out, actors_.size());
  for (const ActorId& a : actors_) wire::put_bytes(out, a.bytes.data(), 16);
  wire::put_uleb(out, max_op_);
  // Objects in the order of the tree, each right after the one holding it: so what is read
  // together (a channel's messages) lies together once loaded, and an object named by the
  // value that holds it needs no id of its own.
  const auto order = tree_order();
  wire::put_uleb(out, order.size());
  StateOut cols;
  wire::KeyWriter keys;
  uint64_t previous = 0;
  for (const auto& [entry, top] : order) {
    const Object& o = entry->second;
    const uint64_t base = entry->first.counter;
    if (top && entry->first != root) {
      put_relative(cols, st_object, previous, entry->first);
      previous = base;
    }
    cols[st_type].push_back(static_cast<uint8_t>(o.type));
    if (o.type == ObjType::Map) {
      wire::put_uleb(cols[st_count], o.map.size());
      for (const auto& [key, reg] : o.map) {
        keys.put(cols[st_key], StringStore::view(key));
        put_register(cols, base, reg, actors_, &values);
      }
      continue;
    }
    uint64_t run_end = base + 1;  // a first run starts right after its object, mostly
    auto put_run = [&](OpId first, uint32_t len, bool visible) {
      put_relative(cols, st_run, run_end, first);
      run_end = first.counter + len;
      if (o.type == ObjType::Text) {
        // Only where the history does not tell.
        const ExpectedRun expected = expected_run(values, actors_[first.actor], first.counter);
        wire::put_uleb(cols[st_run_len], len == expected.len ? 0 : len);
        cols[st_visible].push_back(visible == expected.visible ? 0 : 1);
      } else {
        wire::put_uleb(cols[st_run_len], len);
        cols[st_visible].push_back(visible ? 1 : 0);
      }
    };
    if (o.flat || !o.list) {
      // A flat text is the one run it would unfold into; an empty list or text has none.
      wire::put_uleb(cols[st_count], o.flat ? 1 : 0);
      if (o.flat) put_run(o.flat_first(), o.flat_length, true);
      continue;
    }
    size_t runs = 0;
    o.list->seq.for_each_run([&](const Sequence::RunView&) { ++runs; });
    wire::put_uleb(cols[st_count], runs);
    std::vector<std::pair<uint32_t, uint64_t>> registers;  // with their element's counter
    o.list->seq.for_each_run([&](const Sequence::RunView& v) {
      put_run(v.first, v.len, v.visible);
      if (o.type != ObjType::List) return;
      for (uint32_t k = 0; k < v.len; ++k) registers.emplace_back(v.payloads[k], v.first.counter + k);
    });
    // A text's characters are those its elements' inserts brought, which the history keeps.
    for (const auto& [slot, elem] : registers) put_register(cols, elem, o.list->registers[slot], actors_, &values);
  }
  wire::put_uleb(out, cols.cols.size());
  for (const auto& col : cols.cols) {
    wire::put_uleb(out, col.size());
    out.insert(out.end(), col.begin(), col.end());
  }
}

base::Result<void> OpSet::read(wire::Reader& r, uint8_t format, SetValues& values) {
  const auto damaged = [] { return base::err("damaged document state"); };
  objects_.clear();
  kept_.clear();
  gathering_.clear();
  gathering_bytes_ = 0;
  recent_.assign(min_recent, nullptr);
  actors_.clear();
  actor_numbers_.clear();
  const uint64_t nactors = r.count(16);
  for (uint64_t i = 0; i < nactors && r.ok(); ++i) {
    ActorId a;
    r.bytes(a.bytes.data(), 16);
    if (actor_numbers_.contains(a)) return damaged();
    actor_index(a);
  }
  max_op_ = r.uleb();
  const uint64_t nobjects = r.count(3);  // id, type and a count at least
  if (!r.ok() || nactors == 0 || nobjects == 0) return damaged();

  StateIn in;
  std::vector<wire::Reader> columns;
  if (format >= 3) {
    const size_t count = format >= 4 ? state_column_count : v3_state_columns;
    if (r.uleb() != count || !r.ok()) return damaged();
    columns.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t len = r.uleb();
      if (!r.ok() || len > r.remaining()) return damaged();
      columns.emplace_back(std::span<const uint8_t>(r.position(), len));
      r.skip(len);
    }
    for (auto& c : columns) in.cols.push_back(&c);
    in.actors_apart = format >= 4;
  } else {
    in.cols.assign(state_column_count, &r);  // one stream, read in write order
    in.relative = false;
  }
  in.bare_scalars = format >= 6;
  if (nobjects > in[st_type].remaining()) return damaged();

  objects_.reserve_unindexed(nobjects);
  wire::KeyReader keys(format >= 5);
  std::vector<StringStore::Ref> key_refs;  // by number
  uint64_t previous = 0;
  ObjId last;
  // Since version 7 in the order of the tree: an object named by a value comes right after
  // the object holding that value, without its id; only the first object of a tree the
  // root does not hold (deleted, overwritten) has its id written.
  const bool tree = format >= 7;
  const bool expects = format >= 8;  // texts' runs as the history has them unless written (see expected_run)
  std::vector<const TypedChars*> typed_at;  // by run of the text being read, when known already
  struct Child {
    Item* holder;
    Entry* entry;
  };
  std::vector<Child> children;  // named and still to come, the next one last
  for (uint64_t i = 0; i < nobjects; ++i) {
    ObjId id;
    Child from{};
    if (tree && i == 0) {
      id = root;
    } else if (tree && !children.empty()) {
      from = children.back();
      children.pop_back();
      id = from.entry->id();
    } else {
      id = in.relative ? read_id_in(in, st_object, previous, nactors) : wire::read_id(in[st_object], nactors);
      previous = id.counter;
    }
    const uint8_t type = in[st_type].byte();
    if (!in.ok() || type > static_cast<uint8_t>(ObjType::Text)) return damaged();
    if (i == 0 && !(id == root && type == static_cast<uint8_t>(ObjType::Map))) return damaged();
    // Before version 7 in id order: so each id comes once. Either way the table is indexed
    // at the end, which finds an id that comes twice.
    if (!tree && i > 0 && !less_(last, id)) return damaged();
    last = id;
    Item* item = objects_.add_unindexed(id, Object{});
    Object& o = item->second;
    o.type = static_cast<ObjType>(type);
    if (from.entry) {
      if (Value::object(o.type, id).kind != from.entry->kind) return damaged();
      from.entry->bits = reinterpret_cast<uint64_t>(item);
      o.parent = from.holder;
    }
    // The objects this one holds come next, in the order the writer went through them.
    auto named = [&](Register& reg) {
      for (Entry* e = reg.end(); e != reg.begin();) {
        if ((--e)->kind >= ValueKind::Map) children.push_back({item, e});
      }
    };
    if (o.type == ObjType::Map) {
      const uint64_t nkeys = in[st_count].uleb();
      if (nkeys > in[st_key].remaining()) return damaged();
      o.map.reserve(pool_, nkeys);
      for (uint64_t k = 0; k < nkeys; ++k) {
        const auto key = keys.next(in[st_key]);
        if (!key) return damaged();
        if (!o.map.empty() && !(StringStore::view(o.map.back().first) < key->text)) return damaged();
        Register reg;
        if (!read_register(in, id.counter, actors_, values, reg) || reg.empty()) return damaged();
        StringStore::Ref ref;
        if (!key->fresh) {
          ref = key_refs[key->number];
        } else {
          ref = strings_.intern(key->text);
          if (format >= 5) key_refs.push_back(ref);
        }
        o.map.emplace_back(pool_, ref, std::move(reg));
      }
      if (!in.ok()) return damaged();
      for (auto e = o.map.end(); tree && e != o.map.begin();) named((--e)->second);
      continue;
    }
    const uint64_t nruns = in[st_count].uleb();
    if (nruns > in[st_visible].remaining()) return damaged();
    // Large for a long-edited text: in the pool's large pages, like what is made of it.
    std::vector<Sequence::RunView, PoolAllocator<Sequence::RunView>> runs{PoolAllocator<Sequence::RunView>(&pool_)};
    runs.reserve(nruns);
    uint64_t elements = 0, visible = 0;
    uint64_t run_end = id.counter + 1;
    typed_at.clear();
    for (uint64_t k = 0; k < nruns; ++k) {
      const OpId first = read_id_in(in, st_run, format >= 4 ? run_end : id.counter, nactors);
      uint64_t len = in[st_run_len].uleb();
      uint8_t vis = in[st_visible].byte();
      if (expects && o.type == ObjType::Text && !first.is_head()) {
        const ExpectedRun expected = expected_run(values, actors_[first.actor], first.counter);
        if (len == 0) len = expected.len;
        vis = vis > 1 ? vis : static_cast<uint8_t>(vis ^ expected.visible);
        typed_at.push_back(expected.typed);
      } else if (len == 0 && tree && o.type == ObjType::Text && nruns == 1) {
        const TypedChars* typed = values.chars.of(actors_[first.actor]).find(first.counter);
        if (typed && typed->first == first.counter) len = typed->width;
      }
      run_end = first.counter + len;
      if (first.is_head() || len == 0 || len > (1u << 30) || vis > 1 || first.counter + len - 1 > max_op_) {
        return damaged();
      }
      if (k == 0 && format == 6 && first.counter == id.counter + 1) previous = id.counter + len;  // see st_object
      // Since version 10 a run may start with a left child: where an insert before an element
      // put it. That has its parent after it: a text's or list's last run cannot start with one.
      const bool left = format >= 10 && values.before.of(actors_[first.actor]).has(first.counter);
      if (left && k + 1 == nruns) return damaged();
      runs.push_back({first, static_cast<uint32_t>(len), vis == 1, nullptr, left});
      elements += len;
      if (vis) visible += len;
      if (elements > (1ull << 31)) return damaged();
    }
    if (!in.ok()) return damaged();
    Sequence::Payloads payloads{PoolAllocator<uint32_t>(&pool_)};
    if (o.type == ObjType::Text && format >= 4) {
      if (!read_text(o, runs, typed_at, elements, values)) return damaged();
      continue;
    }
    if (o.type == ObjType::Text) {
      auto text = in[st_text].string(wire::max_string);
      if (!text || !wire::valid_utf8(*text) || wire::code_points(*text) != visible) return damaged();
      if (runs.size() == 1 && runs[0].visible) {
        make_flat(o, *text, runs[0].first, runs[0].len);
        continue;
      }
      if (runs.empty()) continue;
      payloads.reserve(elements);
      size_t at = 0;
      for (const auto& v : runs) {
        for (uint32_t k = 0; k < v.len; ++k) payloads.push_back(v.visible ? base::utf8::next(*text, at) : 0);
      }
    } else {
      if (runs.empty()) continue;
      unfold(o, &pool_);
      if (elements > in[st_register].remaining()) return damaged();
      payloads.reserve(elements);
      o.list->registers.reserve(elements);
      for (const auto& v : runs) {
        for (uint32_t k = 0; k < v.len; ++k) {
          Register reg;
          if (!read_register(in, format >= 4 ? v.first.counter + k : id.counter, actors_, values, reg)) return damaged();
          payloads.push_back(static_cast<uint32_t>(o.list->registers.size()));
          o.list->registers.push_back(std::move(reg));
        }
      }
      // A list element is visible exactly when it holds a value.
      size_t at = 0;
      for (const auto& v : runs) {
        for (uint32_t k = 0; k < v.len; ++k, ++at) {
          if (o.list->registers[payloads[at]].empty() == v.visible) return damaged();
        }
      }
    }
    if (!unfold(o, &pool_).seq.assign(runs, std::move(payloads), less_)) return damaged();
    if (tree && o.type == ObjType::List) std::for_each(o.list->registers.rbegin(), o.list->registers.rend(), named);
  }
  if (!in.ok() || !children.empty()) return damaged();
  for (const auto& c : columns) {
    if (!c.done()) return damaged();
  }
  if (!objects_.index_added()) return damaged();
  gather_kept_texts();
  fit_recent();
  if (tree) return {};
  // Every object value must name an object of its kind; the object holding it is its parent.
  bool named = true;
  objects_.for_each([&](size_t at, Item& item) {
    Object& obj = item.second;
    auto check = [&](Register& reg) {
      for (Entry& e : reg) {
        if (e.kind < ValueKind::Map) continue;
        Item* child = objects_.find_near(e.id(), at + 1);  // made inside it: read soon after it
        if (!child || Value::object(child->second.type, e.id()).kind != e.kind) return false;
        // One object, one place: named twice, it would be two objects once written as a tree.
        if (child->second.parent) return false;
        child->second.parent = &item;
        e.bits = reinterpret_cast<uint64_t>(child);
      }
      return true;
    };
    if (!named) return;
    if (obj.type == ObjType::Map) {
      for (auto& entry : obj.map) named = named && check(entry.second);
    } else if (obj.type == ObjType::List && obj.list) {
      for (auto& reg : obj.list->registers) named = named && check(reg);
    }
  });
  if (!named) return damaged();
  return {};
}

}  // namespace crdt
