#pragma once
// The body of a change's encoding (its message, the other actors it names and its ops), into
// any vector of bytes: a plain one for a change on its own, a history's pooled arena for the
// changes it keeps; and what every op read must satisfy.

#include <algorithm>

#include "crdt/change.h"
#include "leb128.h"
#include "value_codec.h"

namespace crdt {

// What an op must satisfy beyond being read, whichever form it was stored in: `by_key`
// says it addresses a map key, `actors` how many actors its change can name. Inline: a
// snapshot's history checks every op with it. A key's UTF-8 is checked where it is read:
// a history's column of keys checks each key once, not at every op that names it.
inline bool op_sound(const Op& op, bool by_key, uint64_t actors) {
  const auto known = [&](OpId id) { return id.counter == 0 || id.actor < actors; };
  if (!known(op.obj) || !known(op.elem)) return false;
  if (op.before && (!op.insert || op.elem.is_head())) return false;
  if (by_key) {
    if (op.insert || op.key.empty() || !op.elem.is_head()) return false;
  } else if (!op.key.empty() || (!op.insert && op.elem.is_head())) {
    return false;
  }
  if (op.action == Action::Increment && !std::holds_alternative<int64_t>(op.value)) return false;
  if (op.insert && (op.action == Action::Delete || op.action == Action::Increment)) return false;
  if (op.action == Action::Chars) {
    const auto* s = std::get_if<std::string>(&op.value);
    if (!op.insert || !s || s->empty()) return false;
  }
  for (const OpId& p : op.pred) {
    if (p.is_head() || !known(p)) return false;
  }
  return true;
}

inline constexpr uint8_t change_flag_insert = 0x08;
inline constexpr uint8_t change_flag_key = 0x10;  // with `change_flag_insert`: an insert before its element

// The flags of an op's tag, in a change and in a history alike.
inline uint8_t op_flags(const Op& op) {
  const bool by_key = !op.insert && op.elem.is_head();
  return static_cast<uint8_t>((op.insert ? change_flag_insert : 0) | (by_key || op.before ? change_flag_key : 0));
}

// Writes into room made beforehand, as a plain pointer does: see `encode_body_into`.
struct RawOut {
  uint8_t* at;
  void push_back(uint8_t b) { *at++ = b; }
  uint8_t* end() const { return at; }
  template <class It>
  void insert(uint8_t*, It first, It last) {
    at = std::copy(first, last, at);
  }
};

// The most bytes `encode_body` writes for `c`: a number takes ten at most.
inline size_t body_bound(const Change& c) {
  size_t n = 30 + c.message.size() + 16 * c.other_actors.size();
  for (const Op& op : c.ops) {
    const auto* text = std::get_if<std::string>(&op.value);
    n += 62 + op.key.size() + (text ? text->size() : 0) + 15 * op.pred.size();
  }
  return n;
}

template <class Out>
void encode_body(Out& out, const Change& c);

// `encode_body` onto the end of `out`, room made for it at once: a change is mostly a few
// dozen bytes, each number written a byte at a time.
template <class Bytes>
void encode_body_into(Bytes& out, const Change& c) {
  const size_t at = out.size();
  out.resize(at + body_bound(c));
  RawOut raw{out.data() + at};
  encode_body(raw, c);
  out.resize(static_cast<size_t>(raw.at - out.data()));
}

template <class Out>
void encode_body(Out& out, const Change& c) {
  wire::put_string(out, c.message);
  wire::put_uleb(out, c.other_actors.size());
  for (const auto& a : c.other_actors) wire::put_bytes(out, a.bytes.data(), 16);
  wire::put_uleb(out, c.ops.size());
  for (const Op& op : c.ops) {
    const bool by_key = !op.insert && op.elem.is_head();
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(op.action) | op_flags(op)));
    wire::put_id(out, op.obj);
    if (by_key) {
      wire::put_string(out, op.key);
    } else {
      wire::put_id(out, op.elem);
    }
    if (op.action == Action::Set || op.action == Action::Increment || op.action == Action::Chars) {
      wire::put_scalar(out, op.value);
    }
    wire::put_uleb(out, op.pred.size());
    for (const OpId& p : op.pred) wire::put_id(out, p);
  }
}

}  // namespace crdt
