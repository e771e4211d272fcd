// The history in a snapshot: its changes as columns, written and read.
#include "history.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "change_body.h"
#include "key_column.h"
#include "text_pack.h"
#include "value_codec.h"

namespace crdt {

namespace {

// The columns of a snapshot's history, each one field of every change or op, so that the
// compressor sees long runs of alike values: a text typed one character a change becomes
// columns of zeros and ones.
enum Column : size_t {
  col_actor,        // index into the actor table
  col_start_op,     // difference from the change before
  col_time,         // difference from the change before
  col_deps,         // count, then how far back each dependency is
  col_message,
  col_others,       // count, then indexes into the actor table
  col_op_count,
  col_tag,          // action and flags, as in a change
  col_obj,          // how far back from the op the object's counter lies, unless the tag says it
                    // is the object of the op before, or (since version 6) how many namings
                    // back an op named it (see RecentObjects); the whole id before version 4
  col_key,          // each key whole the first time, then by number since version 5 (see KeyWriter)
  col_elem,         // the op's own counter less the element's; since version 4, after an op on
                    // the same object, the element's counter less where editing would go on
                    // (see ElemChain; since version 6, on an object named again by how
                    // lately too: see RecentObjects), and nothing for the head, which the tag
                    // says
  col_elem_actor,   // the element's actor, when not the head
  col_value,        // strings only by kind since version 4: their bytes go apart
  col_pred_count,
  col_pred,         // the op's own counter less the predecessor's
  col_pred_actor,
  v3_column_count,
  // Since version 4:
  col_obj_actor = v3_column_count,  // the object's actor, when not the root
  col_str_len,      // bytes of each string value and of each text insert
  col_str,          // string values, one after another
  col_chars,        // the characters of text inserts, one after another: the text as typed
  v7_column_count,
  // Since version 8:
  col_run = v7_column_count,  // after each change written, how many of the changes after it go
                              // on from it unwritten (see `step`), twice, plus one for deleting
                              // forwards
  column_count,
};

size_t columns_of(uint8_t format) {
  return format >= 8 ? column_count : format >= 4 ? v7_column_count : v3_column_count;
}

// How a change can go on from the one before it without being written: by the same actor,
// on top of that change alone, at the same time, with the counters that follow, and one op
// that types one more character after the last one typed or deletes the character beside
// the last one deleted. Holding a key down, or typing a word a keystroke a change, makes
// long runs of these; the columns keep only how long each run is.
enum class Step : uint8_t { none, type, back, forward };

// A run is cut after this many, so that a few bytes cannot stand for more changes than
// memory holds.
constexpr uint64_t longest_run = 255;

// Whether an insert at counter `own` goes on from the character before it, typing on.
bool goes_on(const Op& op, uint64_t own) { return !op.before && op.elem == OpId{own - 1, 0}; }

// How `c` goes on from `p`, the change before it, by its ops and message alone.
Step step(const Change& p, const Change& c) {
  if (p.ops.size() != 1 || c.ops.size() != 1 || !c.message.empty() || c.other_actors != p.other_actors) {
    return Step::none;
  }
  const Op &a = p.ops[0], &b = c.ops[0];
  if (b.obj != a.obj || b.action != a.action || b.insert != a.insert || b.before || !a.key.empty() || !b.key.empty() ||
      !b.pred.empty()) {
    return Step::none;
  }
  if (b.action == Action::Chars) {
    const auto* typed = std::get_if<std::string>(&b.value);
    size_t one = 0;
    if (typed && !typed->empty()) base::utf8::next(*typed, one);
    return typed && one == typed->size() && goes_on(b, c.start_op) ? Step::type : Step::none;
  }
  if (b.action != Action::Delete || b.insert || a.elem.is_head() || b.elem.is_head() || b.elem.actor != a.elem.actor) {
    return Step::none;
  }
  if (b.elem.counter + 1 == a.elem.counter) return Step::back;
  return b.elem.counter == a.elem.counter + 1 ? Step::forward : Step::none;
}

// Columns of text, packed since version 6 (see text_pack.h).
bool is_text_column(size_t c) { return c == col_str || c == col_chars; }

constexpr uint8_t tag_insert = change_flag_insert;  // as in a change
constexpr uint8_t tag_key = change_flag_key;        // an op addressed by map key, as in a change
// Since version 4:
constexpr uint8_t tag_head = 0x20;      // an op on a list or text element at the head
constexpr uint8_t tag_same_obj = 0x40;  // an op on the object of the op before
// Since version 6:
constexpr uint8_t tag_recent_obj = 0x80;  // an op on an object named lately, written as how lately

// The objects that ops named last (their ids as the changes write them), for ops that name
// one again by how many namings back it was. New messages go to a few busy channels in
// turn: each is named again after as many namings of the others, a distance that stays the
// same while the distance in counters keeps growing.
//
// Each naming also keeps where editing on its object goes on, as ElemChain did for the
// object of the op before: the element the next op on it is expected to work at, or 0 for
// none. Naming an object again by how lately carries that on, so that a message added to a
// channel is written against the one added before it, however much happened in between.
class RecentObjects {
 public:
  static constexpr uint64_t kept = 1024;
  // Those further back in counters than this are worth naming by how lately.
  static constexpr uint64_t far = 64;

  struct Named {
    OpId obj;
    uint64_t next = 0;
  };

  void name(OpId obj, uint64_t next) { ring_[count_++ % kept] = {obj, next}; }
  uint64_t count() const { return count_; }
  // The naming `back` namings ago (1: the last one), if still kept.
  std::optional<Named> back(uint64_t back) const {
    if (back == 0 || back > std::min(count_, kept)) return std::nullopt;
    return ring_[(count_ - back) % kept];
  }
  // Where editing goes on, on the object named last (which every op on an element names).
  uint64_t next() const { return count_ ? ring_[(count_ - 1) % kept].next : 0; }
  // After an op on an element of that object: at the last element it inserted, or before
  // the one it worked on.
  void went_on(const Op& op, uint64_t own, uint64_t width) {
    if (count_) ring_[(count_ - 1) % kept].next = op.insert ? own + width - 1 : op.elem.counter - 1;
  }

 private:
  std::array<Named, kept> ring_{};
  uint64_t count_ = 0;
};

// Where the elements of successive ops on one object were written against each other before
// version 6: an op is expected to work where editing goes on from the op before, and only
// how far it is from there is written. After typing, that is the character just typed
// (typing on, or deleting it); after deleting, the element before the one deleted (deleting
// backwards, or typing in its place). Counters are compared only: the actor is written apart.
struct ElemChain {
  ObjId obj;
  OpId elem;
  bool inserted = false;
  bool any = false;

  bool follows(ObjId o) const { return any && o == obj; }
  uint64_t expected(uint64_t own) const { return inserted ? own - 1 : elem.counter - 1; }
};

// An id as how far back from the op it lies, with its actor in a column of its own (almost
// always the same actor, so that column all but vanishes).
void put_relative(std::vector<uint8_t>& out, std::vector<uint8_t>& actors, uint64_t own, OpId id) {
  wire::put_sleb(out, static_cast<int64_t>(own - id.counter));
  if (id.counter != 0) wire::put_uleb(actors, id.actor);
}

// A value other than a string, with its kind; since version 6 a number as its difference from
// the number before it in the column.
void put_value(std::vector<uint8_t>& out, const Scalar& value, wire::Numbers& numbers) {
  const auto kind = kind_of(value);
  if (!wire::is_number(kind)) return wire::put_scalar(out, value);
  out.push_back(static_cast<uint8_t>(kind));
  numbers.put(out, wire::number_bits(value));
}

// The text an op sets a key or element to, if it does: the state names the op instead of
// writing it again.
const std::string* set_text(const Op& op) { return op.action == Action::Set ? std::get_if<std::string>(&op.value) : nullptr; }

OpId read_relative(wire::Reader& r, wire::Reader& actors, uint64_t own) {
  OpId id;
  id.counter = own - static_cast<uint64_t>(r.sleb());
  if (id.counter != 0) {
    const uint64_t a = actors.uleb();
    if (a > UINT32_MAX) actors.fail();
    id.actor = static_cast<uint32_t>(a);
  }
  return id;
}

// What an op on an element tells of where runs of a text's elements end (see RunEnds), and
// of which runs start with a left child (see InsertsBefore).
void note_ends(SetValues& values, const Change& c, const Op& op, uint64_t own) {
  if (op.before) {
    values.before.of(c.actor).add(own);
    // Between the element and the one before it, which is mostly the one before in its run.
    if (op.action == Action::Chars && op.elem.counter > 1) values.ends.of(c.actor_at(op.elem.actor)).cut(op.elem.counter - 1);
  } else if (op.insert && op.action == Action::Chars && !op.elem.is_head() && !goes_on(op, own)) {
    values.ends.of(c.actor_at(op.elem.actor)).cut(op.elem.counter);
  } else if (!op.insert && op.action == Action::Delete) {
    values.ends.of(c.actor_at(op.elem.actor)).remove(op.elem.counter, op.elem.counter);
  }
}

// The next `n` characters of a column of text, checked to be UTF-8 unless it is all ASCII.
std::optional<std::string_view> take_chars(wire::Reader& r, uint64_t n, bool ascii) {
  if (ascii) return r.take(n);
  const std::string_view rest(reinterpret_cast<const char*>(r.position()), r.remaining());
  size_t at = 0;
  for (uint64_t k = 0; k < n; ++k) {
    const size_t from = at;
    // U+FFFD written out takes three bytes; one that stands for a bad byte, one.
    if (at == rest.size() || (base::utf8::next(rest, at) == 0xFFFD && at - from == 1)) return r.fail(), std::nullopt;
  }
  return r.take(at);
}

// Makes room in the lists of what ops hold, before a history is read into them: for each
// actor, as many items as it made ops, but no more than there are strings in all, all
// actors together (each string value or text insert has its length in `col_str_len`, a
// number a byte below 0x80 ends): however the columns lie, the room is bounded by their
// size. Damaged columns are left for the reading to find.
void reserve_values(std::span<const std::span<const uint8_t>> columns, std::span<const ActorId> actors, SetValues& values) {
  const auto lengths = columns[col_str_len];
  const auto strings = static_cast<uint64_t>(std::count_if(lengths.begin(), lengths.end(), [](uint8_t b) { return b < 0x80; }));
  wire::Reader writers(columns[col_actor]), counts(columns[col_op_count]);
  std::vector<uint64_t> made(actors.size());
  while (!writers.done()) {
    const uint64_t actor = writers.uleb(), ops = counts.uleb();
    if (!writers.ok() || !counts.ok() || actor >= made.size()) return;
    made[actor] = std::min(made[actor] + std::min(ops, strings), strings);
  }
  uint64_t left = strings;
  for (size_t a = 0; a < actors.size() && left > 0; ++a) {
    const uint64_t room = std::min(made[a], left);
    if (room == 0) continue;
    left -= room;
    values.texts.of(actors[a]).reserve(static_cast<size_t>(room));
    values.chars.of(actors[a]).reserve(static_cast<size_t>(room));
  }
}

}  // namespace

void History::write(std::vector<uint8_t>& out, SetValues* values) {
  unfold_columns();
  // The actor table is sorted, and actors that only appear inside changes (never wrote one)
  // join it too: the two columns that index it are numbered by first appearance while the
  // changes go by, one at a time, and renumbered at the end.
  std::map<ActorId, uint32_t> numbers;  // sorted, with each actor's number by first appearance
  auto number = [&](const ActorId& a) { return numbers.try_emplace(a, static_cast<uint32_t>(numbers.size())).first->second; };
  std::vector<uint32_t> writer_numbers;  // a change's actor, by change
  std::vector<uint32_t> others;          // a change's other actors: how many, then each
  writer_numbers.reserve(metas_.size());

  std::vector<std::vector<uint8_t>> cols(column_count);
  wire::KeyWriter keys;
  wire::Numbers values_numbers;
  uint64_t start_op = 0;
  OpId previous_obj;  // the object of the op before: the root at first
  RecentObjects recent;
  std::unordered_map<OpId, uint64_t> last_named;  // by object: its naming's number in `recent`
  int64_t time = 0;
  std::vector<uint8_t> whole;
  std::optional<uint32_t> last_typist;  // who made the last insert with characters
  Change c, before;  // this change and the one before
  uint64_t run = 0;  // changes going on unwritten from the last one written
  Step run_step = Step::none;
  const auto end_run = [&] {
    wire::put_uleb(cols[col_run], run * 2 + (run_step == Step::forward));
    run = 0;
    run_step = Step::none;
  };
  for (uint32_t i = 0; i < metas_.size(); ++i) {
    const Meta& m = metas_[i];
    before = std::move(c);
    c = *decode_stored(m, whole);  // bodies were checked when they came in
    if (i > 0) {
      const Meta& p = metas_[i - 1];
      const Step s = m.actor == p.actor && m.deps_len == 1 && dep_pool_[m.deps_at] == i - 1 && m.time == p.time &&
                             m.start_op == p.start_op + before.width() && run < longest_run
                         ? step(before, c)
                         : Step::none;
      if (s != Step::none && (run_step == Step::none || run_step == s)) {
        // Read back from the change before, as the reader will: only what it leaves behind.
        ++run;
        run_step = s;
        start_op = m.start_op;
        const Op& op = c.ops[0];
        recent.went_on(op, m.start_op, 1);
        if (values) note_ends(*values, c, op, m.start_op);
        if (op.action == Action::Chars) {
          const auto& typed = std::get<std::string>(op.value);  // its one character, and its length in it
          wire::put_bytes(cols[col_chars], typed.data(), typed.size());
          if (values) values->add_written_chars(writers_[m.actor].actor, m.start_op, 1, typed.size(), true);
          last_typist = m.actor;
        }
        continue;
      }
      end_run();
    }
    writer_numbers.push_back(number(writers_[m.actor].actor));
    wire::put_sleb(cols[col_start_op], static_cast<int64_t>(m.start_op - start_op));
    start_op = m.start_op;
    // Wrapping arithmetic, so that any two times work.
    wire::put_sleb(cols[col_time], static_cast<int64_t>(static_cast<uint64_t>(m.time) - static_cast<uint64_t>(time)));
    time = m.time;
    wire::put_uleb(cols[col_deps], m.deps_len);
    for (uint32_t k = 0; k < m.deps_len; ++k) wire::put_uleb(cols[col_deps], i - dep_pool_[m.deps_at + k]);
    wire::put_string(cols[col_message], c.message);
    others.push_back(static_cast<uint32_t>(c.other_actors.size()));
    for (const ActorId& a : c.other_actors) others.push_back(number(a));
    wire::put_uleb(cols[col_op_count], c.ops.size());
    uint64_t own = c.start_op;
    for (const Op& op : c.ops) {
      const bool by_key = !op.insert && op.elem.is_head();
      const bool head = !by_key && op.elem.is_head();
      const bool same_obj = op.obj == previous_obj;
      const uint64_t width = op.width();
      uint64_t back = 0;  // how many namings back the object was named last, when that is worth writing
      if (!same_obj) {
        auto [last, fresh] = last_named.try_emplace(op.obj, 0);
        const auto earlier = fresh ? std::nullopt : recent.back(recent.count() - last->second);
        if (earlier && (earlier->next != 0 || own - op.obj.counter >= RecentObjects::far)) back = recent.count() - last->second;
        last->second = recent.count();
        recent.name(op.obj, back ? earlier->next : 0);
      }
      cols[col_tag].push_back(static_cast<uint8_t>(static_cast<uint8_t>(op.action) | op_flags(op) | (head ? tag_head : 0) |
                                                   (same_obj ? tag_same_obj : 0) | (back ? tag_recent_obj : 0)));
      if (back) {
        wire::put_uleb(cols[col_obj], back);
      } else if (!same_obj) {
        put_relative(cols[col_obj], cols[col_obj_actor], own, op.obj);
      }
      previous_obj = op.obj;
      if (by_key) {
        keys.put(cols[col_key], op.key);
      } else if (!head) {
        const uint64_t next = recent.next();
        wire::put_sleb(cols[col_elem], next ? static_cast<int64_t>(op.elem.counter - next) : static_cast<int64_t>(own - op.elem.counter));
        wire::put_uleb(cols[col_elem_actor], op.elem.actor);
      }
      if (!by_key) recent.went_on(op, own, width);
      if (!by_key && values) note_ends(*values, c, op, own);
      if (op.action == Action::Set || op.action == Action::Increment || op.action == Action::Chars) {
        if (const auto* text = std::get_if<std::string>(&op.value)) {
          if (op.action != Action::Chars) cols[col_value].push_back(static_cast<uint8_t>(ValueKind::Str));
          wire::put_uleb(cols[col_str_len], text->size());
          wire::put_bytes(cols[op.action == Action::Chars ? col_chars : col_str], text->data(), text->size());
        } else {
          put_value(cols[col_value], op.value, values_numbers);
        }
      }
      wire::put_uleb(cols[col_pred_count], op.pred.size());
      for (const OpId& p : op.pred) put_relative(cols[col_pred], cols[col_pred_actor], own, p);
      if (const auto* text = set_text(op); text && values) values->add(writers_[m.actor].actor, own, *text, false);
      if (const auto* chars = std::get_if<std::string>(&op.value); op.action == Action::Chars && chars && !chars->empty()) {
        if (values) {
          values->add_written_chars(writers_[m.actor].actor, own, width, chars->size(),
                                    last_typist == m.actor && goes_on(op, own));
        }
        last_typist = m.actor;
      }
      own += width;
    }
  }
  if (!metas_.empty()) end_run();
  std::vector<uint32_t> sorted_number(numbers.size());
  wire::put_uleb(out, numbers.size());
  uint32_t place = 0;
  for (const auto& [actor, n] : numbers) {
    sorted_number[n] = place++;
    wire::put_bytes(out, actor.bytes.data(), 16);
  }
  wire::put_uleb(out, metas_.size());
  for (const uint32_t n : writer_numbers) wire::put_uleb(cols[col_actor], sorted_number[n]);
  for (size_t k = 0; k < others.size(); k += others[k] + 1) {
    wire::put_uleb(cols[col_others], others[k]);
    for (uint32_t j = 1; j <= others[k]; ++j) wire::put_uleb(cols[col_others], sorted_number[others[k + j]]);
  }
  wire::put_uleb(out, cols.size());
  std::vector<uint8_t> packed;
  for (size_t k = 0; k < cols.size(); ++k) {
    if (is_text_column(k)) {
      packed.clear();
      wire::pack_text(cols[k], packed);
      cols[k].swap(packed);
    }
    wire::put_uleb(out, cols[k].size());
    out.insert(out.end(), cols[k].begin(), cols[k].end());
  }
  // The heads' hashes: a document read back makes its next change on top of them without
  // hashing its whole history first.
  wire::put_uleb(out, heads_.size());
  for (uint32_t h : heads_) wire::put_bytes(out, hash(h).bytes.data(), 32);
  // Since version 9, the signatures of the changes that have one, by position.
  std::vector<std::pair<uint32_t, const Signature*>> signed_changes;
  for (const auto& [index, signature] : signatures_) signed_changes.emplace_back(index, &signature);
  std::sort(signed_changes.begin(), signed_changes.end());
  wire::put_uleb(out, signed_changes.size());
  uint32_t previous = 0;
  for (const auto& [index, signature] : signed_changes) {
    wire::put_uleb(out, index - previous);
    wire::put_bytes(out, signature->data(), signature->size());
    previous = index;
  }
}

base::Result<void> History::check_bodies() {
  // The bodies must decode: a change that cannot be read back could not be sent or hashed.
  std::vector<uint8_t> whole;
  for (const Meta& m : metas_) {
    const auto c = decode_stored(m, whole);
    if (!c) return base::err("damaged document history");
    Writer& w = writers_[m.actor];
    w.next_op = std::max(w.next_op, c->start_op + c->width());
  }
  return {};
}

base::Result<void> History::read(wire::Reader& r, uint8_t format, SetValues* values, std::shared_ptr<const void> keep) {
  return format >= 3 ? read_columns(r, format, values, std::move(keep)) : read_rows(r);
}

base::Result<void> History::read_columns(wire::Reader& r, uint8_t format, SetValues* values,
                                         std::shared_ptr<const void> keep) {
  const auto damaged = [] { return base::err("damaged document history"); };
  auto in = std::make_unique<Columns>();
  const uint64_t nactors = r.count(16);
  in->actors.resize(nactors);
  for (auto& a : in->actors) r.bytes(a.bytes.data(), 16);
  // Every change written takes a byte in each column before the ops' own, and since version 8
  // stands for itself and the run going on from it.
  const uint64_t n = format >= 8 ? r.uleb() : r.count(col_tag);
  if (format >= 8 && n / (longest_run + 1) > r.remaining() / (col_tag + 1)) return damaged();
  const uint64_t ncols = r.uleb();
  if (!r.ok() || ncols != columns_of(format)) return damaged();
  in->format = format;
  size_t total = 0;
  for (size_t i = 0; i < ncols; ++i) {
    const uint64_t len = r.uleb();
    if (!r.ok() || len > r.remaining()) return damaged();
    in->columns.emplace_back(r.position(), len);
    total += len;
    r.skip(len);
  }
  if (!r.ok()) return damaged();
  if (keep) {
    in->keep = std::move(keep);  // the columns stay where they were read
  } else {
    // Copied once, into room of the right size.
    in->own = LargeBuffer(total);
    uint8_t* to = in->own.data();
    for (auto& column : in->columns) {
      if (!column.empty()) std::memcpy(to, column.data(), column.size());
      column = std::span<const uint8_t>(to, column.size());
      to += column.size();
    }
  }
  for (size_t k = 0; k < in->columns.size() && format >= 4; ++k) {
    if (!is_text_column(k)) continue;
    auto text = format >= 6 ? wire::unpack_text(in->columns[k])
                            : wire::UnpackedText{in->columns[k], {}, base::utf8::ascii(in->columns[k])};
    if (!text) return damaged();
    in->columns[k] = text->bytes;
    (k == col_str ? in->str_ascii : in->chars_ascii) = text->ascii;
    if (!text->own.data()) continue;
    auto own = std::make_shared<const LargeBuffer>(std::move(text->own));
    in->unpacked.push_back(own);
    // A loaded text typed in one go points at its characters there.
    if (k == col_chars && values) values->typed = {std::move(own), text->bytes};
  }
  // Only what a new change needs: the heads it goes on, and where each writer's sequence
  // stands (each actor's changes come in sequence).
  // Each actor of the table's changes, counted by its place there and added up at the end.
  // Likewise where each one's op counters end.
  std::vector<uint64_t> made(in->actors.size()), next_op(in->actors.size());
  std::vector<uint32_t> writer_of(in->actors.size(), UINT32_MAX);
  const auto decoded = decode_columns(
      *in, values,
      [&](uint32_t index, Change& c, std::span<const uint32_t> deps, size_t actor) {
        if (writer_of[actor] == UINT32_MAX) writer_of[actor] = writer(c.actor);  // in order of appearance
        ++made[actor];
        next_op[actor] = std::max(next_op[actor], c.start_op + c.width());
        note_head(index, deps);
      },
      [&](uint32_t last, uint64_t more, uint32_t on, size_t actor) {
        made[actor] += more;
        next_op[actor] += more;  // each change of a run takes the one counter after the last
        note_head(last, std::span<const uint32_t>(&on, 1));  // as the changes in between would have
      });
  if (!decoded) return decoded;
  uint64_t count = 0;
  for (size_t a = 0; a < made.size(); ++a) {
    if (!made[a]) continue;
    Writer& w = writers_[writer_of[a]];
    w.last_seq += made[a];
    w.next_op = std::max(w.next_op, next_op[a]);
    count += made[a];
  }
  if (count != n) return damaged();
  if (n > 0) {
    columns_ = std::move(in);
    in_columns_ = n;
  }
  if (format >= 4) {
    // Taken as written, like the rest of the checksummed snapshot: working them out again
    // would take hashing every change.
    if (r.count(32) != heads_.size() || !r.ok()) return damaged();
    for (uint32_t h : heads_) {
      ChangeHash hash;
      r.bytes(hash.bytes.data(), 32);
      if (!by_hash_.emplace(hash, h).second) return damaged();
      known_.emplace(h, hash);
    }
    if (!r.ok()) return damaged();
  }
  if (format >= 9) {
    const uint64_t signed_count = r.count(1 + sizeof(Signature));
    uint64_t index = 0;
    for (uint64_t i = 0; i < signed_count && r.ok(); ++i) {
      const uint64_t step = r.uleb();
      if ((i > 0 && step == 0) || step >= n - index) return damaged();
      index += step;
      Signature signature;
      r.bytes(signature.data(), signature.size());
      signatures_.emplace(static_cast<uint32_t>(index), signature);
    }
    if (!r.ok()) return damaged();
  }
  return {};
}

void History::unfold_columns() {
  if (!columns_) return;
  const auto in = std::move(columns_);
  decltype(metas_) after = std::move(metas_);
  metas_ = decltype(metas_)(PoolAllocator<Meta>(&pool_));
  metas_.reserve(in_columns_ + after.size());
  std::vector<uint64_t> seqs(writers_.size());
  // Checked whole when read: this cannot fail.
  std::vector<uint32_t> writer_of(in->actors.size(), UINT32_MAX);
  (void)decode_columns(*in, nullptr, [&](uint32_t, Change& c, std::span<const uint32_t> deps, size_t in_table) {
    if (writer_of[in_table] == UINT32_MAX) writer_of[in_table] = writer(c.actor);
    const uint32_t actor = writer_of[in_table];
    Meta m{actor, 0, ++seqs[actor], c.start_op, c.time, arena_.begin(), static_cast<uint32_t>(dep_pool_.size()),
           static_cast<uint32_t>(deps.size())};
    encode_body_into(arena_.out(), c);
    m.body_len = arena_.end(m.body_at);
    dep_pool_.insert(dep_pool_.end(), deps.begin(), deps.end());
    metas_.push_back(m);
  }, nullptr);
  in_columns_ = 0;
  metas_.insert(metas_.end(), after.begin(), after.end());
}

template <class Each, class Runs>
base::Result<void> History::decode_columns(const Columns& in, SetValues* values, Each&& each, Runs&& runs) const {
  const auto damaged = [] { return base::err("damaged document history"); };
  const std::vector<ActorId>& actors = in.actors;
  const bool v4 = in.format >= 4, v6 = in.format >= 6, v8 = in.format >= 8, v10 = in.format >= 10;
  wire::Numbers numbers;  // since version 6, see put_value
  RecentObjects recent;   // likewise
  const uint64_t nactors = actors.size();
  std::vector<wire::Reader> cols(in.columns.begin(), in.columns.end());
  wire::KeyReader keys(in.format >= 5);
  uint64_t start_op = 0;
  OpId previous_obj;  // the object of the op before: the root at first
  ElemChain chain;
  int64_t time = 0;
  std::vector<uint32_t> deps;
  std::vector<ByOp<TypedChars>::List*> typed_by(values ? nactors : 0);  // each actor's inserts, by place in the table
  const auto typed_list = [&](size_t actor, const ActorId& id) -> ByOp<TypedChars>::List& {
    if (!typed_by[actor]) typed_by[actor] = &values->chars.of(id);
    return *typed_by[actor];
  };
  if (values && v4) reserve_values(in.columns, actors, *values);
  Change c;
  for (uint32_t i = 0; !cols[col_actor].done(); ++i) {
    const uint64_t actor = cols[col_actor].uleb();
    if (actor >= nactors) return damaged();
    c.actor = actors[actor];
    start_op += static_cast<uint64_t>(cols[col_start_op].sleb());
    c.start_op = start_op;
    time = static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(cols[col_time].sleb()));
    c.time = time;
    const uint64_t ndeps = cols[col_deps].count(1);
    deps.clear();
    for (uint64_t k = 0; k < ndeps && cols[col_deps].ok(); ++k) {
      const uint64_t back = cols[col_deps].uleb();
      if (back == 0 || back > i) return damaged();
      deps.push_back(static_cast<uint32_t>(i - back));
    }
    auto message = cols[col_message].string(wire::max_string);
    if (!message) return damaged();
    if (!message->empty() || !c.message.empty()) c.message.assign(*message);  // mostly none
    const uint64_t nothers = cols[col_others].count(1);
    c.other_actors.clear();
    for (uint64_t k = 0; k < nothers && cols[col_others].ok(); ++k) {
      const uint64_t a = cols[col_others].uleb();
      if (a >= nactors) return damaged();
      c.other_actors.push_back(actors[a]);
    }
    const uint64_t nops = cols[col_op_count].uleb();
    if (nops > cols[col_tag].remaining()) return damaged();
    c.ops.resize(nops);  // the ops of the change before are filled in again, keeping what they hold
    uint64_t own = c.start_op;
    for (Op& op : c.ops) {
      const uint8_t tag = cols[col_tag].byte();
      op.action = static_cast<Action>(tag & 0x07);
      op.insert = tag & tag_insert;
      op.before = op.insert && (tag & tag_key);  // since version 10
      const bool by_key = !op.insert && (tag & tag_key);
      if (op.before && !v10) return damaged();
      const uint8_t flags = v6   ? 0x07 | tag_insert | tag_key | tag_head | tag_same_obj | tag_recent_obj
                            : v4 ? 0x07 | tag_insert | tag_key | tag_head | tag_same_obj
                                 : 0x07 | tag_insert | tag_key;
      if (tag & ~flags || (tag & 0x07) > static_cast<uint8_t>(Action::Chars)) return damaged();
      if ((tag & tag_key) && (tag & tag_head)) return damaged();
      if ((tag & tag_same_obj) && (tag & tag_recent_obj)) return damaged();
      if (v4) {
        if (!(tag & tag_same_obj)) {
          RecentObjects::Named named;
          if (tag & tag_recent_obj) {
            const auto before = recent.back(cols[col_obj].uleb());
            if (!before) return damaged();
            named = *before;
          } else {
            named.obj = read_relative(cols[col_obj], cols[col_obj_actor], own);
          }
          if (named.obj == previous_obj) return damaged();  // one op, one way to write it
          previous_obj = named.obj;
          recent.name(named.obj, named.next);
        }
        op.obj = previous_obj;
      } else {
        op.obj = wire::read_id(cols[col_obj], UINT32_MAX);
      }
      op.key.clear();
      op.elem = OpId{};
      // In the column, for the state: it outlives the reading.
      std::string_view typed, in_column;
      if (by_key) {
        const auto key = keys.next(cols[col_key]);
        if (!key) return damaged();
        op.key.assign(key->text);
      } else if (!v4) {
        op.elem = read_relative(cols[col_elem], cols[col_elem_actor], own);
      } else if (!(tag & tag_head)) {
        const int64_t d = cols[col_elem].sleb();
        if (v6) {
          const uint64_t next = recent.next();
          op.elem.counter = next ? next + static_cast<uint64_t>(d) : own - static_cast<uint64_t>(d);
        } else {
          op.elem.counter = chain.follows(op.obj) ? chain.expected(own) + static_cast<uint64_t>(d) : own - static_cast<uint64_t>(d);
        }
        const uint64_t elem_actor = cols[col_elem_actor].uleb();
        if (op.elem.counter == 0 || elem_actor > UINT32_MAX) return damaged();  // the head has a flag of its own
        op.elem.actor = static_cast<uint32_t>(elem_actor);
      }
      if (!v6 && !by_key) chain = {op.obj, op.elem, op.insert, true};
      uint64_t width = 1;  // counters the op takes: a text insert's characters
      if (!v4 && (op.action == Action::Set || op.action == Action::Increment || op.action == Action::Chars)) {
        op.value = wire::read_scalar(cols[col_value]);
        width = op.width();
      } else if (op.action == Action::Set || op.action == Action::Increment || op.action == Action::Chars) {
        const uint8_t kind = op.action == Action::Chars ? static_cast<uint8_t>(ValueKind::Str) : cols[col_value].byte();
        if (kind == static_cast<uint8_t>(ValueKind::Str)) {
          const bool chars = op.action == Action::Chars;
          const auto text = cols[chars ? col_chars : col_str].take(cols[col_str_len].uleb());
          const bool ascii = chars ? in.chars_ascii : in.str_ascii;  // valid, a byte a character
          if (!text || (!ascii && !wire::valid_utf8(*text))) return damaged();
          (chars ? typed : in_column) = *text;
          if (chars) width = std::max<uint64_t>(1, ascii ? text->size() : wire::code_points(*text));
          // Into the string the op at this place in the change before held, when it did (a
          // change a keystroke: a character over a character).
          if (auto* held = std::get_if<std::string>(&op.value); held && held->size() == text->size()) {
            std::memcpy(held->data(), text->data(), text->size());
          } else if (held) {
            held->assign(*text);
          } else {
            op.value = std::string(*text);
          }
        } else if (v6 && wire::is_number(static_cast<ValueKind>(kind))) {
          op.value = wire::number_of(static_cast<ValueKind>(kind), numbers.read(cols[col_value]));
        } else {
          op.value = wire::read_scalar_of(cols[col_value], kind);
        }
      } else {
        op.value = std::monostate{};
      }
      const uint64_t npred = cols[col_pred_count].count(0);
      if (npred > cols[col_pred].remaining()) return damaged();
      op.pred.resize(npred);
      for (OpId& p : op.pred) p = read_relative(cols[col_pred], cols[col_pred_actor], own);
      // The same checks as an op read from a whole change.
      if (!op_sound(op, by_key, c.other_actors.size() + 1)) return damaged();
      // A text read from its column stays there; one read from a value column does not.
      if (const auto* text = set_text(op); text && values) values->add(c.actor, own, in_column.data() ? in_column : *text, in_column.data() != nullptr);
      if (values && !typed.empty()) {
        values->add_chars(typed_list(actor, c.actor), own, width, typed, !v8 || goes_on(op, own));
      }
      if (v6 && !by_key) recent.went_on(op, own, width);
      if (v8 && values && !by_key) note_ends(*values, c, op, own);
      own += width;
    }
    if (!wire::valid_utf8(c.message) || c.start_op == 0) return damaged();
    // A column that ran short reads as zeros from then on, which can do no harm before the
    // check at the end (a reading that fails throws its document away).
    each(i, c, deps, static_cast<size_t>(actor));
    const uint64_t run = v8 ? cols[col_run].uleb() : 0;
    if (run == 0) continue;
    // The changes going on from this one unwritten (see `step`): each the one before it with
    // the next counter, no message, and its op one character on.
    const uint64_t more = run >> 1;
    const bool forward = run & 1;
    if (more == 0 || more > longest_run || more > UINT32_MAX - 1 - i || c.ops.size() != 1) return damaged();
    Op& op = c.ops[0];
    const bool typing = op.action == Action::Chars;  // an insert, as every op of characters
    if (typing ? forward : op.action != Action::Delete || op.insert || op.elem.is_head()) return damaged();
    if (!typing && (forward ? op.elem.counter > UINT64_MAX - more : op.elem.counter <= more)) return damaged();
    c.message.clear();
    op.before = false;  // typing on goes after the character before, wherever the first went
    deps.assign(1, i);
    ByOp<TypedChars>::List* list = values && typing ? &typed_list(actor, c.actor) : nullptr;
    if constexpr (!std::is_same_v<std::decay_t<Runs>, std::nullptr_t>) {
      // All at once.
      if (typing) {
        const auto text = take_chars(cols[col_chars], more, in.chars_ascii);
        if (!text) return damaged();
        if (list && text->size() == more) {
          values->add_chars(*list, own, more, *text, true);
        } else if (list) {
          for (size_t at = 0, k = 0; at < text->size(); ++k) {
            const size_t from = at;
            base::utf8::next(*text, at);
            values->add_chars(*list, own + k, 1, text->substr(from, at - from), true);
          }
        }
      } else {
        const uint64_t from = op.elem.counter;
        op.elem.counter = forward ? from + more : from - more;
        const auto [first, last] =
            forward ? std::pair(from + 1, op.elem.counter) : std::pair(op.elem.counter, from - 1);
        if (values) values->ends.of(c.actor_at(op.elem.actor)).remove(first, last);
      }
      start_op = own + more - 1;
      recent.went_on(op, start_op, 1);
      runs(i + static_cast<uint32_t>(more), more, i, static_cast<size_t>(actor));
      i += static_cast<uint32_t>(more);
    } else {
      // One at a time.
      for (uint64_t k = 0; k < more; ++k, ++own) {
        c.start_op = start_op = own;
        if (typing) {
          const auto typed = take_chars(cols[col_chars], 1, in.chars_ascii);
          if (!typed) return damaged();
          op.elem = OpId{own - 1, 0};
          std::get<std::string>(op.value).assign(*typed);
          if (list) values->add_chars(*list, own, 1, *typed, true);
        } else {
          op.elem.counter = forward ? op.elem.counter + 1 : op.elem.counter - 1;
        }
        recent.went_on(op, own, 1);
        if (values) note_ends(*values, c, op, own);
        deps[0] = i++;
        each(i, c, deps, static_cast<size_t>(actor));
      }
    }
  }
  for (const auto& col : cols) {
    if (!col.ok() || !col.done()) return damaged();
  }
  return {};
}

}  // namespace crdt
