#include "crdt/document.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <unordered_map>

#include "leb128.h"
#include "history.h"
#include "op_set.h"

namespace crdt {
namespace {

uint64_t next_revision() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Changes whose dependencies have not arrived wait, up to a bound in number and in bytes for
// each sender, so that a peer sending junk can neither take all memory nor keep out the
// changes of others; and a bound for all of them together.
constexpr size_t max_waiting = 25'000;
constexpr size_t max_waiting_bytes = size_t{16} << 20;
constexpr size_t max_waiting_bytes_all = size_t{256} << 20;

// A change's time is for people reading the history: the kernel's coarse clock (a few
// milliseconds behind at most) is plenty, and far cheaper than the precise one on every
// keystroke.
int64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

// The changes a document holds, and those waiting for their dependencies.
struct Document::History : crdt::History {
  ActorId actor;
  // A change waiting, as it arrived, with how many of its dependencies are not here yet.
  struct Waiting {
    std::vector<uint8_t> bytes;
    size_t missing = 0;
    uint64_t from = 0;
  };
  struct Sender {
    size_t changes = 0;
    size_t bytes = 0;
  };
  std::map<uint64_t, Sender> senders;  // of the changes waiting
  std::unordered_map<ChangeHash, Waiting> waiting;
  // Each missing dependency, with the changes waiting for it: the arrival of one wakes
  // exactly those. Ordered, not hashed: a sender names these hashes as it likes, and could
  // name many that share a bucket.
  std::multimap<ChangeHash, ChangeHash> waiting_for;
  size_t waiting_bytes = 0;
};

Document::Document() : Document(ActorId::random()) {}

Document::Document(ActorId actor)
    : ops_(std::make_unique<OpSet>()), history_(std::make_unique<History>()), revision_(next_revision()) {
  history_->actor = actor;
  ops_->actor_index(actor);
}

Document::~Document() = default;

const ActorId& Document::actor() const { return history_->actor; }

void Document::set_actor(ActorId actor) {
  if (history_->last_seq(history_->actor) != 0) return;  // this actor has written already
  history_->actor = actor;
  ops_->actor_index(actor);
}

const ActorId& Document::actor_of(OpId id) const { return ops_->actor(id.actor); }

Transaction Document::transaction() { return Transaction(*this); }

void Document::set_signer(Signer signer) { signer_ = std::move(signer); }
void Document::set_verifier(Verifier verifier) { verifier_ = std::move(verifier); }

std::vector<ChangeHash> Document::heads() const {
  std::vector<ChangeHash> out;
  for (uint32_t h : history_->heads()) out.push_back(history_->hash(h));
  std::sort(out.begin(), out.end());
  return out;
}

size_t Document::change_count() const { return history_->size(); }
size_t Document::waiting_changes() const { return history_->waiting.size(); }

std::vector<std::pair<ChangeHash, std::span<const uint8_t>>> Document::waiting() const {
  std::vector<std::pair<ChangeHash, std::span<const uint8_t>>> out;
  out.reserve(history_->waiting.size());
  for (const auto& [hash, w] : history_->waiting) out.emplace_back(hash, w.bytes);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool Document::adopt(Document&& other) {
  if (in_transaction_ || other.in_transaction_ || change_count() != 0 || waiting_changes() != 0) return false;
  // A document that checks signatures takes no history it has not checked: change by change.
  if (verifier_) return false;
  const ActorId self = history_->actor;
  ops_ = std::move(other.ops_);
  history_ = std::move(other.history_);
  history_->actor = self;  // its next change numbers on from any of its own in the history
  ops_->actor_index(self);
  revision_ = next_revision();
  return true;
}

bool Document::has_change(const ChangeHash& hash) const { return history_->find(hash).has_value(); }

namespace {

// Positions of the changes not reachable from `heads`, in history order.
std::vector<uint32_t> missing_from(History& h, std::span<const ChangeHash> heads) {
  std::vector<bool> known(h.size(), false);
  std::vector<uint32_t> stack;
  for (const ChangeHash& head : heads)
    if (auto i = h.find(head)) stack.push_back(*i);
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    if (known[i]) continue;
    known[i] = true;
    for (uint32_t d : h.deps(i)) stack.push_back(d);
  }
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < h.size(); ++i)
    if (!known[i]) out.push_back(i);
  return out;
}

}  // namespace

std::vector<Change> Document::changes_since(std::span<const ChangeHash> heads) const {
  std::vector<Change> out;
  for (uint32_t i : missing_from(*history_, heads)) out.push_back(history_->change(i));
  return out;
}

std::vector<std::vector<uint8_t>> Document::encoded_changes_since(std::span<const ChangeHash> heads) const {
  std::vector<std::vector<uint8_t>> out;
  encoded_changes_since(heads, [&](std::vector<uint8_t> change) {
    out.push_back(std::move(change));
    return true;
  });
  return out;
}

void Document::encoded_changes_since(std::span<const ChangeHash> heads,
                                     const std::function<bool(std::vector<uint8_t>)>& take) const {
  for (uint32_t i : missing_from(*history_, heads)) {
    if (!take(history_->encoded(i))) return;
  }
}

std::vector<std::vector<uint8_t>> Document::encoded_changes_from(size_t first) const {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = first; i < history_->size(); ++i) out.push_back(history_->encoded(static_cast<uint32_t>(i)));
  return out;
}

std::vector<ChangeHash> Document::history_sample() const {
  std::vector<ChangeHash> out;
  const size_t n = history_->size();
  for (size_t back = 1; back <= n; back *= 2) out.push_back(history_->hash(static_cast<uint32_t>(n - back)));
  return out;
}

base::Result<void> Document::apply_encoded(std::span<const std::vector<uint8_t>> changes, uint64_t from) {
  if (in_transaction_) return base::err("a transaction is open");
  for (const auto& bytes : changes) {
    auto c = decode_change(bytes);
    if (!c) return base::err(c.error());
    // Decoding is strict, so these bytes are the change's one encoding: hash them as they are.
    if (auto r = receive(*c, hash_of(bytes), bytes, from); !r) return r;
  }
  return {};
}

base::Result<void> Document::apply_changes(std::span<const Change> changes, uint64_t from) {
  if (in_transaction_) return base::err("a transaction is open");
  for (const Change& c : changes) {
    // Through the decoder, so that a change handed over as a value gets every check that
    // one arriving as bytes does (actors it names, the order of its dependencies, counters).
    const std::vector<uint8_t> bytes = encode_change(c);
    auto checked = decode_change(bytes);
    if (!checked) return base::err(checked.error());
    if (auto r = receive(*checked, hash_of(bytes), bytes, from); !r) return r;
  }
  return {};
}

base::Result<void> Document::receive(const Change& c, const ChangeHash& hash, std::span<const uint8_t> bytes,
                                     uint64_t from) {
  History& h = *history_;
  // Each actor's changes form a line, so one numbered past its actor's last here cannot be
  // here yet; asking by hash would hash the whole history loaded from a snapshot, which a
  // file's appended records would otherwise pay for on every load.
  const bool may_be_here = c.seq <= h.last_seq(c.actor);
  if ((may_be_here && h.find(hash)) || h.waiting.count(hash)) return {};  // already here
  if (verifier_ && !(c.signature && verifier_(c.actor, signed_part(bytes), *c.signature))) {
    return base::err("change refused: not signed by its actor's key");
  }
  const size_t missing = static_cast<size_t>(
      std::count_if(c.deps.begin(), c.deps.end(), [&](const ChangeHash& d) { return !h.find(d).has_value(); }));
  if (missing > 0) {
    History::Sender& sender = h.senders[from];
    if (sender.changes >= max_waiting || bytes.size() > max_waiting_bytes - sender.bytes ||
        bytes.size() > max_waiting_bytes_all - h.waiting_bytes) {
      if (sender.changes == 0) h.senders.erase(from);
      return base::err("too many changes waiting for their dependencies");
    }
    for (const ChangeHash& d : c.deps) {
      if (!h.find(d)) h.waiting_for.emplace(d, hash);
    }
    h.waiting.emplace(hash, History::Waiting{std::vector<uint8_t>(bytes.begin(), bytes.end()), missing, from});
    h.waiting_bytes += bytes.size();
    ++sender.changes;
    sender.bytes += bytes.size();
    return {};
  }
  if (auto r = apply_one(c, hash); !r) return r;
  drain_waiting(hash);
  return {};
}

void Document::drain_waiting(const ChangeHash& arrived) {
  History& h = *history_;
  if (h.waiting.empty()) return;
  std::vector<ChangeHash> applied{arrived};
  while (!applied.empty()) {
    const ChangeHash dep = applied.back();
    applied.pop_back();
    const auto [first, last] = h.waiting_for.equal_range(dep);
    std::vector<ChangeHash> woken;
    for (auto it = first; it != last; ++it) woken.push_back(it->second);
    h.waiting_for.erase(first, last);
    for (const ChangeHash& hash : woken) {
      const auto it = h.waiting.find(hash);
      if (it == h.waiting.end() || --it->second.missing > 0) continue;
      const std::vector<uint8_t> bytes = std::move(it->second.bytes);
      h.waiting_bytes -= bytes.size();
      if (auto s = h.senders.find(it->second.from); s != h.senders.end()) {
        s->second.bytes -= bytes.size();
        if (--s->second.changes == 0) h.senders.erase(s);
      }
      h.waiting.erase(it);
      // A waiting change that turns out not to fit is dropped, as it would have been
      // refused had it arrived in order; so are the ones waiting for it, in time.
      const auto c = decode_change(bytes);
      if (c && apply_one(*c, hash)) applied.push_back(hash);
    }
  }
}

base::Result<void> Document::apply_one(const Change& c, const ChangeHash& hash) {
  History& h = *history_;
  const uint64_t last = h.last_seq(c.actor);
  if (c.seq != last + 1) {
    return base::err(c.seq <= last ? "change conflicts with one already here (same actor and sequence number)"
                                   : "change skips a sequence number of its actor");
  }
  // Two ops with one id would read differently on replicas that met them in another order,
  // which no sync could mend: an actor's changes take op counters on from its last one.
  if (c.start_op < h.next_op(c.actor)) return base::err("change refused: its op ids overlap its actor's earlier change");
  // Its own earlier change must be among its ancestors; the seq check plus dependencies on
  // the previous change keep every actor's history a line.
  std::vector<uint32_t> actor_map(c.other_actors.size() + 1);
  actor_map[0] = ops_->actor_index(c.actor);
  for (size_t i = 0; i < c.other_actors.size(); ++i) actor_map[i + 1] = ops_->actor_index(c.other_actors[i]);
  const ActorMap actors{actor_map};

  // Check every op before applying any: a change applies whole or not at all.
  Made made;
  uint64_t counter = c.start_op;
  for (const Op& op : c.ops) {
    const OpId id{counter, actor_map[0]};
    if (auto ok = ops_->check(op, id, made, actors); !ok) return base::err("change refused: " + ok.error());
    ops_->note_made(op, id, made, actors);
    counter += op.width();
  }
  counter = c.start_op;
  for (const Op& op : c.ops) {
    ops_->apply(op, OpId{counter, actor_map[0]}, actors);
    counter += op.width();
  }
  revision_ = next_revision();

  h.add_remote(c, hash);
  return {};
}

void Document::write_snapshot(std::vector<uint8_t>& out) const {
  StringStore named;
  SetValues values(named);
  history_->write(out, &values);
  ops_->write(out, values);
}

base::Result<std::unique_ptr<Document>> Document::read_snapshot(std::span<const uint8_t> bytes, ActorId actor,
                                                                uint8_t format, std::shared_ptr<const void> keep) {
  auto doc = std::make_unique<Document>(actor);
  wire::Reader r(bytes);
  // Texts the state names go straight where the state keeps its strings.
  SetValues values(doc->ops_->strings());
  if (auto h = doc->history_->read(r, format, &values, std::move(keep)); !h) return base::err(h.error());
  if (auto o = doc->ops_->read(r, format, values); !o) return base::err(o.error());
  doc->revision_ = next_revision();
  if (!r.done()) return base::err("damaged document: trailing bytes");
  // The new actor joins the actor table with its first change, so that saving an
  // untouched document gives back the same bytes.
  return doc;
}

std::optional<ObjType> Document::object_type(ObjId obj) const { return ops_->type_of(obj); }
std::optional<Value> Document::get(ObjId obj, std::string_view key) const { return ops_->get(obj, key); }
std::optional<Value> Document::get(ObjId obj, size_t index) const { return ops_->get(obj, index); }
std::vector<Value> Document::get_all(ObjId obj, std::string_view key) const { return ops_->get_all(obj, key); }
std::vector<std::string> Document::keys(ObjId obj) const { return ops_->keys(obj); }
size_t Document::length(ObjId obj) const { return ops_->length(obj); }
std::string Document::text(ObjId obj) const { return ops_->text(obj); }
std::vector<std::pair<std::string, Value>> Document::entries(ObjId map) const { return ops_->entries(map); }
std::vector<Value> Document::values(ObjId list) const { return ops_->values(list); }

// ---- transactions ----------------------------------------------------------------------

Transaction::Transaction(Document& doc) : doc_(&doc) {
  if (doc.in_transaction_) {
    // One writer at a time: a nested transaction would interleave two changes' counters.
    open_ = false;
    return;
  }
  doc.in_transaction_ = true;
  doc.pending_.clear();
  doc.pending_message_.clear();
  doc.pending_start_ = doc.pending_next_ = doc.ops_->max_op() + 1;
  doc.self_ = doc.ops_->actor_index(doc.history_->actor);
}

Transaction::Transaction(Transaction&& other) noexcept : doc_(other.doc_), open_(other.open_) { other.open_ = false; }

Transaction::~Transaction() {
  if (open_) commit();
}

uint64_t Transaction::revision() const { return doc_->revision(); }
uint64_t Transaction::touched(ObjId obj) const { return doc_->touched(obj); }
uint64_t Document::touched(ObjId obj) const { return ops_->touched(obj); }
std::optional<std::vector<ObjId>> Transaction::touched_elements(ObjId list, uint64_t since) const {
  return doc_->touched_elements(list, since);
}
std::optional<std::vector<ObjId>> Document::touched_elements(ObjId list, uint64_t since) const {
  return ops_->touched_elements(list, since);
}

size_t Transaction::pending_ops() const { return open_ ? doc_->pending_.size() : 0; }

void Transaction::set_message(std::string message) {
  if (open_) doc_->pending_message_ = std::move(message);
}

base::Result<OpId> Transaction::add(Op op) {
  if (!open_) return base::err("the transaction is closed");
  Document& d = *doc_;
  const OpId id{d.pending_next_, d.self_};
  if (auto ok = d.ops_->check(op, id, Made{}); !ok) return base::err(ok.error());
  d.ops_->apply(op, id);
  d.revision_ = next_revision();
  d.pending_next_ += op.width();
  d.pending_.push_back(std::move(op));
  return id;
}

bool Transaction::commit() {
  if (!open_) return false;
  open_ = false;
  Document& d = *doc_;
  d.in_transaction_ = false;
  if (d.pending_.empty()) return false;

  Document::History& h = *d.history_;
  Change c;
  c.actor = h.actor;
  c.seq = h.last_seq(h.actor) + 1;
  c.start_op = d.pending_start_;
  c.time = now_millis();
  c.message = std::move(d.pending_message_);
  // Renumber actors from the document's table to the change's own list.
  std::vector<int64_t>& local = d.actor_scratch_;
  local.assign(d.ops_->actor_count(), -1);
  const uint32_t self = d.ops_->actor_index(h.actor);
  local[self] = 0;
  auto to_change = [&](OpId id) -> OpId {
    if (id.counter == 0) return id;
    if (local[id.actor] < 0) {
      c.other_actors.push_back(d.ops_->actor(id.actor));
      local[id.actor] = static_cast<int64_t>(c.other_actors.size());
    }
    return OpId{id.counter, static_cast<uint32_t>(local[id.actor])};
  };
  c.ops = std::move(d.pending_);
  d.pending_.clear();
  for (Op& op : c.ops) {
    op.obj = to_change(op.obj);
    op.elem = to_change(op.elem);
    for (OpId& p : op.pred) p = to_change(p);
  }
  d.deps_scratch_.assign(h.heads().begin(), h.heads().end());
  h.add_local(c, d.deps_scratch_);
  if (d.signer_) h.sign(static_cast<uint32_t>(h.size() - 1), d.signer_);
  d.pending_ = std::move(c.ops);  // keep the buffer for the next transaction
  d.pending_.clear();
  return true;
}

std::optional<ObjType> Transaction::object_type(ObjId obj) const { return doc_->object_type(obj); }
std::optional<Value> Transaction::get(ObjId obj, std::string_view key) const { return doc_->get(obj, key); }
std::optional<Value> Transaction::get(ObjId obj, size_t index) const { return doc_->get(obj, index); }
std::vector<Value> Transaction::get_all(ObjId obj, std::string_view key) const { return doc_->get_all(obj, key); }
std::vector<std::string> Transaction::keys(ObjId obj) const { return doc_->keys(obj); }
size_t Transaction::length(ObjId obj) const { return doc_->length(obj); }
std::string Transaction::text(ObjId obj) const { return doc_->text(obj); }
std::vector<std::pair<std::string, Value>> Transaction::entries(ObjId map) const { return doc_->entries(map); }
std::vector<Value> Transaction::values(ObjId list) const { return doc_->values(list); }

base::Result<void> Transaction::put(ObjId obj, std::string_view key, Scalar value) {
  if (key.empty()) return base::err("empty map key");
  if (const auto* s = std::get_if<std::string>(&value); s && !wire::valid_utf8(*s)) return base::err("invalid UTF-8");
  if (!wire::valid_utf8(key)) return base::err("invalid UTF-8 in key");
  Op op;
  op.action = Action::Set;
  op.obj = obj;
  op.key = std::string(key);
  op.value = std::move(value);
  op.pred = doc_->ops_->current_ids(obj, key);
  auto r = add(std::move(op));
  if (!r) return base::err(r.error());
  return {};
}

base::Result<ObjId> Transaction::put_object(ObjId obj, std::string_view key, ObjType type) {
  if (key.empty()) return base::err("empty map key");
  if (!wire::valid_utf8(key)) return base::err("invalid UTF-8 in key");
  Op op;
  op.action = type == ObjType::Map ? Action::MakeMap : type == ObjType::List ? Action::MakeList : Action::MakeText;
  op.obj = obj;
  op.key = std::string(key);
  op.pred = doc_->ops_->current_ids(obj, key);
  return add(std::move(op));
}

namespace {
const Sequence* list_at(const OpSet& ops, ObjId list) {
  const Sequence* seq = ops.sequence(list);
  return seq && ops.type_of(list) == ObjType::List ? seq : nullptr;
}

base::Result<Anchor> list_anchor(const OpSet& ops, ObjId list, size_t index) {
  const Sequence* seq = list_at(ops, list);
  if (!seq) return base::err("not a list");
  if (index > seq->length()) return base::err("index out of range");
  return seq->anchor_for(index);
}

base::Result<OpId> list_element(const OpSet& ops, ObjId list, size_t index) {
  const Sequence* seq = list_at(ops, list);
  if (!seq) return base::err("not a list");
  if (index >= seq->length()) return base::err("index out of range");
  return seq->id_at(index);
}

void anchor(Op& op, Anchor at) {
  op.insert = true;
  op.elem = at.ref;
  op.before = at.before;
}
}  // namespace

base::Result<void> Transaction::insert(ObjId list, size_t index, Scalar value) {
  if (const auto* s = std::get_if<std::string>(&value); s && !wire::valid_utf8(*s)) return base::err("invalid UTF-8");
  auto at = list_anchor(*doc_->ops_, list, index);
  if (!at) return base::err(at.error());
  Op op;
  op.action = Action::Set;
  op.obj = list;
  anchor(op, *at);
  op.value = std::move(value);
  auto r = add(std::move(op));
  if (!r) return base::err(r.error());
  return {};
}

base::Result<ObjId> Transaction::insert_object(ObjId list, size_t index, ObjType type) {
  auto at = list_anchor(*doc_->ops_, list, index);
  if (!at) return base::err(at.error());
  Op op;
  op.action = type == ObjType::Map ? Action::MakeMap : type == ObjType::List ? Action::MakeList : Action::MakeText;
  op.obj = list;
  anchor(op, *at);
  return add(std::move(op));
}

base::Result<void> Transaction::set(ObjId list, size_t index, Scalar value) {
  if (const auto* s = std::get_if<std::string>(&value); s && !wire::valid_utf8(*s)) return base::err("invalid UTF-8");
  auto target = list_element(*doc_->ops_, list, index);
  if (!target) return base::err(target.error());
  Op op;
  op.action = Action::Set;
  op.obj = list;
  op.elem = *target;
  op.value = std::move(value);
  op.pred = doc_->ops_->current_ids_at(list, *target);
  auto r = add(std::move(op));
  if (!r) return base::err(r.error());
  return {};
}

base::Result<void> Transaction::remove(ObjId obj, std::string_view key) {
  auto pred = doc_->ops_->current_ids(obj, key);
  if (doc_->ops_->type_of(obj) != ObjType::Map) return base::err("not a map");
  if (pred.empty()) return {};  // nothing there: nothing to delete
  Op op;
  op.action = Action::Delete;
  op.obj = obj;
  op.key = std::string(key);
  op.pred = std::move(pred);
  auto r = add(std::move(op));
  if (!r) return base::err(r.error());
  return {};
}

base::Result<void> Transaction::remove(ObjId list, size_t index) {
  const auto type = doc_->ops_->type_of(list);
  if (type == ObjType::Text) return splice_text(list, index, 1, {});
  auto target = list_element(*doc_->ops_, list, index);
  if (!target) return base::err(target.error());
  Op op;
  op.action = Action::Delete;
  op.obj = list;
  op.elem = *target;
  op.pred = doc_->ops_->current_ids_at(list, *target);
  auto r = add(std::move(op));
  if (!r) return base::err(r.error());
  return {};
}

base::Result<void> Transaction::increment(ObjId obj, std::string_view key, int64_t by) {
  const auto current = doc_->ops_->get(obj, key);
  if (!current || current->kind != ValueKind::Counter) return base::err("not a counter");
  Op op;
  op.action = Action::Increment;
  op.obj = obj;
  op.key = std::string(key);
  op.value = by;
  op.pred = doc_->ops_->current_ids(obj, key);
  auto r = add(std::move(op));
  if (!r) return base::err(r.error());
  return {};
}

base::Result<void> Transaction::splice_text(ObjId text, size_t pos, size_t deleted, std::string_view insert) {
  const OpSet& ops = *doc_->ops_;
  const auto length = ops.text_length(text);
  if (!length) return base::err("not a text");
  if (pos > *length || deleted > *length - pos) return base::err("splice out of range");
  if (!wire::valid_utf8(insert)) return base::err("invalid UTF-8");
  // Characters put into an empty text go after the head: a new text stays flat.
  const Sequence* seq = *length == 0 ? nullptr : ops.sequence(text);
  for (size_t i = 0; i < deleted; ++i) {
    Op op;
    op.action = Action::Delete;
    op.obj = text;
    op.elem = seq->id_at(pos);
    auto r = add(std::move(op));
    if (!r) return base::err(r.error());
  }
  if (!insert.empty()) {
    Op op;
    op.action = Action::Chars;
    op.obj = text;
    anchor(op, seq ? seq->anchor_for(pos) : Anchor{});
    op.value = std::string(insert);
    auto r = add(std::move(op));
    if (!r) return base::err(r.error());
  }
  return {};
}

}  // namespace crdt
