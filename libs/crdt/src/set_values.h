#pragma once
// What the ops of a history hold, by op, for a snapshot's state that names them instead of
// writing them a second time: the texts that set a map key or list element, and the
// characters that went into texts.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/types.h"
#include "string_store.h"

namespace crdt {

// Items by op, for each actor in counter order: an actor's ops come in that order through a
// history (one that says otherwise is sorted when first asked). Lookups mostly go forward
// from the one before, so each first tries the item after the last one found. An item has
// the counter of its first op and the counters it takes (`first`, `width`).
template <class Item>
class ByOp {
 public:
  class List {
   public:
    explicit List(Pool* pool) : items_(PoolAllocator<Item>(pool)) {}

    void add(const Item& item) {
      if (!items_.empty() && item.first < items_.back().first + items_.back().width) unsorted_ = true;
      items_.push_back(item);
    }
    Item* last() { return items_.empty() ? nullptr : &items_.back(); }
    // The item whose counters hold `counter`, or none. The search starts where the last one
    // ended and widens from there: lookups mostly come near one another (a map's keys, in
    // another order than their ops).
    const Item* find(uint64_t counter) {
      if (items_.empty()) return nullptr;
      if (unsorted_) {
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
        unsorted_ = false;
      }
      const auto holds = [&](const Item& x) { return counter >= x.first && counter - x.first < x.width; };
      if (next_ < items_.size() && holds(items_[next_])) return &items_[next_++];
      // The last item that starts at or before `counter` lies in [lo, hi), found by steps that
      // double from a first guess: where the last search ended when that is close, or else
      // where the counter would fall if items were spread evenly (a snapshot's objects ask
      // in the order of their tree, which goes back and forth through the history).
      const size_t n = items_.size();
      size_t from = std::min(next_, n - 1);
      const uint64_t low = items_.front().first, high = items_.back().first, at_from = items_[from].first;
      if (high > low && (counter < at_from ? at_from - counter : counter - at_from) > 64 * ((high - low) / n)) {
        const double at = static_cast<double>(std::clamp(counter, low, high) - low) / static_cast<double>(high - low);
        from = std::min(n - 1, static_cast<size_t>(at * static_cast<double>(n - 1)));
      }
      size_t lo, hi, step = 1;
      if (items_[from].first <= counter) {
        for (lo = from; lo + step < n && items_[lo + step].first <= counter; step *= 2) lo += step;
        hi = std::min(n, lo + step);
      } else {
        for (hi = from; hi >= step && items_[hi - step].first > counter; step *= 2) hi -= step;
        lo = hi >= step ? hi - step : 0;
      }
      auto it = std::upper_bound(items_.begin() + static_cast<std::ptrdiff_t>(lo), items_.begin() + static_cast<std::ptrdiff_t>(hi),
                                 counter, [](uint64_t c, const Item& x) { return c < x.first; });
      if (it == items_.begin() || !holds(*--it)) return nullptr;
      next_ = static_cast<size_t>(it - items_.begin()) + 1;
      return &*it;
    }

   private:
    std::vector<Item, PoolAllocator<Item>> items_;
    size_t next_ = 0;
    bool unsorted_ = false;
  };

  // Lists grow in `pool`, or on the heap without one.
  explicit ByOp(Pool* pool) : pool_(pool) {}

  // The list of `actor` (made empty when it has none).
  List& of(const ActorId& actor) {
    if (!last_ || !(last_actor_ == actor)) {
      last_ = &lists_.try_emplace(actor, pool_).first->second;
      last_actor_ = actor;
    }
    return *last_;
  }

 private:
  Pool* pool_;
  std::map<ActorId, List> lists_;
  List* last_ = nullptr;  // the list asked for last, and its actor
  ActorId last_actor_;
};

// The text an op set, where it is kept.
struct SetText {
  uint64_t first;
  const char* bytes;
  uint32_t size;  // a string is under 64 MiB
  static constexpr uint64_t width = 1;  // a set op takes one counter

  std::string_view view() const { return {bytes, size}; }
};

// Characters that inserts put into texts, where the history keeps them (which must outlive
// this). Inserts of ASCII that follow one another in counters and in bytes make one item:
// typing makes long runs of them, each character an op of its own.
struct TypedChars {
  uint64_t first;
  const char* bytes;
  uint32_t width;  // code points
  uint32_t size;

  bool ascii() const { return size == width; }
  std::string_view view() const { return {bytes, size}; }
};

// Bytes a document may point into instead of copying them: the history's characters,
// unpacked into a buffer of their own that `owner` keeps.
struct KeptBytes {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;

  bool holds(std::string_view s) const {
    // As addresses: `s` may lie anywhere.
    const auto at = reinterpret_cast<uintptr_t>(s.data()), begin = reinterpret_cast<uintptr_t>(bytes.data());
    return owner && !s.empty() && at >= begin && at - begin + s.size() <= bytes.size();
  }
};

struct SetValues {
  explicit SetValues(StringStore& store) : strings(&store), texts(store.pool()), chars(store.pool()) {}
  StringStore* strings;  // where the state's texts go, and the lists too
  ByOp<SetText> texts;  // texts of ops that set a key or an element
  ByOp<TypedChars> chars;  // characters of text inserts
  KeptBytes typed;  // where they are, when the state may keep pointing there

  // `text` is kept where it is if it `stays` for as long as this lives, or else copied.
  void add(const ActorId& actor, uint64_t counter, std::string_view text, bool stays) {
    if (!stays) text = StringStore::view(strings->add(text));
    texts.of(actor).add({counter, text.data(), static_cast<uint32_t>(text.size())});
  }
  const SetText* find(const ActorId& actor, uint64_t counter) { return texts.of(actor).find(counter); }
  // `text`, inserted by the actor whose list of inserts `list` is, stays where it is until the
  // state is read.
  void add_chars(ByOp<TypedChars>::List& list, uint64_t first, uint64_t width, std::string_view text) {
    const TypedChars* last = list.last();
    append_chars(list, first, width, text.data(), text.size(), last && text.data() == last->bytes + last->size);
  }
  // The same items as `add_chars` makes of these inserts when they are read back, for a
  // history being written: where each starts and how wide it is, without the characters.
  // An insert's characters follow the last item's in the column when the insert before it
  // with any characters was this actor's too.
  void add_written_chars(const ActorId& actor, uint64_t first, uint64_t width, size_t size, bool follows) {
    append_chars(chars.of(actor), first, width, nullptr, size, follows);
  }

 private:
  // Inserts of ASCII one after another in counters and in the column make one item.
  static void append_chars(ByOp<TypedChars>::List& list, uint64_t first, uint64_t width, const char* bytes, size_t size,
                           bool follows) {
    TypedChars* last = list.last();
    const auto w = static_cast<uint32_t>(width), n = static_cast<uint32_t>(size);  // a snapshot is under 2 GiB
    if (follows && last && last->ascii() && w == n && first == last->first + last->width && last->size <= UINT32_MAX - n) {
      last->width += w;
      last->size += n;
      return;
    }
    list.add({first, bytes, w, n});
  }
};

}  // namespace crdt
