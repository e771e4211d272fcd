// Saving and loading: same content and heads back, appended records, torn and damaged files.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>

#include "crdt/storage.h"
#include "dump.h"
#include "leb128.h"

namespace crdt {
namespace {

using testing::actor;
using testing::dump;

void edit(Document& doc, int i) {
  auto tx = doc.transaction();
  ObjId text;
  if (auto t = tx.get(root, "notes")) {
    text = t->obj;
  } else {
    text = *tx.put_object(root, "notes", ObjType::Text);
  }
  EXPECT_TRUE(tx.splice_text(text, tx.length(text), 0, "line " + std::to_string(i) + " ✓\n"));
  EXPECT_TRUE(tx.put(root, "count", int64_t{i}));
  // Long texts are kept once, in the history, and named from the state.
  EXPECT_TRUE(tx.put(root, "title", "a title long enough to be named, version " + std::to_string(i)));
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Storage, SnapshotLoadsBackIdenticallyAndSavesTheSameBytes) {
  Document doc;
  for (int i = 0; i < 20; ++i) edit(doc, i);
  const auto bytes = save(doc);
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(dump(*loaded->doc), dump(doc));
  EXPECT_EQ(loaded->doc->heads(), doc.heads());
  EXPECT_EQ(save(*loaded->doc), bytes);

  // Typing, a change a keystroke: a long history of changes that take only a few bytes each
  // before compression.
  Document typed;
  ObjId text;
  {
    auto tx = typed.transaction();
    text = *tx.put_object(root, "draft", ObjType::Text);
  }
  for (int i = 0; i < 3000; ++i) {
    auto tx = typed.transaction();
    EXPECT_TRUE(tx.splice_text(text, tx.length(text), 0, "a"));
  }
  // And backwards, each key before the one typed last: inserts before an element, which the
  // state marks.
  auto type_backwards = [&](Document& into, int keys) {
    for (int i = 0; i < keys; ++i) {
      auto tx = into.transaction();
      EXPECT_TRUE(tx.splice_text(text, 1, 0, std::string(1, static_cast<char>('a' + i % 26))));
    }
  };
  type_backwards(typed, 300);
  const auto typed_bytes = save(typed);
  auto typed_back = load(typed_bytes, typed.actor());
  ASSERT_TRUE(typed_back) << typed_back.error();
  EXPECT_EQ(typed_back->doc->text(text), typed.text(text));
  EXPECT_EQ(save(*typed_back->doc), typed_bytes);
  // Where the loaded copy goes on typing, it anchors its inserts where the original does.
  const auto heads = typed.heads();
  type_backwards(typed, 3);
  type_backwards(*typed_back->doc, 3);
  const auto mine = typed.changes_since(heads), theirs = typed_back->doc->changes_since(heads);
  ASSERT_EQ(mine.size(), 3u);
  ASSERT_EQ(theirs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(theirs[i].ops[0].elem, mine[i].ops[0].elem);
    EXPECT_TRUE(theirs[i].ops[0].before && mine[i].ops[0].before);
  }

  // An empty document is a valid file too.
  Document empty;
  auto back = load(save(empty));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->doc->heads().empty());
}

// Every kind of value, its edge cases, and values the state names from the history (the
// texts that set them) next to values it writes itself: a counter that has grown since it
// was set, a text set and then set again, a conflict between two writers.
TEST(Storage, EveryKindOfValueComesBackAsItWas) {
  Document doc(ActorId::random()), other(ActorId::random());
  const Scalar scalars[] = {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, UINT64_MAX, uint64_t{7}, 1.5, -0.0,
                            std::numeric_limits<double>::quiet_NaN(), true, false, std::monostate{},
                            Timestamp{1782477600000}, Timestamp{INT64_MIN}, std::string(), "short", "héllo wörld 👋",
                            "a text long enough to be named from the state"};
  {
    auto tx = doc.transaction();
    const ObjId list = *tx.put_object(root, "list", ObjType::List);
    for (size_t i = 0; i < std::size(scalars); ++i) {
      ASSERT_TRUE(tx.put(root, "k" + std::to_string(i), scalars[i]));
      ASSERT_TRUE(tx.insert(list, i, scalars[i]));
    }
    ASSERT_TRUE(tx.put(root, "views", Counter{10}));
    ASSERT_TRUE(tx.put(root, "status", "away for the afternoon, back at four"));
    // Chat, which the history keeps packed: ids of hex digits, and words that come up often.
    static const char* words[] = {"the", "build", "works", "again", "after", "merge", "please", "review"};
    const ObjId messages = *tx.put_object(root, "messages", ObjType::List);
    std::mt19937 rng(5);
    for (size_t i = 0; i < 300; ++i) {
      const ObjId m = *tx.insert_object(messages, i, ObjType::Map);
      std::string id = "m_", text;
      for (size_t k = 0; k < 32; ++k) id += "0123456789abcdef"[rng() % 16];
      for (size_t w = 0; w < 10; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
      ASSERT_TRUE(tx.put(m, "id", id));
      ASSERT_TRUE(tx.splice_text(*tx.put_object(m, "text", ObjType::Text), 0, 0, text));
    }
  }
  {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.increment(root, "views", 5));
    ASSERT_TRUE(tx.put(root, "status", "back"));
  }
  ASSERT_TRUE(other.apply_changes(doc.changes_since({})));
  {
    auto a = doc.transaction(), b = other.transaction();
    ASSERT_TRUE(a.put(root, "topic", "release planning for the week"));
    ASSERT_TRUE(b.put(root, "topic", int64_t{3}));
  }
  ASSERT_TRUE(doc.apply_changes(other.changes_since({})));
  ASSERT_EQ(doc.get_all(root, "topic").size(), 2u);

  const auto bytes = save(doc);
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded) << loaded.error();
  const Document& back = *loaded->doc;
  EXPECT_EQ(dump(back), dump(doc));
  // Exactly, bit for bit: a dump prints doubles rounded.
  const auto same = [](const Scalar& a, const Scalar& b) {
    const auto* x = std::get_if<double>(&a);
    const auto* y = std::get_if<double>(&b);
    return x && y ? std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*y) : a == b;
  };
  for (size_t i = 0; i < std::size(scalars); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(back.get(root, "k" + std::to_string(i))->scalar, scalars[i]));
    EXPECT_TRUE(same(back.get(back.get(root, "list")->obj, i)->scalar, scalars[i]));
  }
  EXPECT_EQ(std::get<Counter>(back.get(root, "views")->scalar).value, 15);
  EXPECT_EQ(std::get<std::string>(back.get(root, "status")->scalar), "back");
  EXPECT_EQ(back.heads(), doc.heads());
  EXPECT_EQ(save(back), bytes);
}

// A snapshot goes through its objects as a tree. Objects nothing holds any more (a deleted
// message, a map overwritten with another) are saved too, with what they hold: a replica
// that has not seen the delete may still edit them. So are both objects of a conflict, and a
// tree deeper than any stack.
TEST(Storage, ObjectsAnywhereInTheTreeOrOutsideItComeBack) {
  Document mine(ActorId::random()), theirs(ActorId::random());
  ObjId messages, draft_list, doomed_text;
  {
    auto tx = mine.transaction();
    messages = *tx.put_object(root, "messages", ObjType::List);
    for (size_t i = 0; i < 3; ++i) {
      const ObjId m = *tx.insert_object(messages, i, ObjType::Map);
      ASSERT_TRUE(tx.put(m, "id", "m" + std::to_string(i)));
      const ObjId text = *tx.put_object(m, "text", ObjType::Text);
      ASSERT_TRUE(tx.splice_text(text, 0, 0, "message " + std::to_string(i)));
      ASSERT_TRUE(tx.put_object(m, "reactions", ObjType::List));
      if (i == 1) doomed_text = text;
    }
    const ObjId draft = *tx.put_object(root, "draft", ObjType::Map);
    draft_list = *tx.put_object(draft, "lines", ObjType::List);
  }
  ASSERT_TRUE(theirs.apply_changes(mine.changes_since({})));
  const auto base = mine.heads();
  {
    auto a = mine.transaction(), b = theirs.transaction();
    ASSERT_TRUE(a.remove(messages, size_t{1}));
    ASSERT_TRUE(a.put_object(root, "draft", ObjType::Map));
    ASSERT_TRUE(a.put_object(root, "topic", ObjType::Text));
    // Ids are numbered by each document: found again on the other side.
    const ObjId their_messages = b.get(root, "messages")->obj;
    ASSERT_TRUE(b.splice_text(b.get(b.get(their_messages, size_t{1})->obj, "text")->obj, 0, 0, "edited "));
    ASSERT_TRUE(b.insert(b.get(b.get(root, "draft")->obj, "lines")->obj, 0, std::string("a line")));
    ASSERT_TRUE(b.put_object(root, "topic", ObjType::List));
  }
  auto loaded = load(save(mine));
  ASSERT_TRUE(loaded) << loaded.error();
  Document& back = *loaded->doc;
  EXPECT_EQ(dump(back), dump(mine));
  EXPECT_EQ(save(back), save(mine));
  // The edits to what this side no longer holds land all the same.
  ASSERT_TRUE(back.apply_encoded(theirs.encoded_changes_since(base)));
  ASSERT_TRUE(theirs.apply_encoded(back.encoded_changes_since(base)));
  EXPECT_EQ(dump(back), dump(theirs));
  EXPECT_EQ(back.text(doomed_text), "edited message 1");
  EXPECT_EQ(back.length(draft_list), 1u);
  EXPECT_EQ(back.get_all(root, "topic").size(), 2u);
  auto again = load(save(back));
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(*again->doc), dump(back));

  // Objects nest as deep as the document allows (each edit marks every object holding it,
  // so it bounds the chain), and come back whole from there.
  Document nested;  // walked here, not dumped: the dump recurses
  int levels = 0;
  {
    auto tx = nested.transaction();
    ObjId in = *tx.put_object(root, "in", ObjType::Map);
    for (;; ++levels) {
      auto deeper = tx.put_object(in, "in", ObjType::Map);
      if (!deeper) {
        EXPECT_EQ(deeper.error(), "objects nested too deep");
        break;
      }
      in = *deeper;
    }
    ASSERT_TRUE(tx.put(in, "bottom", true));
  }
  EXPECT_GE(levels, 200);
  auto nested_back = load(save(nested));
  ASSERT_TRUE(nested_back) << nested_back.error();
  Value in = *nested_back->doc->get(root, "in");
  for (int depth = 0; depth < levels; ++depth) in = *nested_back->doc->get(in.obj, "in");
  EXPECT_EQ(nested_back->doc->get(in.obj, "bottom")->scalar, Scalar{true});
  EXPECT_EQ(save(*nested_back->doc), save(nested));
}

// Only the top of a tree nothing holds has its id written. A damaged file could name an
// object the tree already gave; that must be refused, not make two objects of one id.
TEST(Storage, AnObjectNamedTwiceIsRefused) {
  Document doc;
  {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put_object(root, "a", ObjType::Map));  // counter 1
    ASSERT_TRUE(tx.put_object(root, "b", ObjType::Map));  // counter 2, overwritten below
  }
  {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put_object(root, "b", ObjType::Map));
  }
  std::vector<uint8_t> raw;
  doc.write_snapshot(raw);
  ASSERT_TRUE(Document::read_snapshot(raw, ActorId{}));
  // Past the history (actors, changes, columns, heads, signatures) and the state's header to
  // its first column: the ids of the trees' tops, here only that of the overwritten map.
  wire::Reader r(raw);
  r.skip(16 * r.uleb());
  (void)r.uleb();
  for (uint64_t columns = r.uleb(); columns > 0; --columns) r.skip(r.uleb());
  r.skip(32 * r.uleb());
  ASSERT_EQ(r.uleb(), 0u);  // no signed changes
  r.skip(16 * r.uleb());
  (void)r.uleb();  // the last op
  (void)r.uleb();  // objects
  (void)r.uleb();  // columns
  ASSERT_EQ(r.uleb(), 1u);  // one byte long
  ASSERT_TRUE(r.ok());
  const size_t at = static_cast<size_t>(r.position() - raw.data());
  ASSERT_EQ(raw[at], 2);  // counter 2, against 0
  raw[at] = 1;            // now the map under "a", which the root's tree already gave
  const auto twice = Document::read_snapshot(raw, ActorId{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "damaged document state");
}

// `changes` again with every time `time` unless `tweak` says otherwise, and each one's
// dependencies named by their new hashes.
std::vector<Change> retimed(std::vector<Change> changes, int64_t time,
                            const std::function<void(size_t, Change&)>& tweak) {
  std::map<ChangeHash, ChangeHash> renamed;
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& c = changes[i];
    const ChangeHash old = hash_of(encode_change(c));
    c.time = time;
    tweak(i, c);
    for (ChangeHash& d : c.deps) d = renamed.at(d);
    std::sort(c.deps.begin(), c.deps.end());
    renamed[old] = hash_of(encode_change(c));
  }
  return changes;
}

// A raw snapshot with its history's last column (the runs) rewritten by `patch`, and its count
// of changes moved by `more`.
std::vector<uint8_t> with_runs(const std::vector<uint8_t>& raw, int64_t more,
                               const std::function<void(std::vector<uint64_t>&)>& patch) {
  wire::Reader r(raw);
  r.skip(16 * r.uleb());
  std::vector<uint8_t> out(raw.data(), r.position());
  wire::put_uleb(out, r.uleb() + static_cast<uint64_t>(more));
  const uint64_t columns = r.uleb();
  wire::put_uleb(out, columns);
  for (uint64_t k = 0; k < columns; ++k) {
    const uint64_t len = r.uleb();
    std::vector<uint8_t> column(r.position(), r.position() + len);
    r.skip(len);
    if (k + 1 == columns) {
      std::vector<uint64_t> runs;
      for (wire::Reader c(column); !c.done();) runs.push_back(c.uleb());
      patch(runs);
      column.clear();
      for (const uint64_t v : runs) wire::put_uleb(column, v);
    }
    wire::put_uleb(out, column.size());
    out.insert(out.end(), column.begin(), column.end());
  }
  EXPECT_TRUE(r.ok());
  out.insert(out.end(), r.position(), raw.data() + raw.size());
  return out;
}

// Typing or deleting a character a change makes runs of changes that a snapshot keeps by
// their length alone. Each must come back byte for byte, since its hash names it, and the
// document must go on from them as from any other.
TEST(Storage, RunsOfKeystrokesComeBackChangeForChange) {
  Document a(actor(1)), b(actor(2));
  {
    auto tx = a.transaction();
    ASSERT_TRUE(tx.put_object(root, "draft", ObjType::Text));
  }
  const auto text_of = [](const Document& doc) { return doc.get(root, "draft")->obj; };
  const auto length = [&](const Document& doc) { return doc.length(text_of(doc)); };
  const auto keystroke = [&](Document& doc, size_t pos, size_t deleted, std::string_view typed) {
    auto tx = doc.transaction();
    EXPECT_TRUE(tx.splice_text(text_of(doc), pos, deleted, typed));
  };
  for (int i = 0; i < 300; ++i) keystroke(a, length(a), 0, std::string(1, static_cast<char>('a' + i % 26)));
  for (const char* cp : {"h", "é", "l", "l", "o", " ", "w", "ö", "r", "l", "d", " ", "🙂", "!"}) {
    keystroke(a, length(a), 0, cp);
  }
  for (int i = 0; i < 6; ++i) keystroke(a, length(a) - 1, 1, "");  // backspace
  for (int i = 0; i < 4; ++i) keystroke(a, 10, 1, "");              // delete, forwards
  for (const char* cp : {"x", "y", "z"}) keystroke(a, 3 + static_cast<size_t>(cp[0] - 'x'), 0, cp);
  keystroke(a, length(a), 0, "pasted");  // several characters in one change, then typing on
  for (const char* cp : {"!", "?"}) keystroke(a, length(a), 0, cp);
  ASSERT_TRUE(b.apply_changes(a.changes_since({})));
  for (const char* cp : {"B", "b", "b", "b"}) keystroke(b, length(b), 0, cp);
  ASSERT_TRUE(a.apply_changes(b.changes_since(a.heads())));
  for (int i = 0; i < 4; ++i) keystroke(a, length(a) - 1, 1, "");  // deleting what the other typed
  for (const char* cp : {".", "."}) keystroke(a, length(a), 0, cp);

  // The same changes at one time, so that every change that can go on from the one before
  // does, but for a pause and a change with a message in the middle of a run.
  const auto changes = retimed(a.changes_since({}), 1'700'000'000'000, [](size_t i, Change& c) {
    if (i >= 310) c.time += 1;
    if (i == 306) c.message = "a pause to think";
  });
  Document doc(actor(3));
  ASSERT_TRUE(doc.apply_changes(changes));
  const std::string typed = doc.text(text_of(doc));
  ASSERT_EQ(typed, a.text(text_of(a)));

  std::vector<uint8_t> raw;
  doc.write_snapshot(raw);
  {
    wire::Reader r(raw);
    r.skip(16 * r.uleb());
    ASSERT_EQ(r.uleb(), changes.size());
    (void)r.uleb();
    // A byte a change written in the first column (its actor): most went unwritten.
    EXPECT_LT(r.uleb(), changes.size() / 10);
  }
  const auto bytes = save(doc);
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded) << loaded.error();
  Document& back = *loaded->doc;
  EXPECT_EQ(back.text(text_of(back)), typed);
  EXPECT_EQ(back.heads(), doc.heads());
  EXPECT_EQ(back.encoded_changes_since({}), doc.encoded_changes_since({}));
  EXPECT_EQ(save(back), bytes);

  // Typing on after loading numbers on from the runs: the other replica takes it.
  keystroke(back, 0, 0, "¡");
  ASSERT_TRUE(doc.apply_changes(back.changes_since(doc.heads())));
  EXPECT_EQ(doc.text(text_of(doc)), "¡" + typed);

  // Runs that could not have been written are refused. The count of changes moves with each,
  // so that nothing else is amiss.
  struct Bad {
    const char* what;
    int64_t more;
    std::function<void(std::vector<uint64_t>&)> patch;
  };
  const Bad bad[] = {
      {"a run after a change that makes an object", 1, [](auto& runs) { runs[0] = 2; }},
      {"a run longer than any written", 251,  // the backspaces: a run of five, now of 256
       [](auto& runs) {
         const auto backspaces = std::find(runs.begin(), runs.end(), 2 * 5);
         ASSERT_NE(backspaces, runs.end());
         *backspaces = 2 * 256;
       }},
      {"a typing run going backwards", 0, [](auto& runs) { runs[1] += 1; }},
      {"characters past the end of the column", 100, [](auto& runs) { runs.back() += 200; }},
  };
  ASSERT_TRUE(Document::read_snapshot(with_runs(raw, 0, [](auto&) {}), ActorId{}));
  for (const Bad& wrong : bad) {
    SCOPED_TRACE(wrong.what);
    const auto refused = Document::read_snapshot(with_runs(raw, wrong.more, wrong.patch), ActorId{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "damaged document history");
  }
}

// Most texts are typed in one go and never edited, and most lists stay empty: such objects
// are kept without a sequence until something needs one. Edits made after loading, here and
// on another replica at once, must still land where they belong.
// Where an insert goes depends on the tree of the elements, which a snapshot does not write
// whole: a text edited at random places, loaded, anchors an insert at every position as the
// document that made it does.
TEST(Storage, ALoadedTextAnchorsInsertsAsItsWriterDoes) {
  std::mt19937 rng(7);
  Document doc(testing::actor(1));
  ObjId text;
  {
    auto tx = doc.transaction();
    text = *tx.put_object(root, "t", ObjType::Text);
  }
  for (int i = 0; i < 200; ++i) {
    auto tx = doc.transaction();
    const size_t length = tx.length(text);
    const size_t at = rng() % (length + 1);
    const size_t gone = at < length && rng() % 3 == 0 ? 1 + rng() % std::min<size_t>(3, length - at) : 0;
    const std::string typed = rng() % 4 == 0 ? "" : std::string(1 + rng() % 3, static_cast<char>('a' + i % 26));
    EXPECT_TRUE(tx.splice_text(text, at, gone, typed));
  }
  const auto bytes = save(doc);
  const auto history = doc.changes_since({});
  for (size_t at = 0; at <= doc.length(text); ++at) {
    Document writer(doc.actor());
    ASSERT_TRUE(writer.apply_changes(history));
    auto loaded = load(bytes, doc.actor());
    ASSERT_TRUE(loaded) << loaded.error();
    const auto heads = writer.heads();
    for (Document* d : {&writer, loaded->doc.get()}) {
      auto tx = d->transaction();
      EXPECT_TRUE(tx.splice_text(text, at, 0, "x"));
    }
    const Op mine = writer.changes_since(heads).at(0).ops.at(0), theirs = loaded->doc->changes_since(heads).at(0).ops.at(0);
    EXPECT_EQ(theirs.elem, mine.elem) << "at " << at;
    EXPECT_EQ(theirs.before, mine.before) << "at " << at;
  }
}

TEST(Storage, TextsTypedInOneGoAndEmptyListsTakeEditsAfterLoading) {
  Document doc;
  ObjId note, marks, left, right;
  {
    auto tx = doc.transaction();
    note = *tx.put_object(root, "note", ObjType::Text);
    EXPECT_TRUE(tx.splice_text(note, 0, 0, "héllo world"));
    marks = *tx.put_object(root, "marks", ObjType::List);
    // Two texts typed one after the other: their characters lie side by side in the history.
    left = *tx.put_object(root, "left", ObjType::Text);
    right = *tx.put_object(root, "right", ObjType::Text);
    EXPECT_TRUE(tx.splice_text(left, 0, 0, "abc"));
    EXPECT_TRUE(tx.splice_text(right, 0, 0, "defg"));
    EXPECT_TRUE(tx.splice_text(left, 1, 0, "XY"));
  }
  auto mine = load(save(doc));
  auto theirs = load(save(doc));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->doc->text(note), "héllo world");
  EXPECT_EQ(mine->doc->text(left), "aXYbc");
  EXPECT_EQ(mine->doc->text(right), "defg");
  EXPECT_EQ(mine->doc->length(marks), 0u);
  const auto base = mine->doc->heads();
  {
    auto tx = mine->doc->transaction();
    EXPECT_TRUE(tx.splice_text(note, 5, 0, ","));
    EXPECT_TRUE(tx.splice_text(note, 0, 1, "H"));
    EXPECT_TRUE(tx.insert(marks, 0, std::string("👍")));
  }
  {
    auto tx = theirs->doc->transaction();
    EXPECT_TRUE(tx.splice_text(note, 11, 0, "!"));
    EXPECT_TRUE(tx.insert(marks, 0, std::string("🎉")));
  }
  ASSERT_TRUE(mine->doc->apply_encoded(theirs->doc->encoded_changes_since(base)));
  ASSERT_TRUE(theirs->doc->apply_encoded(mine->doc->encoded_changes_since(base)));
  EXPECT_EQ(mine->doc->text(note), "Héllo, world!");
  EXPECT_EQ(dump(*mine->doc), dump(*theirs->doc));
  EXPECT_EQ(mine->doc->length(marks), 2u);
  auto again = load(save(*mine->doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(*again->doc), dump(*mine->doc));
}

TEST(Storage, KeepsAnyChangeTimeExactly) {
  // Times come from other replicas' clocks and can be anything; the snapshot stores them as
  // differences, which must not overflow.
  Document writer;
  for (int i = 0; i < 3; ++i) edit(writer, i);
  auto changes = writer.changes_since({});
  const int64_t times[] = {INT64_MAX, INT64_MIN, -1};
  Document doc;
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i].time = times[i];
    if (i > 0) changes[i].deps = {hash_of(encode_change(changes[i - 1]))};
    ASSERT_TRUE(doc.apply_changes(std::span(&changes[i], 1)));
  }
  auto loaded = load(save(doc));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto back = loaded->doc->changes_since({});
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i].time, times[i]);
  EXPECT_EQ(loaded->doc->heads(), doc.heads());
}

TEST(Storage, RecordsAppendAndATornLastRecordIsDropped) {
  Document doc;
  for (int i = 0; i < 5; ++i) edit(doc, i);
  std::vector<uint8_t> file = save(doc);
  const auto after_snapshot = doc.heads();
  const std::string at_snapshot = dump(doc);
  for (int i = 5; i < 8; ++i) edit(doc, i);
  const auto record = save_since(doc, after_snapshot);
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(save_since(doc, doc.heads()).empty());
  file = concat(file, record);

  auto whole = load(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(dump(*whole->doc), dump(doc));
  EXPECT_EQ(whole->chunks, 2u);

  // Cut anywhere inside the record: the snapshot's content survives, the rest is dropped.
  const size_t snapshot_size = file.size() - record.size();
  for (size_t cut = snapshot_size + 1; cut < file.size(); ++cut) {
    auto torn = load(std::span(file).first(cut));
    ASSERT_TRUE(torn) << cut;
    EXPECT_TRUE(torn->dropped_torn_record);
    EXPECT_EQ(torn->valid_bytes, snapshot_size);
    EXPECT_EQ(dump(*torn->doc), at_snapshot);
  }
  // Zeros where the file system gave an append room and its bytes never arrived.
  auto padded = load(concat(file, std::vector<uint8_t>(4096, 0)));
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_TRUE(padded->dropped_torn_record);
  EXPECT_EQ(padded->valid_bytes, file.size());
  EXPECT_EQ(dump(*padded->doc), dump(doc));
}

// Files written by earlier versions, which kept a snapshot's history in rows (2), then in
// columns with every text written twice (3), then every map key whole (4), then the
// history's texts unpacked and the state's scalars with their kinds (5), then the state in id
// order (6), then every change in the history's columns (7), then runs of keystrokes by
// their length (8), then chunk headers with checksums of their own (9): two actors, a map, a
// list and a text edited concurrently.
// A file of every storage version, each written once by the program of its day and kept:
// they load, and saved again today they load the same. The file of today's version is also
// what today's program writes for it, byte for byte, so that a change in what is written
// cannot pass without a new version that reads the old one.
TEST(Storage, FilesOfEveryVersionLoad) {
  for (const int version : {2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    SCOPED_TRACE(version);
    std::ifstream in(RUVO_FIXTURES "/crdt-storage/snapshot-v" + std::to_string(version) + ".rvd", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(bytes.size(), 5u);
    ASSERT_EQ(bytes[4], version);
    auto loaded = load(bytes);
    ASSERT_TRUE(loaded) << loaded.error();
    const Document& doc = *loaded->doc;
    EXPECT_EQ(std::get<std::string>(doc.get(root, "title")->scalar), "Plans for Monday");
    EXPECT_EQ(doc.text(doc.get(root, "notes")->obj), "héllo there wörld");
    const auto items = doc.values(doc.get(root, "items")->obj);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<std::string>(items[0].scalar), "milk");
    EXPECT_EQ(std::get<int64_t>(items[1].scalar), 42);
    // Since version 10, a text typed right to left on top of the two concurrent changes:
    // five inserts before the key typed last.
    const bool typed_backwards = version >= 10;
    EXPECT_EQ(doc.heads().size(), typed_backwards ? 1u : 2u);
    size_t befores = 0;
    for (const Change& c : doc.changes_since({})) befores += c.ops.size() == 1 && c.ops[0].before;
    if (typed_backwards) {
      EXPECT_EQ(doc.text(doc.get(root, "backwards")->obj), "<abcde>");
      EXPECT_EQ(befores, 5u);  // each before the key on its right, the first before ">"
    }
    const auto again = save(doc);
    EXPECT_EQ(again[4], storage_version);
    if (version == storage_version) {
      EXPECT_EQ(again, bytes);
    }
    auto reloaded = load(again);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(dump(*reloaded->doc), dump(doc));
    EXPECT_EQ(reloaded->doc->heads(), doc.heads());
    EXPECT_EQ(reloaded->doc->changes_since({}).size(), typed_backwards ? 9u : 3u);
  }
}

// Records appended by version 8, without a checksum of their headers, load; and the
// records appended after them today do too.
TEST(Storage, RecordsOfEarlierVersionsLoadAndTakeNewOnes) {
  std::ifstream in(RUVO_FIXTURES "/crdt-storage/records-v8.rvd", std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->chunks, 3u);
  Document& doc = *loaded->doc;
  EXPECT_EQ(doc.text(doc.get(root, "notes")->obj), "abcdef");
  EXPECT_EQ(std::get<int64_t>(doc.get(root, "count")->scalar), 2);
  const auto heads = doc.heads();
  edit(doc, 1);
  auto again = load(concat(bytes, save_since(doc, heads)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(dump(*again->doc), dump(doc));
}

// A file of a snapshot and three records, each record's changes depending on the last's.
struct DamageFixture {
  std::vector<uint8_t> file;
  std::vector<size_t> starts;  // of each chunk, and the end
  std::vector<std::string> dumps;  // the content after each chunk
  std::vector<size_t> changes;  // the changes after each chunk

  DamageFixture() {
    Document doc;
    for (int i = 0; i < 3; ++i) edit(doc, i);
    add(save(doc), doc);
    for (int r = 0; r < 3; ++r) {
      const auto heads = doc.heads();
      edit(doc, 3 + 2 * r);
      edit(doc, 4 + 2 * r);
      add(save_since(doc, heads), doc);
    }
    starts.push_back(file.size());
  }
  void add(const std::vector<uint8_t>& chunk, const Document& doc) {
    starts.push_back(file.size());
    file = concat(file, chunk);
    dumps.push_back(dump(doc));
    changes.push_back(doc.change_count());
  }
  std::vector<uint8_t> flipped(size_t at) const {
    auto f = file;
    f[at] ^= 0x40;
    return f;
  }
};

TEST(Storage, DamagedAndNewerFilesAreRefused) {
  const DamageFixture f;
  const auto& s = f.starts;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto newer = f.file;
  newer[4] = storage_version + 1;
  auto zeroed_snapshot = f.file;
  std::fill(zeroed_snapshot.begin() + 8, zeroed_snapshot.begin() + static_cast<std::ptrdiff_t>(s[1]), 0);
  const Case cases[] = {
      {"empty", {}, "not a document file"},
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a document file"},
      {"newer", newer, "the document file is from a newer version of the program"},
      {"snapshot bit flip", f.flipped(s[1] / 2), "the document file is damaged"},
      {"snapshot zeroed", zeroed_snapshot, "the document file is damaged"},
      {"middle record bit flip", f.flipped(s[2] + (s[3] - s[2]) / 2), "the document file is damaged"},
      {"truncated snapshot", std::vector<uint8_t>(f.file.begin(), f.file.begin() + static_cast<std::ptrdiff_t>(s[1]) - 3),
       "the document file is damaged"},
      // A length made longer than the file reads like an append cut short, unless the
      // header's own checksum tells it from one.
      {"first record's length", f.flipped(s[1] + 5), "the document file is damaged"},
      {"last record's length", f.flipped(s[3] + 5), "the document file is damaged"},
      {"last record's kind", f.flipped(s[3] + 3), "the document file is damaged"},
      // Complete, so not torn: its changes may have been reported saved.
      {"last record's body", f.flipped(s[4] - 10), "the document file is damaged"},
      {"last record's checksum", f.flipped(s[4] - 1), "the document file is damaged"},
  };
  for (const Case& c : cases) {
    auto r = load(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // What callers act on: a newer file is left alone, a damaged one salvaged.
    EXPECT_EQ(r.error_kind(), c.bytes == newer ? base::ErrorKind::NewerVersion : base::ErrorKind::Damaged) << c.what;
  }
}

// From a file that does not load, every change that checks out and whose dependencies
// survive is saved: damage to a record costs that record and the records built on it.
TEST(Storage, SalvageKeepsEveryChangeThatChecksOut) {
  const DamageFixture f;
  const auto& s = f.starts;
  struct Case {
    const char* what;
    size_t flip;
    int kept;  // the chunks whose content comes back, -1 for none
  };
  const Case cases[] = {
      {"the last record's body", s[4] - 10, 2},
      {"the first record's length", s[1] + 5, 0},
      {"the snapshot", s[1] / 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = f.flipped(c.flip);
    ASSERT_FALSE(load(bytes));
    const Salvaged saved = salvage(bytes);
    EXPECT_EQ(saved.recovered, c.kept < 0 ? 0 : f.changes[static_cast<size_t>(c.kept)]);
    EXPECT_EQ(saved.doc->change_count(), saved.recovered);
    if (c.kept >= 0) {
      EXPECT_EQ(dump(*saved.doc), f.dumps[static_cast<size_t>(c.kept)]);
    }
  }
  // Records of changes that do not depend on what was lost are found past the damage.
  Document doc;
  edit(doc, 0);
  auto file = save(doc);
  Document other;  // writes alone: its change needs nothing the damaged record held
  const auto heads = doc.heads();
  edit(doc, 1);
  file = concat(file, save_since(doc, heads));
  const size_t damaged_at = file.size() - 8;
  edit(other, 2);
  file = concat(file, save_since(other, {}));
  file[damaged_at] ^= 0x40;
  ASSERT_FALSE(load(file));
  const Salvaged saved = salvage(file);
  EXPECT_EQ(saved.recovered, 2u);
  EXPECT_TRUE(saved.doc->has_change(other.heads().front()));
}

}  // namespace
}  // namespace crdt
