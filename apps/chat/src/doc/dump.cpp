/*
 * Serializes a document object to JSON by walking it recursively: dump_json looks up the object's
 * kind and hands it to a Dumper, whose value method writes scalars directly and recurses into map
 * and list one level deeper. All output accumulates in the public out string, and the pretty flag
 * controls only the line breaks, the two-space indentation and the space after colons.
 */
#include "doc/dump.h"

#include <cmath>
#include <cstdio>

#include "model/json_codec.h"

namespace chat {
namespace {

using crdt::Value;
using crdt::ValueKind;

class Dumper {
 public:
  Dumper(const crdt::ReadDoc& doc, bool pretty) : doc_(doc), pretty_(pretty) {}

  void value(const Value& v, int depth) {
    switch (v.kind) {
      case ValueKind::Null: out += "null"; return;
      case ValueKind::Bool: out += std::get<bool>(v.scalar) ? "true" : "false"; return;
      case ValueKind::Int: out += std::to_string(std::get<int64_t>(v.scalar)); return;
      case ValueKind::Str: json::write_string(out, std::get<std::string>(v.scalar)); return;
      case ValueKind::Uint: tagged("$uint", std::to_string(std::get<uint64_t>(v.scalar))); return;
      case ValueKind::Timestamp: tagged("$timestamp", std::to_string(std::get<crdt::Timestamp>(v.scalar).millis)); return;
      case ValueKind::Counter: tagged("$counter", std::to_string(std::get<crdt::Counter>(v.scalar).value)); return;
      case ValueKind::F64: {
        const double d = std::get<double>(v.scalar);
        char buf[32];
        // %.17g gives enough digits to read the same double back, and non-finite values, which
        // JSON cannot hold as numbers, are quoted as strings instead.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        tagged("$f64", std::isfinite(d) ? std::string(buf) : "\"" + std::string(buf) + "\"");
        return;
      }
      case ValueKind::Text: {
        std::string content;
        json::write_string(content, doc_.text(v.obj));
        tagged("$text", content);
        return;
      }
      case ValueKind::Map: map(v.obj, depth); return;
      case ValueKind::List: list(v.obj, depth); return;
    }
  }

  void map(crdt::ObjId obj, int depth) {
    const auto entries = doc_.entries(obj);
    // Empty containers stay on one line as {} and [], even when pretty.
    if (entries.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ',';
      newline(depth + 1);
      const std::string& key = entries[i].first;
      // A stored key "$uint" is written as "$$uint", so it cannot be mistaken for a tag.
      json::write_string(out, key.starts_with('$') ? "$" + key : key);
      out += pretty_ ? ": " : ":";
      value(entries[i].second, depth + 1);
    }
    newline(depth);
    out += '}';
  }

  void list(crdt::ObjId obj, int depth) {
    const auto values = doc_.values(obj);
    if (values.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      newline(depth + 1);
      value(values[i], depth + 1);
    }
    newline(depth);
    out += ']';
  }

  std::string out;

 private:
  void tagged(std::string_view tag, const std::string& inner) {
    out += "{\"";
    out += tag;
    out += pretty_ ? "\": " : "\":";
    out += inner;
    out += '}';
  }

  void newline(int depth) {
    if (!pretty_) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  const crdt::ReadDoc& doc_;
  bool pretty_;
};

}  // namespace

std::string dump_json(const crdt::ReadDoc& doc, crdt::ObjId obj, bool pretty) {
  Dumper d(doc, pretty);
  const auto type = doc.object_type(obj);
  // An id that names no object in the document dumps as null.
  if (!type) return "null";
  d.value(Value::object(*type, obj), 0);
  return d.out;
}

}  // namespace chat
