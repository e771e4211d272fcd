#include "replica/replicator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>

#include "devices.h"

namespace {

using namespace replica_test;

TEST(Replicator, TwoDevicesMergeWhatEachWroteAndFollowEachEdit) {
  Device a, b;
  for (int i = 0; i < 3; ++i) a.write("a" + std::to_string(i), i);
  for (int i = 0; i < 2; ++i) b.write("b" + std::to_string(i), i);
  members({&a, &b});
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.doc.heads() == b.doc.heads(); }));
  EXPECT_EQ(b.read("a2"), 2);
  EXPECT_EQ(a.read("b1"), 1);
  const auto status = a.replicator->peers();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].key, b.key.public_key());
  EXPECT_TRUE(status[0].connected);

  // Each edit after that is pushed as it is made.
  for (int i = 0; i < 20; ++i) {
    Device& writer = i % 2 ? a : b;
    Device& reader = i % 2 ? b : a;
    writer.write("n", i);
    ASSERT_TRUE(pump_until({&a, &b}, [&] { return reader.read("n") == i; })) << i;
  }
  EXPECT_TRUE(pump_until({&a, &b}, [&] {
    const auto s = a.replicator->peers();
    return s[0].in_step;
  }));
}

// A device that went away and wrote meanwhile comes back at another address; both sides'
// offline edits meet.
TEST(Replicator, OfflineEditsMergeWhenTheDevicesMeetAgain) {
  Device a, b;
  members({&a, &b});
  a.write("x", 1);
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return b.read("x") == 1; }));

  b.go_offline();
  a.write("y", 2);
  b.write("z", 3);
  for (int i = 0; i < 20; ++i) a.replicator->pump(a.doc);  // dials a device that is not there
  b.go_online();
  members({&a, &b});
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return a.doc.heads() == b.doc.heads(); }));
  EXPECT_EQ(b.read("y"), 2);
  EXPECT_EQ(a.read("z"), 3);
}

// Only members are admitted: a device that names us but that we do not name gets nothing
// in and takes nothing out.
TEST(Replicator, DevicesThatAreNotMembersAreRefused) {
  Device a, b, stranger;
  members({&a, &b});
  stranger.replicator->set_members({a.ticket()});
  a.write("secret", 1);
  stranger.write("forged", 1);
  ASSERT_TRUE(pump_until({&a, &b, &stranger}, [&] { return b.read("secret") == 1; }));
  for (int i = 0; i < 200; ++i) {
    for (Device* d : {&a, &b, &stranger}) d->replicator->pump(d->doc);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(stranger.read("secret"));
  EXPECT_FALSE(a.read("forged"));
  EXPECT_FALSE(stranger.replicator->peers()[0].connected);
}

// A member whose messages do not read costs its own session, which starts over; the
// device speaking properly afterwards is taken in.
TEST(Replicator, AMessageThatDoesNotReadStartsTheSessionOver) {
  Device a, b;
  members({&a, &b});
  b.go_offline();
  {
    auto raw = p2p::Endpoint::create(b.key);
    ASSERT_TRUE(raw);
    const auto id = (*raw)->dial(a.ticket(), replica::sync_alpn);
    ASSERT_TRUE(id);
    for (const std::vector<uint8_t>& junk : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0x0f},
                                              std::vector<uint8_t>(300, 0x80)}) {
      ASSERT_TRUE((*raw)->send(*id, std::make_shared<const std::vector<uint8_t>>(junk)));
    }
    ASSERT_TRUE(pump_until({&a}, [&] {
      const auto s = a.replicator->peers();
      return s[0].last_failure && s[0].last_failure->find("does not read") != std::string::npos;
    }));
  }
  a.write("after", 1);
  b.go_online();
  members({&a, &b});
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return b.read("after") == 1; }));
}


// Three devices write at random (map fields, a shared list and a shared text) while random
// ones stop and start again at the address they had, as a restart does; writing goes on
// while a device is away. Once all are back, all three hold the same document. Seeded;
// RUVO_REPLICA_SOAK=SECONDS runs it longer than the suite's few seconds, and
// RUVO_REPLICA_SEED picks another seed.
TEST(Replicator, ThreeDevicesConvergeThroughEditsDisconnectsAndRestarts) {
  const char* soak = std::getenv("RUVO_REPLICA_SOAK");
  const char* seed_text = std::getenv("RUVO_REPLICA_SEED");
  const auto length = std::chrono::seconds(soak ? std::atoi(soak) : 3);
  const uint32_t seed = seed_text ? static_cast<uint32_t>(std::atoi(seed_text)) : 2026;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  Device a, b, c;
  std::array<Device*, 3> all{&a, &b, &c};
  std::array<uint16_t, 3> ports{};
  for (size_t i = 0; i < 3; ++i) {
    const auto* ip = std::get_if<p2p::IpAddr>(&all[i]->ticket().addrs.front());
    ASSERT_TRUE(ip);
    ports[i] = ip->port;
  }
  members({&a, &b, &c});
  const std::vector<p2p::Ticket> tickets{a.ticket(), b.ticket(), c.ticket()};
  // The shared list and text, made by one device before the others write into them.
  crdt::ObjId list, text;
  {
    auto tx = a.doc.transaction();
    list = *tx.put_object(crdt::root, "log", crdt::ObjType::List);
    text = *tx.put_object(crdt::root, "notes", crdt::ObjType::Text);
  }
  ASSERT_TRUE(pump_until({&a, &b, &c}, [&] { return b.doc.heads() == a.doc.heads() && c.doc.heads() == a.doc.heads(); }));

  size_t edits = 0, restarts = 0;
  const auto until = replica::Clock::now() + length;
  while (replica::Clock::now() < until) {
    const size_t i = rng() % 3;
    Device& d = *all[i];
    const auto roll = rng() % 100;
    if (roll < 3 && d.replicator) {
      d.go_offline();
    } else if (roll < 8 && !d.replicator) {
      d.go_online(ports[i]);
      ASSERT_TRUE(d.replicator);
      d.replicator->set_members(tickets);
      ++restarts;
    } else {
      auto tx = d.doc.transaction();
      const auto kind = rng() % 3;
      if (kind == 0) {
        ASSERT_TRUE(tx.put(crdt::root, "k" + std::to_string(rng() % 40), static_cast<int64_t>(rng())));
      } else if (kind == 1) {
        ASSERT_TRUE(tx.insert(list, rng() % (tx.length(list) + 1), static_cast<int64_t>(edits)));
      } else {
        const size_t len = tx.length(text);
        const size_t pos = rng() % (len + 1);
        ASSERT_TRUE(tx.splice_text(text, pos, len > pos && rng() % 4 == 0 ? 1 : 0, std::string(1, char('a' + rng() % 26))));
      }
      ++edits;
    }
    for (Device* x : all) {
      if (x->replicator) x->replicator->pump(x->doc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!all[i]->replicator) {
      all[i]->go_online(ports[i]);
      all[i]->replicator->set_members(tickets);
    }
  }
  const bool met = pump_until({&a, &b, &c}, [&] { return b.doc.heads() == a.doc.heads() && c.doc.heads() == a.doc.heads(); });
  ASSERT_TRUE(met) << edits << " edits, " << restarts << " restarts: " << a.doc.change_count() << " / "
                   << b.doc.change_count() << " / " << c.doc.change_count() << " changes";
  EXPECT_GT(restarts, 0u);
  RecordProperty("edits", static_cast<int>(edits));
  RecordProperty("restarts", static_cast<int>(restarts));
  for (Device* x : {&b, &c}) {
    EXPECT_EQ(x->doc.text(text), a.doc.text(text));
    EXPECT_EQ(x->doc.length(list), a.doc.length(list));
    EXPECT_EQ(x->doc.keys(crdt::root), a.doc.keys(crdt::root));
  }
}

}  // namespace
