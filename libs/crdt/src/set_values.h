#pragma once
// What the ops of a history hold, by op, for a snapshot's state that names them instead of
// writing them a second time: the texts that set a map key or list element, and the
// characters that went into texts.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/types.h"
#include "string_store.h"

namespace crdt {

// A `T` for each actor, made when first asked for. Mostly the same actor is asked for as the
// time before: that one is kept at hand.
template <class T>
class PerActor {
 public:
  // `args` make the actor's `T` when it has none yet.
  template <class... Args>
  T& of(const ActorId& actor, Args&&... args) {
    if (!last_ || !(last_actor_ == actor)) {
      last_ = &items_.try_emplace(actor, std::forward<Args>(args)...).first->second;
      last_actor_ = actor;
    }
    return *last_;
  }

 private:
  std::map<ActorId, T> items_;
  T* last_ = nullptr;
  ActorId last_actor_;
};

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
    // Room for `n` items in all, made at once: a list grown by doubling touches twice its
    // memory and copies it on the way.
    void reserve(size_t n) { items_.reserve(n); }
    // The item whose counters hold `counter`, or none. Lookups mostly go by steps, tried first:
    // to the item after the last one found (typing), to the same one again, or as far on from
    // it as one of the last few lookups went (a channel's messages, each every so many items
    // on in the history, asked for a field or a few each). Otherwise the search starts where
    // the last one ended and widens from there.
    const Item* find(uint64_t counter) {
      if (items_.empty()) return nullptr;
      if (unsorted_) {
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
        unsorted_ = false;
      }
      const auto holds = [&](const Item& x) { return counter >= x.first && counter - x.first < x.width; };
      const size_t n = items_.size();
      const size_t tries[] = {1, 0, steps_[1], steps_[0], steps_[2], steps_[3], steps_[4], steps_[5]};
      for (const size_t step : tries) {
        const size_t at = last_ + step;  // wraps around for steps back: from `last_`, as unsigned
        if (at < n && holds(items_[at])) return found(at);
      }
      // The last item that starts at or before `counter` lies in [lo, hi), found by steps that
      // double from a first guess: where the last search ended when that is close, or else
      // where the counter would fall if items were spread evenly (a snapshot's objects ask
      // in the order of their tree, which goes back and forth through the history).
      size_t from = std::min(last_ + 1, n - 1);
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
      auto it = std::upper_bound(items_.begin() + static_cast<std::ptrdiff_t>(lo),
                                 items_.begin() + static_cast<std::ptrdiff_t>(hi), counter,
                                 [](uint64_t c, const Item& x) { return c < x.first; });
      if (it == items_.begin() || !holds(*--it)) return nullptr;
      return found(static_cast<size_t>(it - items_.begin()));
    }

   private:
    const Item* found(size_t at) {
      std::copy_backward(std::begin(steps_), std::end(steps_) - 1, std::end(steps_));
      steps_[0] = at - last_;
      last_ = at;
      return &items_[at];
    }

    std::vector<Item, PoolAllocator<Item>> items_;
    size_t last_ = SIZE_MAX;  // the item found last; none at first, so that the first tried is the first
    // The steps of the last few lookups, latest first. An object asks for each of its
    // string fields in turn, and the next object of its kind does the same, so the steps
    // repeat with a period of as many fields as it has: a message's three come back as
    // the step made three lookups before.
    size_t steps_[6] = {0, 0, 0, 0, 0, 0};
    bool unsorted_ = false;
  };

  // Lists grow in `pool`, or on the heap without one.
  explicit ByOp(Pool* pool) : pool_(pool) {}

  // The list of `actor` (made empty when it has none).
  List& of(const ActorId& actor) { return lists_.of(actor, pool_); }

 private:
  Pool* pool_;
  PerActor<List> lists_;
};

// Where runs of one actor's elements of texts end, as far as the history's ops tell: after an
// element that characters were inserted after other than the next one typed, and where
// deleted elements meet elements still there. With where each typing's characters end (an
// insert that does not go on from the character before it starts an item of its own, see
// SetValues::add_chars), that is every end of a run in a text that one actor typed, and a
// snapshot need not write the ends it gives.
class RunEnds {
 public:
  // A run ends at `counter`.
  void cut(uint64_t counter) {
    cuts_.push_back(counter);
    built_ = false;
  }
  // The elements `first` to `last` are deleted (at most a few hundred: one op's, or a run's).
  void remove(uint64_t first, uint64_t last) {
    removed_.emplace_back(first, last);
    built_ = false;
  }
  // The first counter from `counter` on where a run ends; UINT64_MAX for none, or when the
  // counters the ops name are too far apart to keep track of.
  uint64_t next(uint64_t counter) {
    if (!built_) build();
    if (counter < base_) counter = base_;
    for (uint64_t w = (counter - base_) / 64; w < ends_.size(); ++w) {
      uint64_t bits = ends_[w];
      if (w == (counter - base_) / 64) bits &= ~uint64_t{0} << ((counter - base_) % 64);
      if (bits) return base_ + w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
    }
    return UINT64_MAX;
  }
  bool removed(uint64_t counter) {
    if (!built_) build();
    return counter >= base_ && counter - base_ < gone_.size() * 64 && bit(gone_, counter - base_);
  }

 private:
  static bool bit(const std::vector<uint64_t>& bits, uint64_t i) { return bits[i / 64] >> (i % 64) & 1; }
  static void set(std::vector<uint64_t>& bits, uint64_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

  void build() {
    built_ = true;
    ends_.clear();
    gone_.clear();
    uint64_t low = UINT64_MAX, high = 0;
    for (const uint64_t c : cuts_) low = std::min(low, c), high = std::max(high, c);
    for (const auto& [first, last] : removed_) low = std::min(low, first), high = std::max(high, last);
    if (low > high || high > UINT64_MAX - 2) return;
    // From the element before the first named, which may end a run before deleted ones, to the
    // one after the last: a bit each, as long as the ops name them densely enough.
    base_ = low == 0 ? 0 : low - 1;
    const uint64_t span = high - base_ + 2;
    if (span / 64 > 4 * (cuts_.size() + removed_.size()) + 1024) return;
    const size_t words = static_cast<size_t>(span / 64 + 1);
    ends_.assign(words, 0);
    gone_.assign(words + 1, 0);
    for (const uint64_t c : cuts_) set(ends_, c - base_);
    for (const auto& [first, last] : removed_) {
      for (uint64_t c = first - base_, end = last - base_ + 1; c < end;) {
        const uint64_t in_word = std::min<uint64_t>(64 - c % 64, end - c);
        gone_[c / 64] |= (in_word == 64 ? ~uint64_t{0} : (uint64_t{1} << in_word) - 1) << (c % 64);
        c += in_word;
      }
    }
    // A run ends where an element deleted and one not meet.
    for (size_t w = 0; w < words; ++w) ends_[w] |= gone_[w] ^ (gone_[w] >> 1 | gone_[w + 1] << 63);
  }

  std::vector<uint64_t> cuts_;
  std::vector<std::pair<uint64_t, uint64_t>> removed_;
  bool built_ = false;
  uint64_t base_ = 0;
  std::vector<uint64_t> ends_, gone_;  // bits from `base_` on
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

// The ops that inserted before an element, by their counter: the state's runs of lists and
// texts that start with a left child (see Sequence) are those that start with one's first
// element, so a snapshot need not mark them.
class InsertsBefore {
 public:
  void add(uint64_t counter) {
    sorted_ = sorted_ && (counters_.empty() || counters_.back() < counter);
    counters_.push_back(counter);
  }
  bool has(uint64_t counter) {
    if (!sorted_) {
      std::sort(counters_.begin(), counters_.end());
      sorted_ = true;
    }
    return std::binary_search(counters_.begin(), counters_.end(), counter);
  }

 private:
  std::vector<uint64_t> counters_;
  bool sorted_ = true;
};

struct SetValues {
  explicit SetValues(StringStore& store) : strings(&store), texts(store.pool()), chars(store.pool()) {}
  StringStore* strings;  // where the state's texts go, and the lists too
  ByOp<SetText> texts;  // texts of ops that set a key or an element
  ByOp<TypedChars> chars;  // characters of text inserts
  PerActor<RunEnds> ends;  // of elements of texts, by the elements' actor
  PerActor<InsertsBefore> before;  // by the inserts' actor
  KeptBytes typed;  // where they are, when the state may keep pointing there

  // `text` is kept where it is if it `stays` for as long as this lives, or else copied.
  void add(const ActorId& actor, uint64_t counter, std::string_view text, bool stays) {
    if (!stays) text = StringStore::view(strings->add(text));
    texts.of(actor).add({counter, text.data(), static_cast<uint32_t>(text.size())});
  }
  const SetText* find(const ActorId& actor, uint64_t counter) { return texts.of(actor).find(counter); }
  // `text`, inserted by the actor whose list of inserts `list` is, stays where it is until the
  // state is read. It joins the item before only if the insert `goes_on` from that item's last
  // character (since version 8: typing elsewhere starts an item, see RunEnds).
  void add_chars(ByOp<TypedChars>::List& list, uint64_t first, uint64_t width, std::string_view text, bool goes_on) {
    const TypedChars* last = list.last();
    const bool follows = goes_on && last && text.data() == last->bytes + last->size;
    append_chars(list, first, width, text.data(), text.size(), follows);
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
