#pragma once
// Strings packed side by side into large chunks, each behind its length: a stored string
// costs its bytes and four more, not an allocation of its own. A string stays where it is
// until the store goes; nothing is freed one by one (a document's history keeps every value
// ever written anyway, so the state's copies cannot outgrow it).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pool.h"

namespace crdt {

class StringStore {
 public:
  // A stored string is named by where its length sits.
  using Ref = const char*;

  // Chunks from `pool`, or from the heap without one.
  explicit StringStore(Pool* pool = nullptr) : pool_(pool) {}
  StringStore(const StringStore&) = delete;
  StringStore& operator=(const StringStore&) = delete;
  ~StringStore() {
    for (const Chunk& c : chunks_) {
      if (pool_) {
        pool_->deallocate(c.base, c.size);
      } else {
        ::operator delete(c.base);
      }
    }
  }

  Ref add(std::string_view s) {
    const size_t need = sizeof(uint32_t) + s.size();
    if (need > left_) {
      const size_t size = std::max(need, chunk);
      at_ = static_cast<char*>(pool_ ? pool_->allocate(size) : ::operator new(size));
      chunks_.push_back({at_, size});
      left_ = size;
    }
    char* out = at_;
    const auto len = static_cast<uint32_t>(s.size());
    std::memcpy(out, &len, sizeof len);
    if (!s.empty()) std::memcpy(out + sizeof len, s.data(), s.size());
    at_ += need;
    left_ -= need;
    return out;
  }

  // The same string once however often it is asked for: for map keys, which repeat.
  Ref intern(std::string_view s) {
    if (auto it = interned_.find(s); it != interned_.end()) return it->second;
    const Ref ref = add(s);
    interned_.emplace(view(ref), ref);
    return ref;
  }

  Pool* pool() const { return pool_; }

  static std::string_view view(Ref ref) {
    uint32_t len;
    std::memcpy(&len, ref, sizeof len);
    return {ref + sizeof len, len};
  }

 private:
  static constexpr size_t chunk = 256 * 1024;

  struct Chunk {
    char* base;
    size_t size;
  };
  Pool* pool_ = nullptr;
  std::vector<Chunk> chunks_;
  char* at_ = nullptr;
  size_t left_ = 0;
  std::unordered_map<std::string_view, Ref> interned_;
};

}  // namespace crdt
