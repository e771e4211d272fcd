// Finding what an op put in, by its counter, asked in any order: a snapshot's state asks for
// a map's values in the order of its keys, not of the ops that set them. And where runs of a
// text's elements end, by what the ops did.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "set_values.h"

namespace crdt {
namespace {

TEST(ByOp, FindsTheItemHoldingACounterAskedInAnyOrder) {
  for (const bool shuffled_adds : {false, true}) {
    SCOPED_TRACE(shuffled_adds);
    std::mt19937 rng(3);
    std::vector<TypedChars> items;
    for (uint64_t at = 1; items.size() < 500;) {
      const auto width = static_cast<uint32_t>(1 + rng() % 5);
      items.push_back({at, nullptr, width, width});
      at += width + rng() % 4;  // gaps: counters that other ops took
    }
    Pool pool;
    ByOp<TypedChars>::List list(&pool);
    std::vector<TypedChars> adds = items;
    if (shuffled_adds) std::shuffle(adds.begin(), adds.end(), rng);
    for (const auto& item : adds) list.add(item);

    std::vector<uint64_t> asks;
    for (uint64_t c = 0; c < items.back().first + 8; ++c) asks.push_back(c);
    std::shuffle(asks.begin(), asks.end(), rng);
    // Nearby asks too, as a map's keys make them: a few counters apart, back and forth.
    for (uint64_t c = 10; c + 6 < items.back().first; c += 7) asks.insert(asks.end(), {c + 5, c, c + 3, c + 6});
    // And by steps through it, as a channel's messages do: two fields every so many items.
    for (size_t from = 0; from < 7; ++from) {
      for (size_t i = from; i + 1 < items.size(); i += 7) asks.insert(asks.end(), {items[i + 1].first, items[i].first});
    }
    for (const uint64_t c : asks) {
      const auto held = std::find_if(items.begin(), items.end(), [&](const TypedChars& x) { return c >= x.first && c < x.first + x.width; });
      const TypedChars* found = list.find(c);
      ASSERT_EQ(found != nullptr, held != items.end()) << c;
      if (found) {
        EXPECT_EQ(found->first, held->first) << c;
      }
    }
  }
}

// Against a plain walk over every counter: ends fall on cuts and where deleted elements meet
// ones still there, across the words the bits are kept in.
TEST(RunEnds, FindsEveryEndAndEveryDeletedElement) {
  std::mt19937 rng(5);
  RunEnds ends;
  std::vector<bool> cut(700), gone(702);
  for (int k = 0; k < 40; ++k) {
    const uint64_t at = 100 + rng() % 500;
    cut[at] = true;
    ends.cut(at);
  }
  for (int k = 0; k < 30; ++k) {
    const uint64_t first = 90 + rng() % 520, last = first + rng() % 70;
    for (uint64_t c = first; c <= last; ++c) gone[c] = true;
    ends.remove(first, last);
  }
  for (uint64_t c = 0; c < 700; ++c) {
    uint64_t expected = UINT64_MAX;
    for (uint64_t e = c; e < 700 && expected == UINT64_MAX; ++e) {
      if (cut[e] || gone[e] != gone[e + 1]) expected = e;
    }
    EXPECT_EQ(ends.next(c), expected) << c;
    EXPECT_EQ(ends.removed(c), gone[c]) << c;
  }

  // Counters too far apart for bits tell nothing, rather than taking memory they do not need.
  RunEnds sparse;
  sparse.cut(5);
  sparse.cut(uint64_t{1} << 40);
  EXPECT_EQ(sparse.next(0), UINT64_MAX);
  EXPECT_EQ(RunEnds().next(0), UINT64_MAX);
}

}  // namespace
}  // namespace crdt
