/*
 * Reads typed values out of a CRDT document with forgiving defaults, and writes values through a
 * transaction. Readers give an empty string, zero, false or nothing when a key is missing or holds
 * another kind, so callers need not check kinds. Writers that make objects pass a failure to
 * internal_error. Scalar puts, removals and splices discard their results.
 */
#include "doc/access.h"

#include <cmath>
#include <limits>

#include "base/check.h"
#include "ruvo_ui/doc_text.h"

namespace chat {
namespace {

using crdt::ObjType;
using crdt::Value;
using crdt::ValueKind;

// Gives the object id only when the value at key is an object of the asked kind; a missing key or
// another kind gives nothing.
std::optional<ObjId> object_of(const ReadDoc& doc, ObjId obj, std::string_view key, ValueKind kind) {
  const auto v = doc.get(obj, key);
  if (v && v->kind == kind) return v->obj;
  return std::nullopt;
}

// Reuses an object of the right kind at key; otherwise, e.g. when key is missing or holds a
// string, it puts a new object there.
ObjId ensure(Transaction& tx, ObjId obj, std::string_view key, ObjType type, ValueKind kind, std::string_view what) {
  if (auto existing = object_of(tx, obj, key, kind)) return *existing;
  return put_object(tx, obj, key, type, what);
}

}  // namespace

void internal_error(std::string_view what, std::string_view detail) { base::fatal(what, detail); }

std::optional<ObjId> get_map(const ReadDoc& doc, ObjId obj, std::string_view key) {
  return object_of(doc, obj, key, ValueKind::Map);
}
std::optional<ObjId> get_list(const ReadDoc& doc, ObjId obj, std::string_view key) {
  return object_of(doc, obj, key, ValueKind::List);
}
std::optional<ObjId> get_text_obj(const ReadDoc& doc, ObjId obj, std::string_view key) {
  return object_of(doc, obj, key, ValueKind::Text);
}

// A missing key or a non-text value gives an empty string, the same as empty text.
std::string get_text(const ReadDoc& doc, ObjId obj, std::string_view key) {
  const auto text = get_text_obj(doc, obj, key);
  return text ? doc.text(*text) : std::string();
}

// Only a Str value gives its string; any other kind, including a Text object, gives empty.
std::string str_of(const Value& v) {
  if (v.kind == ValueKind::Str) return std::get<std::string>(v.scalar);
  return {};
}

std::string get_str(const ReadDoc& doc, ObjId obj, std::string_view key) {
  const auto v = doc.get(obj, key);
  return v ? str_of(*v) : std::string();
}

// Int, Uint, Timestamp, Counter and F64 are folded into int64; any other kind, e.g. Str or Bool,
// gives 0.
int64_t int_of(const Value& v) {
  switch (v.kind) {
    case ValueKind::Int: return std::get<int64_t>(v.scalar);
    case ValueKind::Uint: return static_cast<int64_t>(std::get<uint64_t>(v.scalar));
    case ValueKind::Timestamp: return std::get<crdt::Timestamp>(v.scalar).millis;
    case ValueKind::Counter: return std::get<crdt::Counter>(v.scalar).value;
    // Doubles are clamped rather than cast out of range: NaN gives 0, 1e19 the maximum, -1e19 the
    // minimum, and -2.7 truncates to -2.
    case ValueKind::F64: {
      const double d = std::get<double>(v.scalar);
      if (std::isnan(d)) return 0;
      // The literal rounds to 2^63 as a double, so any d at or above 2^63, which does not fit
      // int64, is clamped.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    default: return 0;
  }
}

int64_t get_int(const ReadDoc& doc, ObjId obj, std::string_view key) {
  const auto v = doc.get(obj, key);
  return v ? int_of(*v) : 0;
}

// Only a Bool holding true counts; an Int 1 or a Str "true" gives false.
bool bool_of(const Value& v) { return v.kind == ValueKind::Bool && std::get<bool>(v.scalar); }

bool get_bool(const ReadDoc& doc, ObjId obj, std::string_view key) {
  const auto v = doc.get(obj, key);
  return v && bool_of(*v);
}

// True for a value of any kind.
bool has_key(const ReadDoc& doc, ObjId obj, std::string_view key) { return doc.get(obj, key).has_value(); }

// A failure to make the object goes to internal_error, labelled with what.
ObjId put_object(Transaction& tx, ObjId obj, std::string_view key, ObjType type, std::string_view what) {
  auto made = tx.put_object(obj, key, type);
  if (!made) internal_error(what, made.error());
  return *made;
}

ObjId ensure_map(Transaction& tx, ObjId obj, std::string_view key) {
  return ensure(tx, obj, key, ObjType::Map, ValueKind::Map, "put map");
}
ObjId ensure_list(Transaction& tx, ObjId obj, std::string_view key) {
  return ensure(tx, obj, key, ObjType::List, ValueKind::List, "put list");
}
ObjId ensure_text(Transaction& tx, ObjId obj, std::string_view key) {
  return ensure(tx, obj, key, ObjType::Text, ValueKind::Text, "put text");
}

// Inserting at the list's current length appends the new map at the end.
ObjId append_map(Transaction& tx, ObjId list, std::string_view what) {
  auto made = tx.insert_object(list, tx.length(list), ObjType::Map);
  if (!made) internal_error(what, made.error());
  return *made;
}

// Scalar puts, removals and splices discard the transaction's result, so a failure in them is not
// reported.
void put_str(Transaction& tx, ObjId obj, std::string_view key, std::string_view value) {
  (void)tx.put(obj, key, std::string(value));
}
void put_int(Transaction& tx, ObjId obj, std::string_view key, int64_t value) { (void)tx.put(obj, key, value); }
void put_bool(Transaction& tx, ObjId obj, std::string_view key, bool value) { (void)tx.put(obj, key, value); }
void remove_key(Transaction& tx, ObjId obj, std::string_view key) { (void)tx.remove(obj, key); }
void remove_index(Transaction& tx, ObjId list, size_t index) { (void)tx.remove(list, index); }
void splice(Transaction& tx, ObjId text, size_t pos, size_t deleted, std::string_view insert) {
  (void)tx.splice_text(text, pos, deleted, insert);
}
// The whole new content goes to ruvo_ui::doc::splice_text_diffed, whose result is discarded as
// well.
void rewrite_text(Transaction& tx, ObjId text, std::string_view content) {
  (void)ruvo_ui::doc::splice_text_diffed(tx, text, content);
}

}  // namespace chat
