/*
 * Tests the process-wide blob store calls in two states. With no store installed, put,
 * put_checked, get, has and state fail or report nothing, while sniff still reads image headers
 * under the default side limit. With an FsBlobStore installed, each call reaches that store, and
 * sniff uses the store's own side limit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image_headers.h"
#include "mirvane/blob_id.h"
#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"
#include "scratch_dir.h"

namespace mirvane::blobstore {
namespace {

using image_headers::Bytes;

// The installed store is process-wide; leave none behind for other tests.
class ProcessStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { set_store(nullptr); }
  ScratchDir dir_;
};

TEST_F(ProcessStoreTest, WithoutAStoreOnlySniffWorks) {
  // Cleared again here so that a store left installed by earlier code cannot make the calls below
  // succeed.
  set_store(nullptr);
  const Bytes bytes{1, 2, 3};
  auto put_result = put(bytes);
  ASSERT_FALSE(put_result);
  EXPECT_EQ(put_result.error(), "no blob store is installed");
  EXPECT_FALSE(put_checked(bytes, id_of(bytes)));
  EXPECT_EQ(get(id_of(bytes)), std::nullopt);
  EXPECT_FALSE(has(id_of(bytes)));
  EXPECT_EQ(state(id_of(bytes)), BlobState::Missing);

  EXPECT_EQ(sniff(image_headers::gif(16384, 3)), (Sniffed{16384, 3, ImageType::Gif}));
  EXPECT_EQ(sniff(image_headers::gif(16385, 3)), std::nullopt);
}

TEST_F(ProcessStoreTest, ForwardsToTheInstalledStore) {
  set_store(std::make_shared<FsBlobStore>(dir_.path(), 1024, 4096, 16, 100));
  const Bytes bytes{1, 2, 3};
  auto id = put(bytes);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, id_of(bytes));
  EXPECT_TRUE(has(*id));
  EXPECT_EQ(get(*id), bytes);
  EXPECT_EQ(state(*id), BlobState::Present);
  // The bytes {9} do not hash to the id given, so the checked put is refused.
  EXPECT_FALSE(put_checked(Bytes{9}, *id));
  // The store's own side limit applies, not the default.
  EXPECT_EQ(sniff(image_headers::gif(101, 3)), std::nullopt);

  // Once the store is uninstalled, has no longer sees the blob stored above.
  set_store(nullptr);
  EXPECT_FALSE(has(*id));
}

}  // namespace
}  // namespace mirvane::blobstore
