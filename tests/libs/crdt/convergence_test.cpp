// Randomized replicas: random writes, random delivery (reordered, duplicated, dropped and
// resent), and every replica must end identical. A failing seed is printed; keep it in
// `regressions` below once fixed.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "crdt/document.h"
#include "crdt/storage.h"
#include "dump.h"

namespace crdt {
namespace {

using testing::dump;

struct Objects {
  std::vector<ObjId> maps, lists, texts;
};

void collect(const ReadDoc& d, ObjId obj, Objects& out) {
  const auto type = d.object_type(obj);
  if (!type) return;
  if (*type == ObjType::Text) {
    out.texts.push_back(obj);
    return;
  }
  auto visit = [&](const Value& v) {
    if (v.is_object()) collect(d, v.obj, out);
  };
  if (*type == ObjType::List) {
    out.lists.push_back(obj);
    for (size_t i = 0; i < d.length(obj); ++i) visit(*d.get(obj, i));
    return;
  }
  out.maps.push_back(obj);
  for (const auto& k : d.keys(obj))
    for (const Value& v : d.get_all(obj, k)) visit(v);
}

class Simulation {
 public:
  // With `keystrokes`, writing is sometimes typing or deleting a character a change, as
  // people do, which a snapshot keeps in runs.
  // With `hostile`, a peer now and then sends forged changes, which every replica must
  // refuse alike, in whatever order they come.
  Simulation(uint32_t seed, int replicas, bool keystrokes = false, bool hostile = false)
      : rng_(seed), keystrokes_(keystrokes), hostile_(hostile) {
    for (int i = 0; i < replicas; ++i) {
      ActorId a;
      for (auto& b : a.bytes) b = static_cast<uint8_t>(rng_());
      docs_.push_back(std::make_unique<Document>(a));
      inbox_.emplace_back();
    }
  }

  void run(int steps) {
    for (int s = 0; s < steps; ++s) {
      const size_t what = pick(10);
      if (what < 5) {
        if (keystrokes_ && pick(2) == 0) {
          type(pick(docs_.size()));
        } else {
          write(pick(docs_.size()));
        }
      } else if (what < 8) {
        deliver(pick(docs_.size()));
      } else if (what < 9) {
        reload(pick(docs_.size()));
      } else if (hostile_ && pick(2) == 0) {
        forge(pick(docs_.size()));
      } else {
        inbox_[pick(docs_.size())].clear();  // a dropped connection loses what was in flight
      }
    }
  }

  // Everyone exchanges everything, then all must agree.
  void settle() {
    for (int round = 0; round < 2; ++round)
      for (auto& from : docs_)
        for (auto& to : docs_)
          if (from != to) {
            ASSERT_TRUE(to->apply_changes(from->changes_since(to->heads())));
          }
    const std::string expected = dump(*docs_[0]);
    if (std::getenv("RUVO_CRDT_SHOW")) std::printf("%zu changes: %s\n", docs_[0]->change_count(), expected.c_str());
    for (auto& d : docs_) {
      ASSERT_EQ(d->waiting_changes(), 0u);
      ASSERT_EQ(dump(*d), expected);
      ASSERT_EQ(d->heads(), docs_[0]->heads());
    }
    const auto bytes = save(*docs_[0]);
    for (auto& d : docs_) ASSERT_EQ(dump(*load(bytes)->doc), dump(*d));
    // Any delivery order of the whole history gives the same document.
    auto all = docs_[0]->changes_since({});
    std::shuffle(all.begin(), all.end(), rng_);
    Document fresh;
    ASSERT_TRUE(fresh.apply_changes(all));
    ASSERT_EQ(dump(fresh), expected);
    ASSERT_EQ(fresh.heads(), docs_[0]->heads());
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string random_text() {
    static const char* pieces[] = {"a", "b", "xyz", "é", "👋", "日本", " ", "\n"};
    std::string s;
    for (size_t i = 0, n = 1 + pick(3); i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }

  Scalar random_scalar() {
    switch (pick(5)) {
      case 0: return static_cast<int64_t>(pick(100)) - 50;
      case 1: return std::string(1, static_cast<char>('a' + pick(26)));
      case 2: return pick(2) == 1;
      case 3: return std::monostate{};
      default: return static_cast<double>(pick(1000)) / 8;
    }
  }

  std::string random_key() { return std::string(1, static_cast<char>('k' + pick(4))); }

  void write(size_t r) {
    Document& d = *docs_[r];
    const auto before = d.change_count();
    {
      auto tx = d.transaction();
      for (size_t n = 1 + pick(3); n > 0; --n) one_op(tx);
    }
    if (d.change_count() != before) broadcast(r);
  }

  // A few keystrokes at one place in a text, each a change: typing on, or deleting
  // backwards or forwards.
  void type(size_t r) {
    Document& d = *docs_[r];
    Objects objs;
    collect(d, root, objs);
    if (objs.texts.empty()) return write(r);
    const ObjId t = objs.texts[pick(objs.texts.size())];
    size_t at = pick(d.length(t) + 1);
    const size_t how = pick(3);
    static const char* keys[] = {"a", "b", "é", "👋", " "};
    for (size_t n = 1 + pick(6); n > 0; --n) {
      const size_t len = d.length(t);
      {
        auto tx = d.transaction();
        if (how == 0) {
          (void)tx.splice_text(t, std::min(at++, len), 0, keys[pick(std::size(keys))]);
        } else if (how == 1 && at > 0 && at <= len) {
          (void)tx.splice_text(t, --at, 1, "");
        } else if (how == 2 && at < len) {
          (void)tx.splice_text(t, at, 1, "");
        }
      }
      broadcast(r);
    }
  }

  void broadcast(size_t r) {
    Document& d = *docs_[r];
    // Broadcast the new change to a random subset, sometimes twice.
    const auto mine = d.changes_since(heads_before_[r]);
    heads_before_[r] = d.heads();
    for (size_t other = 0; other < docs_.size(); ++other) {
      if (other == r) continue;
      for (size_t copies = pick(3); copies > 0; --copies)
        inbox_[other].insert(inbox_[other].end(), mine.begin(), mine.end());
    }
  }

  void one_op(Transaction& tx) {
    Objects objs;
    collect(tx, root, objs);
    switch (pick(8)) {
      case 0:
      case 1: {
        const ObjId m = objs.maps[pick(objs.maps.size())];
        (void)tx.put(m, random_key(), random_scalar());
        break;
      }
      case 2: {
        const ObjId m = objs.maps[pick(objs.maps.size())];
        const ObjType t = static_cast<ObjType>(pick(3));
        (void)tx.put_object(m, random_key(), t);
        break;
      }
      case 3: {
        const ObjId m = objs.maps[pick(objs.maps.size())];
        (void)tx.remove(m, random_key());
        break;
      }
      case 4:
      case 5: {
        if (objs.texts.empty()) break;
        const ObjId t = objs.texts[pick(objs.texts.size())];
        const size_t len = tx.length(t);
        const size_t pos = pick(len + 1);
        const size_t del = std::min(len - pos, pick(3));
        (void)tx.splice_text(t, pos, pick(3) == 0 ? del : 0, random_text());
        if (pick(3) == 0 && len > 0) (void)tx.splice_text(t, pick(len), 1, "");
        break;
      }
      default: {
        if (objs.lists.empty()) break;
        const ObjId l = objs.lists[pick(objs.lists.size())];
        const size_t len = tx.length(l);
        const size_t choice = pick(4);
        if (choice == 0 && len > 0) {
          (void)tx.remove(l, pick(len));
        } else if (choice == 1 && len > 0) {
          (void)tx.set(l, pick(len), random_scalar());
        } else if (choice == 2) {
          (void)tx.insert_object(l, pick(len + 1), static_cast<ObjType>(pick(3)));
        } else {
          (void)tx.insert(l, pick(len + 1), random_scalar());
        }
      }
    }
  }

  // A restart: the replica continues from what it saved (changes still waiting for their
  // dependencies are not saved and arrive again later).
  void reload(size_t r) {
    const auto bytes = save(*docs_[r]);
    auto loaded = load(bytes, docs_[r]->actor());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(dump(*loaded->doc), dump(*docs_[r]));
    ASSERT_EQ(save(*loaded->doc), bytes);
    docs_[r] = std::move(loaded->doc);
  }

  // A change like one of `r`'s own, altered the ways a hostile or broken peer might: its
  // actor's next change reusing op ids, or counters at the edge of 64 bits or of 2^53.
  void forge(size_t r) {
    const auto history = docs_[r]->changes_since({});
    if (history.empty()) return;
    const Change& real = history[pick(history.size())];
    Change fake = real;
    switch (pick(3)) {
      case 0:  // the next change of its actor, on top of it, taking its op ids again
        fake.seq = real.seq + 1;
        fake.deps = {hash_of(encode_change(real))};
        fake.start_op = real.start_op + pick(std::max<uint64_t>(real.width(), 1));
        break;
      case 1:
        fake.start_op = UINT64_MAX - pick(3);
        break;
      default:
        fake.start_op = max_op_counter + pick(2);
        break;
    }
    forged_.insert(hash_of(encode_change(fake)));
    for (size_t other = 0; other < docs_.size(); ++other) inbox_[other].push_back(fake);
  }

  void deliver(size_t r) {
    auto& box = inbox_[r];
    if (box.empty()) return;
    std::shuffle(box.begin(), box.end(), rng_);
    const size_t n = 1 + pick(box.size());
    std::vector<Change> batch(box.end() - static_cast<std::ptrdiff_t>(n), box.end());
    box.resize(box.size() - n);
    if (forged_.empty()) {
      ASSERT_TRUE(docs_[r]->apply_changes(batch));
      return;
    }
    // One at a time, so that a refused forgery costs only itself.
    for (const Change& c : batch) {
      const auto applied = docs_[r]->apply_changes(std::span(&c, 1));
      if (!forged_.count(hash_of(encode_change(c)))) {
        ASSERT_TRUE(applied) << applied.error();
      }
    }
  }

  std::mt19937 rng_;
  bool keystrokes_, hostile_;
  std::set<ChangeHash> forged_;
  std::vector<std::unique_ptr<Document>> docs_;
  std::vector<std::vector<Change>> inbox_;
  std::map<size_t, std::vector<ChangeHash>> heads_before_;
};

TEST(Convergence, FixedSeeds) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Simulation sim(seed, 3 + static_cast<int>(seed % 3));
    sim.run(60);
    sim.settle();
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
  }
}

TEST(Convergence, FixedSeedsWithKeystrokes) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    Simulation sim(seed, 3 + static_cast<int>(seed % 3), true);
    sim.run(60);
    sim.settle();
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
  }
}

// A peer sending forged changes among the real ones cannot split the replicas: every one
// refuses each forgery, whether it arrives before the change it imitates, after it, or
// waits for it.
TEST(Convergence, FixedSeedsWithForgedChanges) {
  for (uint32_t seed = 1; seed <= 500; ++seed) {
    Simulation sim(seed, 3 + static_cast<int>(seed % 3), seed % 2 == 0, true);
    sim.run(60);
    sim.settle();
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
  }
}

// Longer runs on demand: RUVO_CRDT_SOAK=<number of seeds>.
TEST(Convergence, Soak) {
  const char* n = std::getenv("RUVO_CRDT_SOAK");
  if (!n) GTEST_SKIP() << "set RUVO_CRDT_SOAK to run";
  for (uint32_t seed = 1000; seed < 1000 + static_cast<uint32_t>(std::atoi(n)); ++seed) {
    Simulation sim(seed, 5, seed % 2 == 0);
    sim.run(400);
    sim.settle();
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace crdt
