/*
 * Turns changes into bytes and back, and names each change by the SHA-256 of its bytes. An
 * encoding is a head (three magic bytes, a version byte, the actor, sequence number, first op
 * counter and time), the dependency hashes, the body from change_body.h, and, for a signed change,
 * a signature at the very end. signed_part cuts that signature off, so that signing and checking
 * see the same bytes. decode_change reads the whole encoding and refuses malformed fields,
 * trailing bytes, counters past the bound and dependencies out of order.
 */
#include "crdt/change.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>

#include "change_body.h"
#include "leb128.h"
#include "value_codec.h"

namespace crdt {
namespace {

using wire::max_string;
using wire::read_id;
using wire::read_scalar;

// The fourth byte is the version of an unsigned change; a signed one writes version_signed there,
// so only the first three bytes mark a change.
constexpr uint8_t magic[4] = {'R', 'V', 'C', 1};
constexpr uint8_t version_signed = 2;  // the same, with a signature at the end

}  // namespace

// A Chars op takes one op counter per code point of its string, and at least one; every other op
// takes one. Example: "abc" spans counters start_op to start_op + 2.
uint64_t Op::width() const {
  if (action != Action::Chars) return 1;
  const auto* s = std::get_if<std::string>(&value);
  return s ? std::max<size_t>(1, wire::code_points(*s)) : 1;
}

// The number of op counters the change uses from start_op on.
uint64_t Change::width() const {
  uint64_t n = 0;
  for (const Op& op : ops) n += op.width();
  return n;
}

void encode_change_head(std::vector<uint8_t>& out, const ActorId& actor, uint64_t seq, uint64_t start_op,
                        int64_t time, bool signed_change) {
  wire::put_bytes(out, magic, 3);
  out.push_back(signed_change ? version_signed : magic[3]);
  wire::put_bytes(out, actor.bytes.data(), 16);
  wire::put_uleb(out, seq);
  wire::put_uleb(out, start_op);
  wire::put_sleb(out, time);
}

void encode_change_deps(std::vector<uint8_t>& out, std::span<const ChangeHash> deps) {
  wire::put_uleb(out, deps.size());
  for (const auto& d : deps) wire::put_bytes(out, d.bytes.data(), 32);
}

void encode_change_body(std::vector<uint8_t>& out, const Change& c) { encode_body(out, c); }

std::vector<uint8_t> encode_change(const Change& c) {
  std::vector<uint8_t> out;
  out.reserve(64 + c.deps.size() * 32 + c.ops.size() * 16);
  encode_change_head(out, c.actor, c.seq, c.start_op, c.time, c.signature.has_value());
  encode_change_deps(out, c.deps);
  encode_change_body(out, c);
  // The signature goes last, so that signed_part can find it by its length alone.
  if (c.signature) wire::put_bytes(out, c.signature->data(), c.signature->size());
  return out;
}

std::span<const uint8_t> signed_part(std::span<const uint8_t> encoded) {
  // Whether a change is signed is read from its version byte and length only; anything else comes
  // back whole.
  const bool is_signed = encoded.size() >= 4 + sizeof(Signature) && encoded[3] == version_signed;
  return is_signed ? encoded.first(encoded.size() - sizeof(Signature)) : encoded;
}

base::Result<Change> decode_change(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != magic[0] || bytes[1] != magic[1] || bytes[2] != magic[2]) {
    return base::err("not a change");
  }
  if (bytes[3] != magic[3] && bytes[3] != version_signed) return base::err("change from a newer version");
  Change c;
  if (bytes[3] == version_signed) {
    // The signature is taken from the end, and the rest is parsed like an unsigned change; the
    // version byte is passed over by the skip below.
    if (bytes.size() < 4 + sizeof(Signature)) return base::err("truncated or malformed change");
    auto& signature = c.signature.emplace();
    std::copy(bytes.end() - static_cast<std::ptrdiff_t>(signature.size()), bytes.end(), signature.begin());
    bytes = signed_part(bytes);
  }
  wire::Reader r(bytes);
  r.skip(4);
  r.bytes(c.actor.bytes.data(), 16);
  c.seq = r.uleb();
  c.start_op = r.uleb();
  c.time = r.sleb();
  const uint64_t ndeps = r.count(32);
  c.deps.resize(ndeps);
  for (auto& d : c.deps) r.bytes(d.bytes.data(), 32);
  if (auto m = r.string(max_string); m && wire::valid_utf8(*m)) {
    c.message = std::string(*m);
  } else {
    r.fail();
  }
  const uint64_t nactors = r.count(16);
  c.other_actors.resize(nactors);
  for (auto& a : c.other_actors) r.bytes(a.bytes.data(), 16);
  // Ids in a change name their actor by index: 0 is the change's own actor, 1 to n its other
  // actors, so the bound is n + 1.
  const uint64_t actors = nactors + 1;
  const uint64_t nops = r.count(4);
  if (!r.ok()) return base::err("truncated or malformed change");
  // Zero is refused here: it is the head id that OpId::is_head tests for.
  if (c.seq == 0 || c.start_op == 0) return base::err("malformed change: zero sequence or counter");
  c.ops.resize(nops);
  for (Op& op : c.ops) {
    const uint8_t tag = r.byte();
    const uint8_t action = tag & 0x07;
    // The low three bits are the action; an action past Chars, or any bit besides the two flags,
    // fails the read.
    if (action > static_cast<uint8_t>(Action::Chars) || (tag & ~(0x07 | change_flag_insert | change_flag_key))) r.fail();
    op.action = static_cast<Action>(action);
    op.insert = tag & change_flag_insert;
    // The key flag means "before its element" on an insert, and "addressed by a map key" on
    // anything else.
    op.before = op.insert && (tag & change_flag_key);
    const bool by_key = !op.insert && (tag & change_flag_key);
    op.obj = read_id(r, actors);
    if (by_key) {
      const auto k = r.string(max_string);
      if (k && wire::valid_utf8(*k)) {
        op.key = std::string(*k);
      } else {
        r.fail();
      }
    } else {
      op.elem = read_id(r, actors);
    }
    if (op.action == Action::Set || op.action == Action::Increment || op.action == Action::Chars) {
      op.value = read_scalar(r);
    }
    const uint64_t npred = r.count(1);
    op.pred.resize(npred);
    for (OpId& p : op.pred) p = read_id(r, actors);
    if (!r.ok() || !op_sound(op, by_key, actors)) return base::err("truncated or malformed change");
  }
  if (!r.done()) return base::err("malformed change: trailing bytes");
  // Op counters stay below 2^53: exact as numbers in JSON and in every peer, and nowhere
  // near wrapping, which would give two ops one id and make later local writes impossible.
  uint64_t end = c.start_op;
  for (const Op& op : c.ops) {
    // Checked without overflowing: if start_op is max_op_counter - 2 and the ops are 1 and 3 wide,
    // the first leaves room for 1, and the second is refused.
    if (end > max_op_counter || op.width() > max_op_counter - end) {
      return base::err("malformed change: op counters past 2^53");
    }
    end += op.width();
  }
  // Dependencies are written in ascending order, once each, so that one change has one
  // encoding and one hash.
  for (size_t i = 1; i < c.deps.size(); ++i) {
    // Strictly ascending, so a repeated dependency is refused too.
    if (!(c.deps[i - 1] < c.deps[i])) return base::err("malformed change: dependencies out of order");
  }
  return c;
}

// The bytes are hashed as given, signature included when there is one.
ChangeHash hash_of(std::span<const uint8_t> encoded) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, encoded.size(), encoded.data());
  ChangeHash h;
  sha256_digest(&ctx, h.bytes.size(), h.bytes.data());
  return h;
}

}  // namespace crdt
