#include "share/shared_workspace.h"

#include <gtest/gtest.h>

#include "replica/membership.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A writer that is not the one serving (the window, the tool) signs as the device only in a
// workspace that lists the device; the members then take what it writes.
TEST(SharedWorkspace, WritersSignAsTheDeviceOnlyInAWorkspaceThatListsIt) {
  ScratchDir dir;
  const fs::path here = dir.path() / "here", elsewhere = dir.path() / "elsewhere";
  crdt::Document doc;
  {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(crdt::root, "title", std::string("Plans")));
  }
  auto unshared = chat::sign_as_this_device(doc, here);
  ASSERT_TRUE(unshared);
  EXPECT_FALSE(*unshared);
  EXPECT_FALSE(fs::exists(here / "device.key")) << "nothing is made for a workspace that is not shared";

  auto shared = chat::SharedWorkspace::open(doc, here, "u_ada", {});
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_TRUE((*shared)->joined());
  const auto me = replica::device_of(doc, doc.actor());
  ASSERT_TRUE(me);
  EXPECT_EQ((*shared)->ticket().id, me->key);
  shared->reset();  // stopped serving; the file's next writer is the window

  // The same device later: signs. Another directory's device (another key): does not.
  crdt::Document later(doc.actor());
  ASSERT_TRUE(later.apply_encoded(doc.encoded_changes_since({})));
  crdt::Document stranger(doc.actor());
  ASSERT_TRUE(stranger.apply_encoded(doc.encoded_changes_since({})));
  EXPECT_TRUE(*chat::sign_as_this_device(later, here));
  EXPECT_FALSE(*chat::sign_as_this_device(stranger, elsewhere));

  // A member checking signatures takes the device's change.
  crdt::Document member;
  ASSERT_TRUE(member.apply_encoded(doc.encoded_changes_since({})));
  replica::secure(member, *p2p::SecretKey::generate());
  const auto heads = later.heads();
  {
    auto tx = later.transaction();
    ASSERT_TRUE(tx.put(crdt::root, "title", std::string("Plans for Monday")));
  }
  EXPECT_TRUE(member.apply_encoded(later.encoded_changes_since(heads)));
  EXPECT_EQ(std::get<std::string>(member.get(crdt::root, "title")->scalar), "Plans for Monday");
}

}  // namespace
