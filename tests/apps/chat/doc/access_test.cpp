// Reading and writing through the typed accessors: defaults and kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "doc/access.h"
#include "doc_fixture.h"

namespace chat {
namespace {

using testing::DocFixture;

// Each reader returns its type's default when the key holds another kind. Numbers are the
// exception: get_int converts floats, timestamps and counters.
TEST(Access, ReadersGiveDefaultsForOtherKinds) {
  DocFixture f;
  f.write([](Transaction& tx) {
    (void)tx.put(crdt::root, "s", std::string("x"));
    // A Text object, unlike the plain string under "s", holds its characters in a CRDT text
    // sequence, so the two string readers each see only their own kind.
    const ObjId text = *tx.put_object(crdt::root, "t", crdt::ObjType::Text);
    (void)tx.splice_text(text, 0, 0, "body");
    (void)tx.put(crdt::root, "b", true);
    (void)tx.put(crdt::root, "f", 2.9);
    (void)tx.put(crdt::root, "nf", -2.9);
    (void)tx.put(crdt::root, "nan", std::nan(""));
    (void)tx.put(crdt::root, "huge", 1e300);
    (void)tx.put(crdt::root, "u", std::numeric_limits<uint64_t>::max());
    (void)tx.put(crdt::root, "ts", crdt::Timestamp{1234});
    (void)tx.put(crdt::root, "counter", crdt::Counter{5});
    (void)tx.increment(crdt::root, "counter", 2);
    (void)tx.put_object(crdt::root, "l", crdt::ObjType::List);
  });
  const auto& d = f.doc;
  EXPECT_EQ(get_text(d, crdt::root, "s"), "");
  EXPECT_EQ(get_str(d, crdt::root, "s"), "x");
  EXPECT_EQ(get_text(d, crdt::root, "t"), "body");
  EXPECT_EQ(get_str(d, crdt::root, "t"), "");
  // A boolean is not taken as a number: true reads as 0, not 1.
  EXPECT_EQ(get_int(d, crdt::root, "b"), 0);
  // Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, not -3.
  EXPECT_EQ(get_int(d, crdt::root, "f"), 2);
  EXPECT_EQ(get_int(d, crdt::root, "nf"), -2);
  // NaN has no integer value and reads as 0. A finite value past the int64 range, such as 1e300,
  // is clamped to the largest int64.
  EXPECT_EQ(get_int(d, crdt::root, "nan"), 0);
  EXPECT_EQ(get_int(d, crdt::root, "huge"), std::numeric_limits<int64_t>::max());
  // The largest uint64 comes back as -1, which is its bit pattern read as a signed 64-bit value,
  // not a clamp to int64 max.
  EXPECT_EQ(get_int(d, crdt::root, "u"), -1);
  EXPECT_EQ(get_int(d, crdt::root, "ts"), 1234);
  // A counter reads as its running total: put 5, then increment by 2, gives 7.
  EXPECT_EQ(get_int(d, crdt::root, "counter"), 7);
  EXPECT_EQ(get_int(d, crdt::root, "missing"), 0);
  EXPECT_FALSE(get_bool(d, crdt::root, "s"));
  EXPECT_TRUE(get_bool(d, crdt::root, "b"));
  // The object readers give an empty result, not a default object, when the key holds a different
  // object type: a list is not a map, and text is not a list.
  EXPECT_FALSE(get_map(d, crdt::root, "l"));
  EXPECT_TRUE(get_list(d, crdt::root, "l"));
  EXPECT_FALSE(get_list(d, crdt::root, "t"));
}

TEST(Access, EnsureReplacesAWrongKindAndKeepsTheRightOne) {
  DocFixture f;
  f.write([](Transaction& tx) {
    (void)tx.put(crdt::root, "n", int64_t{5});
    const ObjId m = *tx.put_object(crdt::root, "m", crdt::ObjType::Map);
    (void)tx.put(m, "k", std::string("kept"));
    (void)tx.put_object(crdt::root, "t", crdt::ObjType::Text);
  });
  f.write([](Transaction& tx) {
    // "n" held the integer 5, so ensure_map puts a fresh empty map in its place.
    const ObjId n = ensure_map(tx, crdt::root, "n");
    EXPECT_EQ(tx.length(n), 0u);
    // A map that is already there is returned as it is, with its entries kept.
    const ObjId m = ensure_map(tx, crdt::root, "m");
    EXPECT_EQ(get_str(tx, m, "k"), "kept");
    // The Text object under "t" is replaced by an empty list. An absent key ("new") gets a new
    // empty text.
    ensure_list(tx, crdt::root, "t");
    ensure_text(tx, crdt::root, "new");
  });
  // f.at renders the value at the path as JSON, with text shown as an object under "$text".
  EXPECT_EQ(f.at({"n"}), "{}");
  EXPECT_EQ(f.at({"t"}), "[]");
  EXPECT_EQ(f.at({"new"}), R"({"$text":""})");
}

TEST(Access, ListScansSkipWhatIsNotAMap) {
  DocFixture f;
  f.write([](Transaction& tx) {
    // Four entries: a scalar at 0, a map at 1, a list at 2 and an empty map at 3.
    const ObjId list = *tx.put_object(crdt::root, "l", crdt::ObjType::List);
    (void)tx.insert(list, 0, std::string("scalar"));
    const ObjId m = *tx.insert_object(list, 1, crdt::ObjType::Map);
    (void)tx.put(m, "id", std::string("a"));
    (void)tx.insert_object(list, 2, crdt::ObjType::List);
    (void)tx.insert_object(list, 3, crdt::ObjType::Map);
  });
  std::vector<size_t> seen;
  // The callback gets the map's index in the whole list, not its count among maps. An empty map is
  // still visited.
  for_each_map(f.doc, *get_list(f.doc, crdt::root, "l"), [&](ObjId, size_t index) { seen.push_back(index); });
  EXPECT_EQ(seen, (std::vector<size_t>{1, 3}));
}

}  // namespace
}  // namespace chat
