#include "replica/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using crdt::Document;

struct Member {
  p2p::SecretKey key = *p2p::SecretKey::generate();
  Document doc;
  explicit Member(crdt::ActorId actor = crdt::ActorId::random()) : doc(actor) {}
  replica::Device device(std::string person) const { return {key.public_key(), doc.actor(), std::move(person), {}, false}; }
  void write(const std::string& field) {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(crdt::root, field, int64_t{1}));
  }
  // What it wrote since `heads`, as it would go to a peer.
  std::vector<std::vector<uint8_t>> since(const std::vector<crdt::ChangeHash>& heads) const {
    return doc.encoded_changes_since(heads);
  }
};

// A founder records itself and a device it invites; the invited device takes the document
// as it is, then signs what it writes. Each member takes the others' signed changes, and
// refuses changes of devices it does not know, signed with another key, or removed.
TEST(Membership, OnlyRecordedDevicesWriteEachWithItsOwnKey) {
  Member a, b;
  {
    auto tx = a.doc.transaction();
    ASSERT_TRUE(replica::add_device(tx, a.device("u_ada")));
    ASSERT_TRUE(replica::add_device(tx, b.device("u_bo")));
  }
  replica::secure(a.doc, a.key);
  ASSERT_TRUE(b.doc.apply_encoded(a.since({})));  // the join: taken whole, from the inviter
  replica::secure(b.doc, b.key);
  ASSERT_EQ(replica::devices(b.doc).size(), 2u);
  EXPECT_EQ(replica::device_of(b.doc, a.doc.actor())->person, "u_ada");

  auto heads = b.doc.heads();
  b.write("from b");
  ASSERT_TRUE(a.doc.apply_encoded(b.since(heads))) << "a member's signed change";
  EXPECT_TRUE(a.doc.get(crdt::root, "from b"));

  Member stranger;                  // recorded nowhere
  Member impostor(b.doc.actor());   // writes as b's actor with a key of its own
  Member unsigned_b(b.doc.actor()); // b's actor, signing nothing
  struct Case {
    const char* what;
    Member* writer;
    bool sign;
  } forgeries[] = {{"an unknown device", &stranger, true}, {"another device's actor", &impostor, true},
                   {"an unsigned change", &unsigned_b, false}};
  for (const Case& c : forgeries) {
    ASSERT_TRUE(c.writer->doc.apply_encoded(a.since({}))) << c.what;
    if (c.sign) replica::secure(c.writer->doc, c.writer->key);
    const auto before = c.writer->doc.heads();
    c.writer->write(c.what);
    EXPECT_FALSE(a.doc.apply_encoded(c.writer->since(before))) << c.what;
    EXPECT_FALSE(a.doc.get(crdt::root, c.what)) << c.what;
  }

  // Removed, b is refused from then on.
  {
    auto tx = a.doc.transaction();
    ASSERT_TRUE(replica::remove_device(tx, b.key.public_key()));
  }
  ASSERT_TRUE(b.doc.apply_encoded(a.since(b.doc.heads())));
  EXPECT_TRUE(replica::device_of(b.doc, b.doc.actor())->removed);
  heads = b.doc.heads();
  b.write("after removal");
  EXPECT_FALSE(a.doc.apply_encoded(b.since(heads)));
  EXPECT_FALSE(a.doc.get(crdt::root, "after removal"));
}

// Addresses recorded with the devices are what the replicator dials: removed devices and
// devices never reached are left out.
TEST(Membership, MemberTicketsAreTheReachableDevicesStillIn) {
  Member a, b, c;
  p2p::Ticket at_b{b.key.public_key(), {p2p::IpAddr{"127.0.0.1", 4000}}};
  p2p::Ticket at_c{c.key.public_key(), {p2p::IpAddr{"127.0.0.1", 4001}}};
  auto tx = a.doc.transaction();
  ASSERT_TRUE(replica::add_device(tx, a.device("u_ada")));
  replica::Device db = b.device("u_bo"), dc = c.device("u_cy");
  db.reached_at = at_b;
  dc.reached_at = at_c;
  ASSERT_TRUE(replica::add_device(tx, db));
  ASSERT_TRUE(replica::add_device(tx, dc));
  auto both = replica::member_tickets(tx);
  std::sort(both.begin(), both.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  auto expected = std::vector<p2p::Ticket>{at_b, at_c};
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  EXPECT_EQ(both, expected);
  ASSERT_TRUE(replica::remove_device(tx, c.key.public_key()));
  ASSERT_TRUE(replica::add_device(tx, dc));  // recorded again: still removed
  EXPECT_EQ(replica::member_tickets(tx), std::vector<p2p::Ticket>{at_b});
}

}  // namespace
