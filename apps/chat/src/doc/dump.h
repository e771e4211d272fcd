#pragma once
// The document (or one object of it) as deterministic JSON, for tools, tests and bug
// reports: map keys in ascending order, lists in order, and every kind told apart.
//
// Strings, signed integers, booleans and null are plain JSON. A text object is
// {"$text": content}; other kinds are {"$uint": n}, {"$f64": x}, {"$timestamp": ms} and
// {"$counter": n}. A map key that itself begins with "$" gets one more "$", so no map
// can be mistaken for one of these.

#include <string>

#include "crdt/document.h"

namespace chat {

std::string dump_json(const crdt::ReadDoc& doc, crdt::ObjId obj = crdt::root, bool pretty = false);

}  // namespace chat
