#pragma once
// Memory for one document's state, carved from large blocks that the kernel is asked to
// back with 2 MiB pages where it can. Loading a large document touches a hundred
// megabytes at once: in 4 KiB pages that is tens of thousands of page faults, in 2 MiB
// pages a few dozen. Small blocks are kept in lists by size and handed out again when
// freed; blocks over a megabyte are mapped and unmapped on their own. Everything goes back
// when the pool goes.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <memory>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace crdt {

// A block of a megabyte or more comes straight from the kernel, in whole huge pages where
// the kernel allows: faulting in memory 4 KiB at a time is what loading a large document
// spent most of its time on. A smaller one comes from the heap.
inline constexpr size_t large_block = size_t{1} << 20;
inline constexpr size_t huge_page = size_t{2} << 20;

inline size_t large_span(size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

inline void* map_large(size_t bytes) {
  if (bytes < large_block) return ::operator new(bytes);
  // Mapped a huge page longer than needed, then trimmed to start on a huge page boundary:
  // only aligned huge pages can be backed by one.
  const size_t span = large_span(bytes);
  void* p = ::mmap(nullptr, span + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (at + huge_page - 1) & ~(huge_page - 1);
  if (aligned > at) ::munmap(p, aligned - at);
  if (const uintptr_t end = at + span + huge_page; end > aligned + span) ::munmap(reinterpret_cast<void*>(aligned + span), end - aligned - span);
  ::madvise(reinterpret_cast<void*>(aligned), span, MADV_HUGEPAGE);  // advice only: fine where it is not taken
  return reinterpret_cast<void*>(aligned);
}
inline void unmap_large(void* p, size_t bytes) {
  if (bytes < large_block) {
    ::operator delete(p);
  } else {
    ::munmap(p, large_span(bytes));
  }
}

// A byte buffer of a size fixed when made, in memory from `map_large`: for a snapshot
// expanded, and the part of it a document keeps.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t size) : data_(size ? static_cast<uint8_t*>(map_large(size)) : nullptr), size_(size) {}
  LargeBuffer(LargeBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~LargeBuffer() {
    if (data_) unmap_large(data_, size_);
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (const auto& b : blocks_) unmap_large(b.base, b.size);
    for (const auto& b : large_) unmap_large(b.base, b.size);
  }

  // What is not given back goes with the pool.
  void* allocate(size_t bytes) {
    if (bytes > max_small) {
      void* p = map_large(bytes);
      large_.push_back({p, bytes});
      return p;
    }
    const size_t c = size_class(bytes);
    if (void* p = free_[c]) {
      free_[c] = *static_cast<void**>(p);
      return p;
    }
    const size_t size = class_size(c);
    if (size > left_) refill(size);
    void* p = at_;
    at_ += size;
    left_ -= size;
    return p;
  }

  void deallocate(void* p, size_t bytes) {
    if (!p) return;
    if (bytes > max_small) {
      // Few and far between: a search is fine.
      const auto it = std::find_if(large_.begin(), large_.end(), [&](const Block& b) { return b.base == p; });
      if (it != large_.end()) large_.erase(it);
      return unmap_large(p, bytes);
    }
    const size_t c = size_class(bytes);
    *static_cast<void**>(p) = free_[c];
    free_[c] = p;
  }

 private:
  // Sizes by steps of 16 bytes up to a kilobyte (what most objects take: a map of a few
  // keys), then by powers of two up to a megabyte.
  static constexpr size_t fine = 64;
  static constexpr size_t max_small = 1 << 20;
  static constexpr size_t classes = fine + 10;

  static size_t size_class(size_t bytes) {
    if (bytes <= fine * 16) return bytes == 0 ? 0 : (bytes - 1) / 16;
    return fine + static_cast<size_t>(std::bit_width(bytes - 1)) - 11;
  }
  static size_t class_size(size_t c) { return c < fine ? (c + 1) * 16 : size_t{2048} << (c - fine); }

  void refill(size_t need) {
    // Blocks double from 256 KiB to 32 MiB, so that a small document stays small. What was
    // left of the block before is given to the lists rather than lost.
    for (size_t c = classes; c-- > 0;) {
      while (left_ >= class_size(c)) {
        *reinterpret_cast<void**>(at_) = free_[c];
        free_[c] = at_;
        at_ += class_size(c);
        left_ -= class_size(c);
      }
    }
    const size_t size = std::max(need, blocks_.empty() ? size_t{256} << 10 : std::min(blocks_.back().size * 2, size_t{32} << 20));
    at_ = static_cast<char*>(map_large(size));
    left_ = size;
    blocks_.push_back({at_, size});
  }

  struct Block {
    void* base;
    size_t size;
  };
  std::vector<Block> blocks_;
  std::vector<Block> large_;  // handed out on their own
  char* at_ = nullptr;
  size_t left_ = 0;
  std::array<void*, classes> free_{};
};

// For containers whose memory comes from a pool; without one, from the heap.
template <class T>
struct PoolAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  Pool* pool = nullptr;

  PoolAllocator() = default;
  explicit PoolAllocator(Pool* p) : pool(p) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool) {}

  T* allocate(size_t n) {
    return static_cast<T*>(pool ? pool->allocate(n * sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (pool) {
      pool->deallocate(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return pool == other.pool;
  }
};

// A vector in sixteen bytes, for the many small arrays of a document's state: its memory
// comes from the pool it is given whenever it grows, and goes back when it grows again or
// with the pool (not when the vector goes, which only ends its elements' lives).
template <class T>
class PoolVector {
 public:
  using iterator = T*;
  using const_iterator = const T*;

  PoolVector() = default;
  PoolVector(PoolVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  PoolVector& operator=(PoolVector&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~PoolVector() { std::destroy_n(data_, size_); }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(Pool& pool, size_t n) {
    if (n <= capacity_) return;
    T* to = static_cast<T*>(pool.allocate(n * sizeof(T)));
    std::uninitialized_move_n(data_, size_, to);
    std::destroy_n(data_, size_);
    if (data_) pool.deallocate(data_, capacity_ * sizeof(T));
    data_ = to;
    capacity_ = static_cast<uint32_t>(n);
  }

  template <class... Args>
  T* emplace(Pool& pool, T* at, Args&&... args) {
    const size_t i = static_cast<size_t>(at - data_);
    if (size_ == capacity_) reserve(pool, capacity_ ? size_t{capacity_} * 2 : 2);
    if (i == size_) {
      new (data_ + size_) T(std::forward<Args>(args)...);
    } else {
      T made(std::forward<Args>(args)...);
      new (data_ + size_) T(std::move(data_[size_ - 1]));
      std::move_backward(data_ + i, data_ + size_ - 1, data_ + size_);
      data_[i] = std::move(made);
    }
    ++size_;
    return data_ + i;
  }
  template <class... Args>
  T& emplace_back(Pool& pool, Args&&... args) {
    return *emplace(pool, end(), std::forward<Args>(args)...);
  }

  T* erase(T* at) {
    std::move(at + 1, end(), at);
    std::destroy_at(data_ + --size_);
    return at;
  }

 private:
  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace crdt
