// The document model as one writer sees it: maps, lists, texts, scalars, transactions.

#include <gtest/gtest.h>

#include "crdt/document.h"
#include "crdt/storage.h"
#include "dump.h"

namespace crdt {
namespace {

using testing::dump;

// Root keys are listed in byte order, not in insertion order, and each scalar type keeps its own
// kind when read back.
TEST(Document, MapsHoldScalarsAndObjectsUnderSortedKeys) {
  Document doc;
  {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(root, "name", std::string("Acme")));
    ASSERT_TRUE(tx.put(root, "count", int64_t{-3}));
    // 2^63 is above the int64_t range, so this uses the unsigned kind; the read below expects
    // Uint.
    ASSERT_TRUE(tx.put(root, "big", uint64_t{1} << 63));
    ASSERT_TRUE(tx.put(root, "ratio", 0.5));
    ASSERT_TRUE(tx.put(root, "seeded", true));
    ASSERT_TRUE(tx.put(root, "nothing", std::monostate{}));
    ASSERT_TRUE(tx.put(root, "when", Timestamp{1782477600000}));
    // put_object returns an optional id, so it is checked before it is dereferenced.
    auto ws = tx.put_object(root, "workspaces", ObjType::Map);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(tx.put(*ws, "ws_b", std::string("B")));
    ASSERT_TRUE(tx.put(*ws, "ws_a", std::string("A")));
    // Reads inside the transaction see its writes.
    EXPECT_EQ(tx.length(*ws), 2u);
    EXPECT_TRUE(tx.commit());
  }
  // "workspaces" sorts after "when" because 'o' < 'h' is false, and the order is plain byte order.
  EXPECT_EQ(doc.keys(root), (std::vector<std::string>{"big", "count", "name", "nothing", "ratio", "seeded", "when",
                                                      "workspaces"}));
  EXPECT_EQ(doc.get(root, "count")->kind, ValueKind::Int);
  EXPECT_EQ(std::get<int64_t>(doc.get(root, "count")->scalar), -3);
  EXPECT_EQ(doc.get(root, "big")->kind, ValueKind::Uint);
  EXPECT_EQ(doc.get(root, "when")->kind, ValueKind::Timestamp);
  EXPECT_EQ(doc.get(root, "nothing")->kind, ValueKind::Null);
  const auto ws = doc.get(root, "workspaces");
  ASSERT_TRUE(ws && ws->kind == ValueKind::Map);
  EXPECT_EQ(doc.keys(ws->obj), (std::vector<std::string>{"ws_a", "ws_b"}));
  // An absent key reads as an empty result, not as a Null value.
  EXPECT_FALSE(doc.get(root, "missing"));
  // One commit gives exactly one change and one head.
  EXPECT_EQ(doc.change_count(), 1u);
  EXPECT_EQ(doc.heads().size(), 1u);

  // Replacing and deleting.
  {
    // Nothing calls commit here, yet the change count reaches 2 below, so ending the scope applies
    // the writes.
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(root, "name", std::string("Acme Inc")));
    ASSERT_TRUE(tx.remove(root, "count"));
    // Removing a key that was never set still reports success.
    ASSERT_TRUE(tx.remove(root, "never-there"));
  }
  EXPECT_EQ(std::get<std::string>(doc.get(root, "name")->scalar), "Acme Inc");
  // A later put by the same writer replaces the old value and does not leave it as a conflict.
  EXPECT_EQ(doc.get_all(root, "name").size(), 1u);
  EXPECT_FALSE(doc.get(root, "count"));
  EXPECT_EQ(doc.change_count(), 2u);
}

// Trace: [b], [a,b], [a,b,d], [a,b,c,d], then the map at 4, then set 1 to B, then remove index 2,
// which ends as [a,B,d,{id}].
TEST(Document, ListsInsertSetAndRemoveByIndex) {
  Document doc;
  auto tx = doc.transaction();
  const ObjId list = *tx.put_object(root, "messages", ObjType::List);
  ASSERT_TRUE(tx.insert(list, 0, std::string("b")));
  ASSERT_TRUE(tx.insert(list, 0, std::string("a")));
  // Inserting at the current length (2 here) appends; only an index past the length is refused.
  ASSERT_TRUE(tx.insert(list, 2, std::string("d")));
  ASSERT_TRUE(tx.insert(list, 2, std::string("c")));
  const ObjId msg = *tx.insert_object(list, 4, ObjType::Map);
  ASSERT_TRUE(tx.put(msg, "id", std::string("m_1")));
  ASSERT_TRUE(tx.set(list, 1, std::string("B")));
  ASSERT_TRUE(tx.remove(list, 2));
  EXPECT_FALSE(tx.insert(list, 9, std::string("x")));
  // The index equals the length (4), so no element exists there to set.
  EXPECT_FALSE(tx.set(list, 4, std::string("x")));
  EXPECT_FALSE(tx.put(list, "key", int64_t{1}));  // a list has no keys
  tx.commit();
  // Each map entry prints every value, each followed by "|", then ",".
  EXPECT_EQ(dump(doc), R"({messages:["a","B","d",{id:"m_1"|,},]|,})");
}

TEST(Document, TextSplicesCountCodePoints) {
  Document doc;
  auto tx = doc.transaction();
  const ObjId text = *tx.put_object(root, "draft", ObjType::Text);
  // Eleven code points, though "é" and "ö" take two UTF-8 bytes each.
  ASSERT_TRUE(tx.splice_text(text, 0, 0, "héllo wörld"));
  EXPECT_EQ(tx.length(text), 11u);
  // Deleting 5 from index 6 removes "wörld", and the seven inserted code points give a length of
  // 13.
  ASSERT_TRUE(tx.splice_text(text, 6, 5, "🌍 and 👋"));
  ASSERT_TRUE(tx.splice_text(text, 0, 1, "H"));
  EXPECT_EQ(tx.text(text), "Héllo 🌍 and 👋");
  // One list position holds one code point, so the emoji, four bytes long, comes back whole.
  EXPECT_EQ(std::get<std::string>(tx.get(text, 6)->scalar), "🌍");
  // The text has 13 code points, so position 14 lies past its end.
  EXPECT_FALSE(tx.splice_text(text, 14, 1, ""));
  EXPECT_FALSE(tx.splice_text(text, 15, 0, "x"));
  // Bytes that are not valid UTF-8 are refused.
  EXPECT_FALSE(tx.splice_text(text, 0, 0, "\xFF"));
  // root is a map, and only a Text object takes splices.
  EXPECT_FALSE(tx.splice_text(root, 0, 0, "x"));
  // An index removal on a text removes one code point.
  ASSERT_TRUE(tx.remove(text, 0));
  EXPECT_EQ(tx.text(text), "éllo 🌍 and 👋");
}

TEST(Document, WholeObjectReadsMatchSingleReads) {
  Document doc;
  auto tx = doc.transaction();
  const ObjId list = *tx.put_object(root, "l", ObjType::List);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.insert(list, static_cast<size_t>(i), int64_t{i}));
  // After k removals, the original value 7k sits at index 6k, so every seventh value goes, 43 of
  // them, and 257 are left before the map is inserted.
  for (int i = 0; i < 300; i += 7) ASSERT_TRUE(tx.remove(list, static_cast<size_t>(i / 7 * 6)));
  const ObjId map = *tx.insert_object(list, 5, ObjType::Map);
  ASSERT_TRUE(tx.put(map, "b", std::string("two")));
  ASSERT_TRUE(tx.put(map, "a", int64_t{1}));
  // The second put replaces the first, which is why entries shows 3.
  ASSERT_TRUE(tx.put(map, "a", int64_t{3}));
  tx.commit();

  const auto values = doc.values(list);
  ASSERT_EQ(values.size(), doc.length(list));
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(testing::dump_value(doc, values[i]), testing::dump_value(doc, *doc.get(list, i))) << i;
  const auto entries = doc.entries(map);
  ASSERT_EQ(entries.size(), 2u);
  // Entries come in key order even though "b" was put first.
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(std::get<int64_t>(entries[0].second.scalar), 3);
  EXPECT_EQ(entries[1].first, "b");
  // A map has no values list and a list has no entries, and both read as empty.
  EXPECT_TRUE(doc.values(map).empty());
  EXPECT_TRUE(doc.entries(list).empty());
}

TEST(Document, CountersAddUp) {
  Document doc;
  {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(root, "views", Counter{10}));
    // 10 + 5 - 2 gives 13.
    ASSERT_TRUE(tx.increment(root, "views", 5));
    ASSERT_TRUE(tx.increment(root, "views", -2));
    // Incrementing needs an existing counter at the key.
    EXPECT_FALSE(tx.increment(root, "missing", 1));
  }
  EXPECT_EQ(std::get<Counter>(doc.get(root, "views")->scalar).value, 13);
}

TEST(Document, EmptyTransactionsMakeNoChangeAndOnlyOneIsOpen) {
  Document doc;
  { auto tx = doc.transaction(); }
  EXPECT_EQ(doc.change_count(), 0u);
  EXPECT_TRUE(doc.heads().empty());
  auto outer = doc.transaction();
  auto inner = doc.transaction();
  // While the outer transaction is open, writes through a second one are refused.
  EXPECT_FALSE(inner.put(root, "x", int64_t{1}));
  ASSERT_TRUE(outer.put(root, "x", int64_t{1}));
  EXPECT_TRUE(outer.commit());
  // A transaction commits at most once.
  EXPECT_FALSE(outer.commit());
  EXPECT_EQ(doc.change_count(), 1u);
}

}  // namespace
}  // namespace crdt

namespace crdt {
namespace {

// Whatever changes inside an object moves its number, and only its own and its holders'.
TEST(Touched, AListRemembersWhichElementsChangedLately) {
  Document doc;
  ObjId list;
  std::vector<ObjId> items;
  {
    auto tx = doc.transaction();
    list = *tx.put_object(root, "list", ObjType::List);
    for (size_t i = 0; i < 3; ++i) items.push_back(*tx.insert_object(list, i, ObjType::Map));
  }
  // Each call is a separate transaction, so each one moves the touched numbers.
  auto set = [&](ObjId item, int64_t v) {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(item, "v", v));
  };
  const uint64_t before = doc.touched(list);
  set(items[2], 1);
  set(items[0], 1);
  set(items[2], 2);
  // items[2] was set twice but is listed once.
  EXPECT_EQ(doc.touched_elements(list, before), (std::vector<ObjId>{items[2], items[0]}));
  // Asking from the current number gives an empty list, not an empty optional.
  EXPECT_EQ(doc.touched_elements(list, doc.touched(list)), std::vector<ObjId>{});
  {
    auto tx = doc.transaction();  // a new element is the list's own change, not an element's
    (void)tx.insert_object(list, 3, ObjType::Map);
  }
  // Inserting an element did not add the new element to the list of touched elements.
  EXPECT_EQ(doc.touched_elements(list, before)->size(), 2u);
  for (int64_t v = 0; v < 20; ++v) set(items[1], v);
  // Twenty more changes push `before` out of the remembered window, so the answer is an empty
  // optional rather than a partial list.
  EXPECT_FALSE(doc.touched_elements(list, before));  // too long ago to remember all
  const uint64_t mid = doc.touched(list);
  for (int64_t v = 0; v < 3; ++v) set(items[1], v);
  EXPECT_EQ(doc.touched_elements(list, mid), (std::vector<ObjId>{items[1]}));
  // Only lists keep touched elements, and a map answers with an empty optional.
  EXPECT_FALSE(doc.touched_elements(items[0], 0));  // a map keeps no such list
}

TEST(Touched, EditsMoveTheObjectAndWhatHoldsIt) {
  Document doc;
  ObjId a, b, text;
  {
    auto tx = doc.transaction();
    a = *tx.put_object(root, "a", ObjType::Map);
    b = *tx.put_object(root, "b", ObjType::Map);
    const ObjId list = *tx.put_object(a, "list", ObjType::List);
    const ObjId item = *tx.insert_object(list, 0, ObjType::Map);
    text = *tx.put_object(item, "text", ObjType::Text);
  }
  const uint64_t a0 = doc.touched(a), b0 = doc.touched(b);
  {
    auto tx = doc.transaction();
    (void)tx.splice_text(text, 0, 0, "hi");
  }
  // The edit is four levels down, under a, its list, an item and a text, yet it raises a and root
  // too.
  EXPECT_GT(doc.touched(a), a0);
  EXPECT_GT(doc.touched(root), a0);
  EXPECT_EQ(doc.touched(b), b0);
  // An unknown object id reads as 0.
  EXPECT_EQ(doc.touched(ObjId{999, 0}), 0u);

  // Loaded again: nothing has changed yet, and holders are known once more.
  auto loaded = load(save(doc));
  ASSERT_TRUE(loaded);
  Document& again = *loaded->doc;
  const auto va = again.get(root, "a")->obj;
  const auto vb = again.get(root, "b")->obj;
  const auto list = again.get(va, "list")->obj;
  const auto item = again.get(list, size_t{0})->obj;
  const auto t = again.get(item, "text")->obj;
  EXPECT_EQ(again.touched(va), 0u);
  {
    auto tx = again.transaction();
    (void)tx.splice_text(t, 2, 0, "!");
  }
  // The holders were rebuilt on load, so an edit deep inside still reaches va.
  EXPECT_GT(again.touched(va), 0u);
  EXPECT_EQ(again.touched(vb), 0u);

  // Changes from elsewhere count too.
  Document other;
  ASSERT_TRUE(other.apply_changes(doc.changes_since({})));
  const auto oa = other.get(root, "a")->obj;
  const uint64_t before = other.touched(oa);
  {
    auto tx = doc.transaction();
    (void)tx.splice_text(text, 0, 0, ">");
  }
  // Applying remote changes moves touched numbers just as local edits do.
  ASSERT_TRUE(other.apply_changes(doc.changes_since(other.heads())));
  EXPECT_GT(other.touched(oa), before);
}

}  // namespace
}  // namespace crdt
