#include "replica/replicator.h"

#include <gtest/gtest.h>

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

}  // namespace
