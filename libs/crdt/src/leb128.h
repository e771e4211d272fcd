#pragma once
// Variable-length integers (LEB128) and a bounds-checked reader.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace crdt::wire {

// Writers append to any vector of bytes, whatever allocates it.
template <class Out>
inline void put_uleb(Out& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// The shortest signed encoding of `v` into `out` (room for ten bytes); returns its length.
inline size_t sleb_bytes(int64_t v, uint8_t* out) {
  for (size_t n = 0;;) {
    const uint8_t b = v & 0x7f;
    v >>= 7;
    const bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    out[n++] = done ? b : (b | 0x80);
    if (done) return n;
  }
}

inline size_t sleb_length(int64_t v) {
  size_t n = 1;
  for (; (v >> 6) != 0 && (v >> 6) != -1; v >>= 7) ++n;
  return n;
}

template <class Out>
inline void put_sleb(Out& out, int64_t v) {
  uint8_t b[10];
  out.insert(out.end(), b, b + sleb_bytes(v, b));
}

template <class Out>
inline void put_bytes(Out& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

template <class Out>
inline void put_string(Out& out, std::string_view s) {
  put_uleb(out, s.size());
  put_bytes(out, s.data(), s.size());
}

// Reads never run past the end; after the first failure every read fails and `ok` is false.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool ok() const { return ok_; }
  bool done() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }

  // One byte is by far the most common length: read inline, the rest apart.
  uint64_t uleb() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    return uleb_long();
  }

  int64_t sleb() {
    if (p_ != end_ && *p_ < 0x80) {
      const uint8_t b = *p_++;
      return static_cast<int64_t>(b ^ 0x40) - 0x40;  // seven bits, the top one the sign
    }
    return sleb_long();
  }

  uint8_t byte() {
    if (p_ == end_) return static_cast<uint8_t>(fail());
    return *p_++;
  }

  bool bytes(void* out, size_t n) {
    if (remaining() < n) return fail(), false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }

  void skip(size_t n) {
    if (remaining() < n) {
      fail();
      return;
    }
    p_ += n;
  }

  std::optional<std::string_view> string(size_t max_len) {
    const uint64_t n = uleb();
    if (!ok_ || n > max_len) return fail(), std::nullopt;
    return take(n);
  }

  // The next `n` bytes as text (not checked to be UTF-8).
  std::optional<std::string_view> take(uint64_t n) {
    if (!ok_ || n > remaining()) return fail(), std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  // A count of items each at least `min_item_bytes` long: refused when the rest of the
  // input cannot hold that many, before anything is allocated for them.
  uint64_t count(size_t min_item_bytes) {
    const uint64_t n = uleb();
    if (!ok_ || (min_item_bytes > 0 && n > remaining() / min_item_bytes)) return fail();
    return n;
  }

  uint64_t fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }

 private:
  [[gnu::noinline]] uint64_t uleb_long() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return fail();
      const uint8_t b = *p_++;
      if (shift == 63 && (b & 0x7e)) return fail();  // more than 64 bits
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        // The shortest form only: one value, one encoding, so hashes are canonical.
        if (b == 0 && shift > 0) return fail();
        return v;
      }
    }
    return fail();
  }

  [[gnu::noinline]] int64_t sleb_long() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    const uint8_t* start = p_;
    do {
      if (p_ == end_ || shift >= 64) return static_cast<int64_t>(fail());
      b = *p_++;
      v |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7f) << shift);
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= static_cast<int64_t>(~0ull << shift);
    // Only the shortest form, without bits past the 64th: re-encode and compare.
    // Below ten bytes, the bytes read are the shortest form exactly when it is as long (they
    // hold all of `v`'s bits); at ten, bits past the 64th must be what the shortest form has.
    const auto n = static_cast<size_t>(p_ - start);
    uint8_t canon[10];
    if (n < 10 ? sleb_length(v) != n : sleb_bytes(v, canon) != n || !std::equal(canon, canon + n, start)) {
      return static_cast<int64_t>(fail());
    }
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

inline bool valid_utf8(std::string_view s) { return base::utf8::valid(s); }
inline size_t code_points(std::string_view s) { return base::utf8::code_points(s); }

}  // namespace crdt::wire
