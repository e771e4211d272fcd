// Replicas writing concurrently and exchanging changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "crdt/document.h"
#include "crdt/storage.h"
#include "dump.h"

namespace crdt {
namespace {

using testing::actor;
using testing::dump;

// Sends everything `from` has that `to` lacks.
void send(const Document& from, Document& to) {
  const auto changes = from.changes_since(to.heads());
  ASSERT_TRUE(to.apply_changes(changes));
}

void sync(Document& a, Document& b) {
  send(a, b);
  send(b, a);
  ASSERT_EQ(dump(a), dump(b));
  ASSERT_EQ(a.heads(), b.heads());
}

TEST(Merge, ConcurrentPutsPickTheSameWinnerAndKeepTheLoser) {
  Document a(actor(1)), b(actor(2));
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "title", std::string("from a")));
  }
  {
    auto tx = b.transaction();
    EXPECT_TRUE(tx.put(root, "title", std::string("from b")));
  }
  sync(a, b);
  // Same counter: the larger actor wins, on both.
  EXPECT_EQ(std::get<std::string>(a.get(root, "title")->scalar), "from b");
  const auto all = a.get_all(root, "title");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<std::string>(all[0].scalar), "from a");
  EXPECT_EQ(a.heads().size(), 2u);
  // A later write replaces both.
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "title", std::string("settled")));
  }
  sync(a, b);
  EXPECT_EQ(b.get_all(root, "title").size(), 1u);
  EXPECT_EQ(b.heads().size(), 1u);
}

// Three peers type a word each at one place, a character a change: forwards, or backwards
// (each key before the one typed last, the cursor put back each time). Every word stays
// whole whichever way it was typed, also where peers saved and loaded halfway, and in a list
// as in a text.
TEST(Merge, ConcurrentTypingAtOnePlaceNeverInterleaves) {
  struct Case {
    const char* name;
    std::array<bool, 3> backwards;
    bool reload;
    bool list;
  };
  const Case cases[] = {
      {"forwards", {false, false, false}, false, false},
      {"backwards", {true, true, true}, false, false},
      {"both ways", {false, true, true}, false, false},
      {"backwards, reloaded halfway", {true, true, false}, true, false},
      {"backwards in a list", {true, true, true}, false, true},
  };
  const std::string words[3] = {"abcd", "efgh", "ijkl"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Document>> peers;
    for (uint8_t i = 1; i <= 3; ++i) peers.push_back(std::make_unique<Document>(actor(i)));
    {
      auto tx = peers[0]->transaction();
      const ObjId obj = *tx.put_object(root, "t", c.list ? ObjType::List : ObjType::Text);
      if (c.list) {
        EXPECT_TRUE(tx.insert(obj, 0, std::string("X")));
        EXPECT_TRUE(tx.insert(obj, 1, std::string("Y")));
      } else {
        EXPECT_TRUE(tx.splice_text(obj, 0, 0, "XY"));
      }
    }
    send(*peers[0], *peers[1]);
    send(*peers[0], *peers[2]);
    for (size_t p = 0; p < 3; ++p) {
      for (size_t k = 0; k < words[p].size(); ++k) {
        if (c.reload && k == 2) {
          auto loaded = load(save(*peers[p]), peers[p]->actor());
          ASSERT_TRUE(loaded) << loaded.error();
          peers[p] = std::move(loaded->doc);
        }
        const ObjId obj = peers[p]->get(root, "t")->obj;
        const size_t at = c.backwards[p] ? 1 : 1 + k;
        const std::string key(1, words[p][k]);
        auto tx = peers[p]->transaction();
        EXPECT_TRUE(c.list ? tx.insert(obj, at, key) : tx.splice_text(obj, at, 0, key));
      }
    }
    for (auto& from : peers)
      for (auto& to : peers)
        if (from != to) send(*from, *to);
    const auto read = [&](const Document& d) {
      const ObjId obj = d.get(root, "t")->obj;
      if (!c.list) return d.text(obj);
      std::string out;
      for (size_t i = 0; i < d.length(obj); ++i) out += std::get<std::string>(d.get(obj, i)->scalar);
      return out;
    };
    const std::string merged = read(*peers[0]);
    EXPECT_EQ(read(*peers[1]), merged);
    EXPECT_EQ(read(*peers[2]), merged);
    std::string runs[3];
    for (size_t p = 0; p < 3; ++p) runs[p] = c.backwards[p] ? std::string(words[p].rbegin(), words[p].rend()) : words[p];
    std::sort(std::begin(runs), std::end(runs));
    bool whole = false;
    do {
      whole |= merged == "X" + runs[0] + runs[1] + runs[2] + "Y";
    } while (std::next_permutation(std::begin(runs), std::end(runs)));
    EXPECT_TRUE(whole) << merged;
  }
}

TEST(Merge, ConcurrentInsertsAtTheSameIndexOrderAlike) {
  Document a(actor(1)), b(actor(2)), c(actor(3));
  ObjId list;
  {
    auto tx = a.transaction();
    list = *tx.put_object(root, "l", ObjType::List);
    EXPECT_TRUE(tx.insert(list, 0, std::string("x")));
  }
  sync(a, b);
  sync(a, c);
  for (auto* d : {&a, &b, &c}) {
    const ObjId theirs = d->get(root, "l")->obj;
    auto tx = d->transaction();
    EXPECT_TRUE(tx.insert(theirs, 1, std::string(1, static_cast<char>('a' + d->actor().bytes[0]))));
    EXPECT_TRUE(tx.insert(theirs, 0, std::string(1, static_cast<char>('A' + d->actor().bytes[0]))));
  }
  sync(a, b);
  sync(b, c);
  sync(a, c);
  EXPECT_EQ(a.length(list), 7u);
}

TEST(Merge, DeletingAnElementDoesNotUndoAConcurrentUpdate) {
  Document a(actor(1)), b(actor(2));
  ObjId list;
  {
    auto tx = a.transaction();
    list = *tx.put_object(root, "l", ObjType::List);
    EXPECT_TRUE(tx.insert(list, 0, std::string("old")));
  }
  sync(a, b);
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.remove(list, 0));
  }
  {
    auto tx = b.transaction();
    EXPECT_TRUE(tx.set(b.get(root, "l")->obj, 0, std::string("new")));
  }
  sync(a, b);
  ASSERT_EQ(a.length(list), 1u);
  EXPECT_EQ(std::get<std::string>(a.get(list, 0)->scalar), "new");

  // The same for a map key; and both deleting one character deletes it once.
  ObjId text;
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "k", int64_t{1}));
    text = *tx.put_object(root, "t", ObjType::Text);
    EXPECT_TRUE(tx.splice_text(text, 0, 0, "abc"));
  }
  sync(a, b);
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.remove(root, "k"));
    EXPECT_TRUE(tx.splice_text(text, 1, 1, ""));
  }
  {
    auto tx = b.transaction();
    EXPECT_TRUE(tx.put(root, "k", int64_t{2}));
    EXPECT_TRUE(tx.splice_text(b.get(root, "t")->obj, 1, 1, ""));
  }
  sync(a, b);
  EXPECT_EQ(std::get<int64_t>(a.get(root, "k")->scalar), 2);
  EXPECT_EQ(a.text(text), "ac");
}

TEST(Merge, ChangesWaitForTheirDependenciesAndDuplicatesAreNoOps) {
  Document a(actor(1));
  for (int i = 0; i < 5; ++i) {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "n", int64_t{i}));
  }
  auto changes = a.changes_since({});
  ASSERT_EQ(changes.size(), 5u);
  Document b(actor(2));
  // Newest first: everything waits until the first arrives.
  std::vector<Change> reversed(changes.rbegin(), changes.rend() - 1);
  ASSERT_TRUE(b.apply_changes(reversed));
  EXPECT_EQ(b.waiting_changes(), 4u);
  EXPECT_FALSE(b.get(root, "n"));
  ASSERT_TRUE(b.apply_changes(std::span(changes).first(1)));
  EXPECT_EQ(b.waiting_changes(), 0u);
  EXPECT_EQ(dump(a), dump(b));
  EXPECT_EQ(a.heads(), b.heads());
  // Again, all of it: nothing changes.
  ASSERT_TRUE(b.apply_changes(changes));
  EXPECT_EQ(b.change_count(), 5u);
  EXPECT_EQ(a.heads(), b.heads());
}

// A change from elsewhere that nests objects past the limit, one level at a time within
// the change, is refused whole, as a local edit would be.
TEST(Merge, ObjectsNestedTooDeepAreRefused) {
  Document a(actor(1));
  std::vector<ObjId> chain{root};
  {
    auto tx = a.transaction();
    for (;;) {
      auto deeper = tx.put_object(chain.back(), "in", ObjType::Map);
      if (!deeper) break;
      chain.push_back(*deeper);
    }
  }
  ASSERT_GT(chain.size(), 3u);
  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(a.changes_since({})));
  Change c;
  c.actor = actor(2);
  c.seq = 1;
  c.start_op = chain.back().counter + 1;
  c.deps = a.heads();
  c.other_actors = {actor(1)};
  Op first;  // a level beside the deepest: allowed
  first.action = Action::MakeMap;
  first.obj = OpId{chain[chain.size() - 2].counter, 1};
  first.key = "beside";
  Op second = first;  // and one under it, which is one too many
  second.obj = OpId{c.start_op, 0};
  second.key = "under";
  c.ops = {first, second};
  const auto r = b.apply_changes(std::span(&c, 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("objects nested too deep"), std::string::npos) << r.error();
  c.ops = {first};
  EXPECT_TRUE(b.apply_changes(std::span(&c, 1)));
}

// Changes waiting for a dependency are bounded by their bytes, for each sender: a peer
// sending large changes out of order can neither take all memory nor keep out another
// peer's. Those refused come again later and fit.
TEST(Merge, WaitingChangesAreBoundedInBytesForEachSender) {
  Document a(actor(1));
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 12; ++i) {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "n" + std::to_string(i), big));
  }
  const auto changes = a.changes_since({});
  Document b(actor(2));
  constexpr uint64_t greedy = 1, other = 2;
  std::vector<Change> refused;
  for (size_t i = changes.size() - 1; i > 1; --i) {
    const auto r = b.apply_changes(std::span(&changes[i], 1), greedy);
    if (!r) {
      EXPECT_EQ(r.error(), "too many changes waiting for their dependencies");
      refused.push_back(changes[i]);
    }
  }
  ASSERT_FALSE(refused.empty());
  EXPECT_LE(b.waiting_changes() * big.size(), size_t{16} << 20);
  // Another peer's change still waits.
  const size_t waiting = b.waiting_changes();
  ASSERT_TRUE(b.apply_changes(std::span(&changes[1], 1), other));
  EXPECT_EQ(b.waiting_changes(), waiting + 1);
  // The oldest comes, and the refused come again, oldest first: each wakes the one waiting
  // on it, to the newest.
  ASSERT_TRUE(b.apply_changes(std::span(changes).first(1)));
  ASSERT_TRUE(b.apply_changes(std::vector<Change>(refused.rbegin(), refused.rend()), greedy));
  EXPECT_EQ(b.waiting_changes(), 0u);
  EXPECT_EQ(b.heads(), a.heads());
  EXPECT_EQ(dump(a), dump(b));
}

TEST(Merge, ChangesThatDoNotFitAreRefusedWhole) {
  Document a(actor(1));
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "x", int64_t{1}));
  }
  Change c = a.changes_since({}).front();
  Document b(actor(2));

  Change forged = c;
  forged.ops.push_back(forged.ops.front());
  forged.ops.back().obj = OpId{99, 0};  // an object that does not exist
  EXPECT_FALSE(b.apply_changes(std::span(&forged, 1)));
  EXPECT_FALSE(b.get(root, "x")) << "the first op must not have been applied";
  EXPECT_EQ(b.change_count(), 0u);

  ASSERT_TRUE(b.apply_changes(std::span(&c, 1)));
  // Another change claiming the same actor and sequence number.
  Change fork = c;
  fork.ops.front().value = int64_t{2};
  EXPECT_FALSE(b.apply_changes(std::span(&fork, 1)));
  EXPECT_EQ(std::get<int64_t>(b.get(root, "x")->scalar), 1);
}


// Whichever way a change comes in, as a value, as bytes or into a document read back from
// its file, it gets the same checks: an op naming an actor the change does not list,
// dependencies out of order (one change, two hashes), op counters at the edge of 64 bits
// (which wrapped, or left the counter unable to write), and op ids its actor has used
// already (two elements with one id read differently on replicas that met them in another
// order) are refused, and the document stays as it was and writable.
TEST(Merge, EveryWayInRefusesTheSameForgeries) {
  Document a(actor(1)), b(actor(2));
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "a", int64_t{1}));
    EXPECT_TRUE(tx.put(root, "a2", int64_t{1}));  // op ids 1 and 2
  }
  {
    auto tx = b.transaction();
    EXPECT_TRUE(tx.put(root, "b", int64_t{1}));
  }
  sync(a, b);
  {
    auto tx = a.transaction();
    EXPECT_TRUE(tx.put(root, "c", int64_t{2}));
  }
  const std::vector<Change> history = a.changes_since({});
  const Change merge = history.back();  // depends on both earlier changes
  ASSERT_EQ(merge.deps.size(), 2u);
  const Change first = history.front();

  struct Case {
    const char* what;
    std::vector<Change> changes;  // sent in this order; the last is the forgery
  };
  auto with = [](Change c, const std::function<void(Change&)>& edit) {
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"an op naming an unlisted actor", {with(first, [](Change& c) { c.ops.front().pred = {OpId{1, 5}}; })}},
      {"dependencies out of order",
       {history[0], history[1], with(merge, [](Change& c) { std::swap(c.deps[0], c.deps[1]); })}},
      {"counters that wrap", {with(first, [](Change& c) { c.start_op = UINT64_MAX - 1; })}},
      {"counters that end at the top", {with(first, [](Change& c) { c.start_op = UINT64_MAX - 2; })}},
      {"counters past 2^53", {with(first, [](Change& c) { c.start_op = max_op_counter; })}},
      {"op ids of its actor's earlier change",
       {history[0], history[1], with(merge, [&](Change& c) { c.start_op = first.start_op; })}},
      {"op ids inside its actor's earlier change",
       {history[0], history[1], with(merge, [&](Change& c) { c.start_op = first.start_op + 1; })}},
  };
  enum class Way { value, bytes, reloaded };
  for (const Case& c : cases) {
    for (Way way : {Way::value, Way::bytes, Way::reloaded}) {
      SCOPED_TRACE(std::string(c.what) + (way == Way::value ? ", as a value" : way == Way::bytes ? ", as bytes" : ", after a reload"));
      auto d = std::make_unique<Document>(actor(3));
      const std::vector<Change> before(c.changes.begin(), c.changes.end() - 1);
      ASSERT_TRUE(d->apply_changes(before));
      if (way == Way::reloaded) {
        auto loaded = load(save(*d), actor(3));
        ASSERT_TRUE(loaded) << loaded.error();
        d = std::move(loaded->doc);
      }
      const size_t count = d->change_count();
      const std::string was = dump(*d);
      if (way == Way::value) {
        EXPECT_FALSE(d->apply_changes(std::span(&c.changes.back(), 1)));
      } else {
        const std::vector<std::vector<uint8_t>> bytes{encode_change(c.changes.back())};
        EXPECT_FALSE(d->apply_encoded(bytes));
      }
      EXPECT_EQ(d->change_count(), count);
      EXPECT_EQ(dump(*d), was);
      auto tx = d->transaction();
      EXPECT_TRUE(tx.put(root, "after", int64_t{3}));
    }
  }
  // The ceiling itself is reachable: counters up to just under 2^53 are fine.
  Document d(actor(3));
  const Change highest = with(first, [&](Change& c) { c.start_op = max_op_counter - first.width(); });
  EXPECT_TRUE(d.apply_changes(std::span(&highest, 1)));
}

}  // namespace
}  // namespace crdt
