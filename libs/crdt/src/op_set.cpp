#include "op_set.h"

#include <algorithm>

#include "base/utf8.h"
#include "leb128.h"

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

Value Entry::value() const {
  switch (kind) {
    case ValueKind::Map:
      return Value::object(ObjType::Map, id);
    case ValueKind::List:
      return Value::object(ObjType::List, id);
    case ValueKind::Text:
      return Value::object(ObjType::Text, id);
    default:
      return Value::of(scalar);
  }
}

void Register::push_back(Entry e) {
  if (!many_ && !has_one_) {
    one_ = std::move(e);
    has_one_ = true;
    return;
  }
  if (!many_) {
    many_ = std::make_unique<std::vector<Entry>>();
    many_->push_back(std::move(one_));
    has_one_ = false;
  }
  many_->push_back(std::move(e));
}

OpSet::MapEntries::iterator OpSet::find_key(MapEntries& m, std::string_view key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const auto& e, std::string_view k) { return e.first < k; });
  return it != m.end() && it->first == key ? it : m.end();
}

OpSet::MapEntries::const_iterator OpSet::find_key(const MapEntries& m, std::string_view key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const auto& e, std::string_view k) { return e.first < k; });
  return it != m.end() && it->first == key ? it : m.end();
}

OpSet::OpSet() { create(root, ObjType::Map); }

uint32_t OpSet::actor_index(const ActorId& actor) {
  for (uint32_t i = 0; i < actors_.size(); ++i)
    if (actors_[i] == actor) return i;
  actors_.push_back(actor);
  // Ranks order actors by their bytes, the tie-break every replica agrees on.
  std::vector<uint32_t> order(actors_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return actors_[a] < actors_[b]; });
  rank_.assign(actors_.size(), 0);
  for (uint32_t r = 0; r < order.size(); ++r) rank_[order[r]] = r;
  return static_cast<uint32_t>(actors_.size() - 1);
}

void OpSet::create(ObjId id, ObjType type) {
  auto obj = std::make_unique<Object>();
  obj->type = type;
  if (type != ObjType::Map) obj->list = std::make_unique<SeqState>();
  objects_[id] = std::move(obj);
}

const OpSet::Object* OpSet::find(ObjId obj) const {
  const auto it = objects_.find(obj);
  return it == objects_.end() ? nullptr : it->second.get();
}
OpSet::Object* OpSet::find(ObjId obj) {
  const auto it = objects_.find(obj);
  return it == objects_.end() ? nullptr : it->second.get();
}

const Entry* OpSet::winner(const Register& r) const {
  const Entry* best = nullptr;
  for (const Entry& e : r)
    if (!best || less_(best->id, e.id)) best = &e;
  return best;
}

base::Result<void> OpSet::check(const Op& op, OpId id, const Made& made, ActorMap actors) const {
  const ObjId obj = actors(op.obj);
  const OpId elem = actors(op.elem);
  if (id.counter == 0) return base::err("operation counter is zero");
  if (objects_.count(id) || made.objects.count(id) || made.has_elem(id)) {
    return base::err("operation id is already taken");
  }
  for (const OpId& p : op.pred) {
    if (!less_(actors(p), id)) return base::err("operation replaces a later operation");
  }
  std::optional<ObjType> type;
  if (const Object* o = find(obj)) {
    type = o->type;
  } else if (auto it = made.objects.find(obj); it != made.objects.end()) {
    type = it->second;
  } else {
    return base::err("operation on an unknown object");
  }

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
      const Object* o = find(obj);
      const bool known = made.has_elem(target) || (o && o->list->seq.contains(target));
      if (!known) return base::err("operation on an unknown element");
      if (!less_(target, id)) return base::err("element inserted after a later element");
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

void OpSet::note_made(const Op& op, OpId id, Made& made) const {
  if (auto t = made_type(op.action)) made.objects[id] = *t;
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
  Object& o = *find(actors(op.obj));
  const auto made = made_type(op.action);
  auto new_entry = [&]() -> Entry {
    if (made) {
      create(id, *made);
      return Entry{id, Value::object(*made, id).kind, {}};
    }
    return Entry{id, kind_of(op.value), op.value};
  };
  auto update = [&](Register& r) {
    if (op.action == Action::Increment) {
      const int64_t by = std::get<int64_t>(op.value);
      for (Entry& e : r) {
        if (!replaced(e.id)) continue;
        if (auto* c = std::get_if<Counter>(&e.scalar)) c->value += by;
      }
      return;
    }
    r.erase_if([&](const Entry& e) { return replaced(e.id); });
    if (op.action != Action::Delete) r.push_back(new_entry());
  };

  if (o.type == ObjType::Map) {
    auto it = std::lower_bound(o.map.begin(), o.map.end(), op.key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it == o.map.end() || it->first != op.key) {
      if (op.action == Action::Delete || op.action == Action::Increment) return;
      it = o.map.emplace(it, op.key, Register{});
    }
    update(it->second);
    if (it->second.empty()) o.map.erase(it);
    return;
  }
  SeqState& l = *o.list;

  if (op.insert) {
    if (o.type == ObjType::Text) {
      decode_utf8(std::get<std::string>(op.value), scratch_);
      l.seq.insert(elem, id, scratch_.size(), scratch_.data(), less_);
    } else {
      const auto slot = static_cast<uint32_t>(l.registers.size());
      l.registers.emplace_back(new_entry());
      l.seq.insert(elem, id, 1, &slot, less_);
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
  return winner(it->second)->value();
}

std::optional<Value> OpSet::get(ObjId obj, size_t index) const {
  const Object* o = find(obj);
  if (!o || o->type == ObjType::Map || index >= o->list->seq.length()) return std::nullopt;
  const Elem e = o->list->seq.elem_at(index);
  if (o->type == ObjType::Text) {
    std::string ch;
    base::utf8::append(ch, e.payload);
    return Value::of(std::move(ch));
  }
  return winner(o->list->registers[e.payload])->value();
}

std::vector<Value> OpSet::get_all(ObjId obj, std::string_view key) const {
  const Object* o = find(obj);
  if (!o || o->type != ObjType::Map) return {};
  const auto it = find_key(o->map, key);
  if (it == o->map.end()) return {};
  std::vector<const Entry*> sorted;
  for (const Entry& e : it->second) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) { return less_(a->id, b->id); });
  std::vector<Value> out;
  for (const Entry* e : sorted) out.push_back(e->value());
  return out;
}

std::vector<std::string> OpSet::keys(ObjId obj) const {
  const Object* o = find(obj);
  std::vector<std::string> out;
  if (!o || o->type != ObjType::Map) return out;
  out.reserve(o->map.size());
  for (const auto& [k, r] : o->map) out.push_back(k);
  return out;
}

size_t OpSet::length(ObjId obj) const {
  const Object* o = find(obj);
  if (!o) return 0;
  return o->type == ObjType::Map ? o->map.size() : o->list->seq.length();
}

std::string OpSet::text(ObjId obj) const {
  const Object* o = find(obj);
  std::string out;
  if (!o || o->type != ObjType::Text) return out;
  out.reserve(o->list->seq.length());
  o->list->seq.for_each_visible([&](const Elem& e) { base::utf8::append(out, e.payload); });
  return out;
}

std::vector<OpId> OpSet::current_ids(ObjId obj, std::string_view key) const {
  std::vector<OpId> ids;
  const Object* o = find(obj);
  if (!o || o->type != ObjType::Map) return ids;
  if (auto it = find_key(o->map, key); it != o->map.end())
    for (const Entry& e : it->second) ids.push_back(e.id);
  return ids;
}

std::vector<OpId> OpSet::current_ids_at(ObjId obj, OpId elem) const {
  std::vector<OpId> ids;
  const Object* o = find(obj);
  if (!o || o->type != ObjType::List) return ids;
  if (const auto e = o->list->seq.find(elem))
    for (const Entry& entry : o->list->registers[e->payload]) ids.push_back(entry.id);
  return ids;
}

const Sequence* OpSet::sequence(ObjId obj) const {
  const Object* o = find(obj);
  return o && o->type != ObjType::Map ? &o->list->seq : nullptr;
}

}  // namespace crdt
