// The document's state in a snapshot: its objects in the order of their tree, their values
// and the runs of their sequences, in columns, written and read.
#include "op_set.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "key_column.h"
#include "leb128.h"
#include "value_codec.h"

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
