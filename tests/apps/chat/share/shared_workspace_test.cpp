#include "share/shared_workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "mirvane/fs_blobstore.h"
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

// A member that joined fetches an attachment's blob from the one that holds it, over the
// same endpoint that keeps the document in step.
TEST(SharedWorkspace, AttachmentsTravelBetweenMembers) {
  ScratchDir dir;
  auto store_at = [&](const char* name) {
    return std::make_shared<mirvane::blobstore::FsBlobStore>(dir.path() / name, 32ull << 20, 256ull << 20, 1024, 16384);
  };
  crdt::Document ada_doc, bo_doc;
  {
    auto tx = ada_doc.transaction();
    ASSERT_TRUE(tx.put(crdt::root, "title", std::string("Plans")));
  }
  chat::SharedWorkspace::Options ada_options, bo_options;
  ada_options.blobs = store_at("ada-blobs");
  bo_options.blobs = store_at("bo-blobs");
  auto ada = chat::SharedWorkspace::open(ada_doc, dir.path() / "ada", "u_ada", ada_options);
  ASSERT_TRUE(ada) << ada.error();
  auto invite = (*ada)->invite(std::chrono::hours(1));
  ASSERT_TRUE(invite);
  auto bo = chat::SharedWorkspace::join(bo_doc, dir.path() / "bo", "u_bo", *invite, bo_options);
  ASSERT_TRUE(bo) << bo.error();

  std::vector<uint8_t> picture(700'000);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + i / 991);
  const std::string blob = *ada_options.blobs->put(picture);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool asked = false;
  while (!bo_options.blobs->has(blob) && std::chrono::steady_clock::now() < until) {
    (*ada)->pump();
    (*bo)->pump();
    if (!asked && (*bo)->joined()) asked = (*bo)->want_blob(blob);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(bo_options.blobs->has(blob));
  EXPECT_EQ(bo_options.blobs->get(blob), picture);
  EXPECT_EQ((*bo)->take_arrived_blobs(), std::vector<std::string>{blob});
  EXPECT_EQ(bo_doc.heads(), ada_doc.heads()) << "and the document kept in step beside it";
}

}  // namespace

namespace {

// A change that came before the one it depends on waits; the device restarting keeps it
// waiting, so that the one it needs completes it when it comes.
TEST(SharedWorkspace, ChangesWaitingForTheirDependenciesOutliveARestart) {
  ScratchDir dir;
  const fs::path here = dir.path() / "ada";
  crdt::Document doc;
  {
    auto shared = chat::SharedWorkspace::open(doc, here, "u_ada", {});
    ASSERT_TRUE(shared) << shared.error();
  }
  ASSERT_TRUE(*chat::sign_as_this_device(doc, here));
  const auto shared_heads = doc.heads();
  // The device, restarted from what it had saved before two of its own changes reached it.
  crdt::Document before_restart(doc.actor());
  ASSERT_TRUE(before_restart.apply_encoded(doc.encoded_changes_since({})));
  for (const char* title : {"first", "second"}) {
    auto tx = doc.transaction();
    ASSERT_TRUE(tx.put(crdt::root, "title", std::string(title)));
  }
  const auto changes = doc.encoded_changes_since(shared_heads);
  ASSERT_EQ(changes.size(), 2u);

  const fs::path kept = here / "workspace.automerge.waiting";
  {
    auto shared = chat::SharedWorkspace::open(before_restart, here, "u_ada", {});
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(before_restart.apply_encoded(std::span(changes).subspan(1, 1)));
    EXPECT_EQ(before_restart.waiting_changes(), 1u);
    (*shared)->pump();
    EXPECT_TRUE(fs::exists(kept));
  }
  crdt::Document after_restart(doc.actor());
  ASSERT_TRUE(after_restart.apply_encoded(before_restart.encoded_changes_since({})));
  auto shared = chat::SharedWorkspace::open(after_restart, here, "u_ada", {});
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(after_restart.waiting_changes(), 1u) << "given back";
  ASSERT_TRUE(after_restart.apply_encoded(std::span(changes).first(1)));
  EXPECT_EQ(after_restart.waiting_changes(), 0u);
  EXPECT_EQ(std::get<std::string>(after_restart.get(crdt::root, "title")->scalar), "second");
  (*shared)->pump();
  EXPECT_FALSE(fs::exists(kept)) << "nothing waits any more";

  // A damaged file gives back what reads whole before the damage, and nothing else.
  std::ofstream(kept, std::ios::binary) << "ruvo-waiting-changes 1\n" << std::string("\xff\xff\xff\xff", 4) << "junk";
  crdt::Document damaged(doc.actor());
  ASSERT_TRUE(damaged.apply_encoded(before_restart.encoded_changes_since({})));
  shared->reset();
  auto again = chat::SharedWorkspace::open(damaged, here, "u_ada", {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(damaged.waiting_changes(), 0u);
}

}  // namespace
