#pragma once
// Ids and scalar values on the wire, shared by changes and snapshots.

#include <cstring>

#include "crdt/types.h"
#include "leb128.h"

namespace crdt::wire {

constexpr size_t max_string = 64ull << 20;

template <class Out>
inline void put_id(Out& out, OpId id) {
  put_uleb(out, id.counter);
  if (id.counter != 0) put_uleb(out, id.actor);
}

// A scalar without its kind byte, for a reader that knows the kind (see `read_scalar_of`).
template <class Out>
inline void put_scalar_of(Out& out, const Scalar& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          put_sleb(out, x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          put_uleb(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          uint64_t bits;
          std::memcpy(&bits, &x, 8);
          for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_string(out, x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          put_sleb(out, x.millis);
        } else if constexpr (std::is_same_v<T, Counter>) {
          put_sleb(out, x.value);
        }
      },
      v);
}

template <class Out>
inline void put_scalar(Out& out, const Scalar& v) {
  out.push_back(static_cast<uint8_t>(v.index()));
  put_scalar_of(out, v);
}

// Integers, unsigned integers, times and counters: the scalars a column can write as their
// difference from the one before (wrapping), so that values which grow together, such as
// times, take a byte or two.
inline bool is_number(ValueKind k) {
  return k == ValueKind::Int || k == ValueKind::Uint || k == ValueKind::Timestamp || k == ValueKind::Counter;
}

struct Numbers {
  uint64_t previous = 0;

  template <class Out>
  void put(Out& out, uint64_t bits) {
    put_sleb(out, static_cast<int64_t>(bits - previous));
    previous = bits;
  }
  uint64_t read(Reader& r) { return previous += static_cast<uint64_t>(r.sleb()); }
};

// A number's bits, as an entry of the state holds them.
inline uint64_t number_bits(const Scalar& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (const auto* t = std::get_if<Timestamp>(&v)) return static_cast<uint64_t>(t->millis);
  if (const auto* c = std::get_if<Counter>(&v)) return static_cast<uint64_t>(c->value);
  return 0;
}

inline Scalar number_of(ValueKind k, uint64_t bits) {
  const auto i = static_cast<int64_t>(bits);
  switch (k) {
    case ValueKind::Uint: return bits;
    case ValueKind::Timestamp: return Timestamp{i};
    case ValueKind::Counter: return Counter{i};
    default: return i;
  }
}

inline OpId read_id(Reader& r, uint64_t actors) {
  OpId id;
  id.counter = r.uleb();
  if (id.counter != 0) {
    const uint64_t a = r.uleb();
    if (a >= actors) return r.fail(), id;  // a known actor all the same, until the check
    id.actor = static_cast<uint32_t>(a);
  }
  return id;
}

// A scalar whose kind byte (`kind`) has been read already.
inline Scalar read_scalar_of(Reader& r, uint8_t kind) {
  switch (kind) {
    case 0:
      return std::monostate{};
    case 1: {
      const uint8_t b = r.byte();
      if (b > 1) r.fail();
      return b == 1;
    }
    case 2:
      return r.sleb();
    case 3:
      return r.uleb();
    case 4: {
      uint8_t raw[8];
      r.bytes(raw, 8);
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(raw[i]) << (8 * i);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    case 5: {
      auto s = r.string(max_string);
      if (!s || !valid_utf8(*s)) {
        r.fail();
        return std::string();
      }
      return std::string(*s);
    }
    case 6:
      return Timestamp{r.sleb()};
    case 7:
      return Counter{r.sleb()};
    default:
      r.fail();
      return std::monostate{};
  }
}

inline Scalar read_scalar(Reader& r) { return read_scalar_of(r, r.byte()); }

}  // namespace crdt::wire
