// Two replicas syncing over a connection: agreement, in few messages, from any start.

#include <gtest/gtest.h>

#include <random>

#include "crdt/storage.h"
#include "crdt/sync.h"
#include "dump.h"

namespace crdt {
namespace {

using testing::dump;

void write(Document& d, const std::string& key, int n) {
  for (int i = 0; i < n; ++i) {
    auto tx = d.transaction();
    EXPECT_TRUE(tx.put(root, key, int64_t{i}));
  }
}

// Alternates messages until neither side has anything to say, at most `rounds` times; every
// message goes to `carry`, which takes it over the connection: the encoding it returns, or
// nothing for a message lost. Returns the number of messages sent, or -1 when the session
// did not end.
template <class Carry>
int exchange(Document& a, Document& b, SyncState& sa, SyncState& sb, Carry&& carry, int rounds = 200) {
  int sent = 0;
  for (int round = 0; round < rounds; ++round) {
    bool any = false;
    for (auto [from, to, sf, st] : {std::tuple{&a, &b, &sa, &sb}, std::tuple{&b, &a, &sb, &sa}}) {
      auto msg = generate_sync_message(*from, *sf);
      if (!msg) continue;
      any = true;
      ++sent;
      const std::optional<std::vector<uint8_t>> bytes = carry(*msg);
      if (!bytes) continue;
      auto decoded = decode_sync_message(*bytes);
      EXPECT_TRUE(decoded) << decoded.error();
      if (decoded) (void)receive_sync_message(*to, *st, *decoded);
    }
    if (!any) return sent;
  }
  return -1;
}

std::optional<std::vector<uint8_t>> faithfully(const SyncMessage& msg) { return encode_sync_message(msg); }

// A whole session over a faithful connection; returns the number of messages sent.
int run_sync(Document& a, Document& b) {
  SyncState sa, sb;
  const int sent = exchange(a, b, sa, sb, faithfully, 50);
  EXPECT_GE(sent, 0) << "sync did not finish";
  EXPECT_FALSE(sa.failed || sb.failed);
  return sent;
}

TEST(Sync, DivergedReplicasAgreeInAFewMessages) {
  Document a, b;
  write(a, "shared", 20);
  ASSERT_TRUE(b.apply_changes(a.changes_since({})));
  write(a, "only-a", 30);
  write(b, "only-b", 25);
  const int messages = run_sync(a, b);
  EXPECT_EQ(a.heads(), b.heads());
  EXPECT_EQ(dump(a), dump(b));
  EXPECT_LE(messages, 5);
  // Already in step: nothing to say beyond the heads.
  EXPECT_LE(run_sync(a, b), 2);
}

TEST(Sync, SendsOnlyWhatIsMissingWhenHistoriesShareALongPast) {
  Document a, b;
  write(a, "past", 500);
  ASSERT_TRUE(b.apply_changes(a.changes_since({})));
  write(a, "new", 3);
  SyncState sa, sb;
  // b speaks first; a answers with just the three new changes.
  auto hello = generate_sync_message(b, sb);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(receive_sync_message(a, sa, *hello));
  auto answer = generate_sync_message(a, sa);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->changes.size(), 3u);
}

TEST(Sync, EmptyAndFullSidesAndRandomHistories) {
  Document empty, full;
  write(full, "k", 40);
  run_sync(empty, full);
  EXPECT_EQ(empty.heads(), full.heads());

  std::mt19937 rng(7);
  for (int trial = 0; trial < 30; ++trial) {
    Document a, b;
    write(a, "base", static_cast<int>(rng() % 5));
    ASSERT_TRUE(b.apply_changes(a.changes_since({})));
    for (int step = 0; step < 6; ++step) {
      write(rng() % 2 ? a : b, "k" + std::to_string(rng() % 3), static_cast<int>(rng() % 4));
      if (rng() % 3 == 0) run_sync(a, b);
    }
    EXPECT_LE(run_sync(a, b), 5);
    ASSERT_EQ(a.heads(), b.heads()) << trial;
    ASSERT_EQ(dump(a), dump(b)) << trial;
  }
}

// A session over a connection that loses messages, and a sender that slips in changes the
// receiver refuses: it converges all the same, or, when one side's history holds a change
// the other can never take, both sides say they failed rather than falling silent.
TEST(Sync, LostMessagesAndRefusedChangesConvergeOrFail) {
  std::mt19937 rng(11);
  // Drops a message now and then, and slips a forgery into some.
  auto lossy = [&](SyncMessage msg) -> std::optional<std::vector<uint8_t>> {
    if (rng() % 4 == 0) return std::nullopt;
    if (rng() % 5 == 0 && !msg.changes.empty()) {
      auto forged = *decode_change(msg.changes.front());
      forged.start_op = max_op_counter;  // refused wherever it arrives
      msg.changes.insert(msg.changes.begin(), encode_change(forged));
    }
    return encode_sync_message(msg);
  };
  auto session = [&](Document& a, Document& b, SyncState& sa, SyncState& sb) {
    EXPECT_GE(exchange(a, b, sa, sb, lossy), 0) << "the session neither ended nor failed";
  };
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE(trial);
    Document a, b;
    write(a, "base", static_cast<int>(rng() % 5));
    ASSERT_TRUE(b.apply_changes(a.changes_since({})));
    write(a, "a", static_cast<int>(rng() % 8));
    write(b, "b", static_cast<int>(rng() % 8));
    SyncState sa, sb;
    session(a, b, sa, sb);
    ASSERT_FALSE(sa.failed || sb.failed) << (sa.failed ? *sa.failed : *sb.failed);
    ASSERT_EQ(a.heads(), b.heads());
    ASSERT_EQ(dump(a), dump(b));
  }
  // A side with nothing joins from the other's snapshot, in parts small enough that several
  // are lost on the way.
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    Document a, b;
    write(a, "k", 50 + static_cast<int>(rng() % 200));
    SyncState sa, sb;
    sa.max_message_bytes = sb.max_message_bytes = 1024;
    session(a, b, sa, sb);
    ASSERT_FALSE(sa.failed || sb.failed) << (sa.failed ? *sa.failed : *sb.failed);
    ASSERT_EQ(a.heads(), b.heads());
    ASSERT_EQ(dump(a), dump(b));
  }
  // Two changes with one actor and sequence number, one on each side: neither side can ever
  // take the other's, and the session ends in failure on both.
  Document a, b;
  ActorId same;
  same.bytes.fill(9);
  a.set_actor(same);
  b.set_actor(same);
  write(a, "x", 1);
  write(b, "y", 1);
  SyncState sa, sb;
  session(a, b, sa, sb);
  EXPECT_TRUE(sa.failed);
  EXPECT_TRUE(sb.failed);
}

// Joining from nothing costs about the file's bytes on the wire, not the history's, and no
// message is larger than the session allows; changes between sides that share a past go in
// batches of that size too.
TEST(Sync, MessagesStayWithinTheirSizeAndAFirstJoinSendsTheSnapshot) {
  Document full;
  std::mt19937 rng(3);
  ObjId text;
  {
    auto tx = full.transaction();
    text = *tx.put_object(root, "notes", ObjType::Text);
  }
  for (int i = 0; i < 6000; ++i) {  // typing, a change a keystroke
    auto tx = full.transaction();
    const size_t len = tx.length(text);
    EXPECT_TRUE(tx.splice_text(text, rng() % 8 == 0 ? rng() % (len + 1) : len, 0, std::string(1, char('a' + rng() % 26))));
  }
  const size_t file_bytes = save(full).size();
  for (const size_t limit : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    Document empty;
    SyncState sf, se;
    sf.max_message_bytes = se.max_message_bytes = limit;
    size_t wire = 0, largest = 0;
    ASSERT_GE(exchange(full, empty, sf, se,
                       [&](const SyncMessage& msg) {
                         auto bytes = encode_sync_message(msg);
                         wire += bytes.size();
                         largest = std::max(largest, bytes.size());
                         return std::optional(bytes);
                       }),
              0);
    EXPECT_EQ(empty.heads(), full.heads());
    EXPECT_EQ(dump(empty), dump(full));
    EXPECT_LE(wire, file_bytes * 3 / 2) << "file " << file_bytes;
    EXPECT_LE(largest, limit);
  }
  // Sides that share a past exchange what is new in messages of at most the size (a change
  // alone may pass it), compressed.
  Document behind;
  ASSERT_TRUE(behind.apply_changes(full.changes_since({})));
  std::string paragraph;
  for (int i = 0; i < 40; ++i) paragraph += "a message pasted in, ";
  for (int i = 0; i < 300; ++i) {
    auto tx = full.transaction();
    EXPECT_TRUE(tx.splice_text(text, tx.length(text), 0, paragraph));
  }
  SyncState sf, sb;
  sf.max_message_bytes = sb.max_message_bytes = 8192;
  size_t messages = 0, raw = 0, wire = 0;
  ASSERT_GE(exchange(full, behind, sf, sb,
                     [&](const SyncMessage& msg) {
                       size_t changes = 0;
                       for (const auto& c : msg.changes) changes += c.size();
                       auto bytes = encode_sync_message(msg);
                       EXPECT_TRUE(bytes.size() <= 8192 || msg.changes.size() == 1);
                       raw += changes;
                       wire += bytes.size();
                       ++messages;
                       return std::optional(bytes);
                     }),
            0);
  EXPECT_FALSE(sf.failed || sb.failed) << (sf.failed ? *sf.failed : *sb.failed);
  EXPECT_EQ(behind.heads(), full.heads());
  EXPECT_GT(messages, 4u);
  EXPECT_LT(wire, raw / 4) << "changes travel compressed";
}

// A joiner that spoke twice before the snapshot reached it (its second word crossed the
// snapshot on the way): on a transport that loses nothing, the stale word does not bring
// the snapshot again; on one that may lose it, it does, as the word says nothing came.
TEST(Sync, AWordThatCrossedTheSnapshotSendsItAgainOnlyWhereMessagesAreLost) {
  Document full;
  for (int i = 0; i < 200; ++i) {
    auto tx = full.transaction();
    ASSERT_TRUE(tx.put(root, "k" + std::to_string(i), int64_t{i}));
  }
  for (const bool reliable : {true, false}) {
    SCOPED_TRACE(reliable);
    Document joiner;
    SyncState sf, sj;
    sf.reliable = sj.reliable = reliable;
    ASSERT_TRUE(receive_sync_message(full, sf, *generate_sync_message(joiner, sj)));
    const SyncMessage stale = *generate_sync_message(joiner, sj);  // said again, unanswered
    const SyncMessage first = *generate_sync_message(full, sf);
    ASSERT_TRUE(first.snapshot);
    ASSERT_TRUE(receive_sync_message(full, sf, stale));
    const SyncMessage second = *generate_sync_message(full, sf);
    EXPECT_EQ(second.snapshot.has_value(), !reliable);
    // Either way the joiner ends up with the document, the snapshot taken once.
    ASSERT_TRUE(receive_sync_message(joiner, sj, first));
    ASSERT_TRUE(receive_sync_message(joiner, sj, second));
    EXPECT_EQ(joiner.heads(), full.heads());
  }
}

TEST(Sync, MessagesDecodeStrictly) {
  Document a;
  write(a, "k", 3);
  SyncState s;
  s.their_heads = std::vector<ChangeHash>{};
  const auto msg = generate_sync_message(a, s);
  ASSERT_TRUE(msg);
  const auto bytes = encode_sync_message(*msg);
  auto back = decode_sync_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_sync_message(*back), bytes);
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_sync_message(std::span(bytes).first(n))) << n;
  // A count far beyond the input is refused before anything is allocated.
  const std::vector<uint8_t> huge{'R', 'V', 'S', 2, 0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_FALSE(decode_sync_message(huge));
}

}  // namespace
}  // namespace crdt
