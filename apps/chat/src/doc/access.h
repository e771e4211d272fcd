#pragma once
// Typed reading and writing of the workspace document.
//
// Readers never fail: a missing key or a value of another kind reads as the type's
// default. Container creation is get-or-create and replaces a value of the wrong kind.
// Scalar writes that the library refuses are dropped (the document stays as it was);
// failing to create a container only happens with an unusable document and stops the
// program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.h"

namespace chat {

using crdt::ObjId;
using crdt::ReadDoc;
using crdt::Transaction;

std::optional<ObjId> get_map(const ReadDoc& doc, ObjId obj, std::string_view key);
std::optional<ObjId> get_list(const ReadDoc& doc, ObjId obj, std::string_view key);
std::optional<ObjId> get_text_obj(const ReadDoc& doc, ObjId obj, std::string_view key);
// The content of a text object; empty for a string scalar or anything else.
std::string get_text(const ReadDoc& doc, ObjId obj, std::string_view key);
// A string scalar; empty for a text object or anything else.
std::string get_str(const ReadDoc& doc, ObjId obj, std::string_view key);
// Signed, unsigned and timestamp integers as stored (unsigned reinterpreted), a counter's
// value, a float truncated toward zero and saturated (NaN is 0); 0 for anything else.
int64_t get_int(const ReadDoc& doc, ObjId obj, std::string_view key);
bool get_bool(const ReadDoc& doc, ObjId obj, std::string_view key);
bool has_key(const ReadDoc& doc, ObjId obj, std::string_view key);

// The same readings of a value already in hand (from entries() or values()).
std::string str_of(const crdt::Value& v);
int64_t int_of(const crdt::Value& v);
bool bool_of(const crdt::Value& v);

ObjId ensure_map(Transaction& tx, ObjId obj, std::string_view key);
ObjId ensure_list(Transaction& tx, ObjId obj, std::string_view key);
ObjId ensure_text(Transaction& tx, ObjId obj, std::string_view key);
// A new empty object under a key, replacing what was there. `what` names it if this fails.
ObjId put_object(Transaction& tx, ObjId obj, std::string_view key, crdt::ObjType type, std::string_view what);
// A new empty map at the end of a list.
ObjId append_map(Transaction& tx, ObjId list, std::string_view what);

void put_str(Transaction& tx, ObjId obj, std::string_view key, std::string_view value);
void put_int(Transaction& tx, ObjId obj, std::string_view key, int64_t value);
void put_bool(Transaction& tx, ObjId obj, std::string_view key, bool value);
void remove_key(Transaction& tx, ObjId obj, std::string_view key);
void remove_index(Transaction& tx, ObjId list, size_t index);
void splice(Transaction& tx, ObjId text, size_t pos, size_t deleted, std::string_view insert);
// Rewrites a text object to `content`, touching only the part that differs.
void rewrite_text(Transaction& tx, ObjId text, std::string_view content);

// Every map element of a list, in order, with its index; anything else is skipped.
template <class F>
void for_each_map(const ReadDoc& doc, ObjId list, F&& f) {
  const auto values = doc.values(list);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].kind == crdt::ValueKind::Map) f(values[i].obj, i);
  }
}

// Stops the program: an invariant of the document handle broke.
[[noreturn]] void internal_error(std::string_view what, std::string_view detail);

}  // namespace chat
