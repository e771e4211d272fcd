/*
 * Tests a filesystem store that keeps each blob under its SHA-256 id, at root/<first two
 * hex>/<remaining 62>, and leaves no files in its tmp area. Puts are refused past the per-blob
 * size, the total bytes or the blob count, and blobs already on disk count when a store opens. The
 * fixture opens every store over one scratch root, so a new store sees what an earlier one wrote.
 * Its consistency check rehashes every stored file against its path. Other tests cover removal,
 * malformed ids, checked puts, failed writes, temp files of dead writers, concurrent puts and the
 * default root chosen from the environment.
 */
#include "mirvane/fs_blobstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_size_cap.h"
#include "mirvane/blob_id.h"
#include "scratch_dir.h"

namespace mirvane::blobstore {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Distinct content for each seed.
Bytes blob(size_t size, uint8_t seed) {
  // Each byte is seed*31+i truncated to 8 bits, then byte 0 is set to the seed. For example, seed
  // 1 and size 3 give 1, 32, 33. A size of 0 gives the same empty blob for every seed.
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 31 + i);
  if (!b.empty()) b[0] = seed;
  return b;
}

// The defaults are 1 KiB per blob, 1 MiB in total and 64 blobs; each test overrides only the
// fields it needs.
struct Limits {
  uint64_t blob_bytes = 1024;
  uint64_t store_bytes = 1 << 20;
  uint32_t blobs = 64;
  uint32_t image_side = default_max_image_side;
};

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(path) << content;
}

// Returns nothing when the directory is missing, so a store that never wrote counts as empty.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

class FsBlobStoreTest : public ::testing::Test {
 protected:
  // The store lives in a "blobs" subdirectory, which leaves the scratch directory free for files
  // that must sit outside the store.
  fs::path root() const { return dir_.path() / "blobs"; }
  std::unique_ptr<FsBlobStore> open_store(Limits l = {}) const {
    return std::make_unique<FsBlobStore>(root(), l.blob_bytes, l.store_bytes, l.blobs,
                                         l.image_side);
  }

  // Every file in the store is a complete blob under its own id, and nothing
  // is left in the temp area.
  void expect_store_consistent(size_t expected_blobs) const {
    size_t blobs = 0;
    for (const auto& path : files_under(root())) {
      const auto rel = path.lexically_relative(root());
      // A file whose first path component is "tmp" is a leftover partial write.
      ASSERT_NE(*rel.begin(), "tmp") << "leftover " << path;
      std::ifstream in(path, std::ios::binary);
      const Bytes content{std::istreambuf_iterator<char>(in), {}};
      // The expected id joins the directory name and the file name; for example, ba/7816… gives
      // ba7816….
      EXPECT_EQ(id_of(content), rel.parent_path().string() + rel.filename().string()) << path;
      ++blobs;
    }
    EXPECT_EQ(blobs, expected_blobs);
  }

  ScratchDir dir_;
};

TEST_F(FsBlobStoreTest, RoundTripUnderTheSha256Id) {
  auto store = open_store();
  const std::string abc_id = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_FALSE(store->has(abc_id));
  EXPECT_EQ(store->get(abc_id), std::nullopt);
  EXPECT_EQ(store->state(abc_id), BlobState::Missing);

  auto id = store->put(bytes_of("abc"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, abc_id);
  EXPECT_TRUE(store->has(abc_id));
  EXPECT_EQ(store->get(abc_id), bytes_of("abc"));
  EXPECT_EQ(store->state(abc_id), BlobState::Present);
  // The first two hex characters name the directory, and the other 62 name the file.
  EXPECT_TRUE(fs::is_regular_file(root() / "ba" / abc_id.substr(2)));

  // Another store over the same root reads what the first wrote.
  EXPECT_EQ(open_store()->get(abc_id), bytes_of("abc"));
}

// At a limit of 100, exactly 100 bytes is accepted. 101 bytes is refused by put and put_checked
// alike, and nothing is stored.
TEST_F(FsBlobStoreTest, BlobSizeLimitIsInclusive) {
  auto store = open_store({.blob_bytes = 100});
  EXPECT_TRUE(store->put(blob(100, 1)));
  const Bytes over = blob(101, 2);
  auto refused = store->put(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "blob is larger than the store's limit");
  EXPECT_FALSE(store->put_checked(over, id_of(over)));
  EXPECT_FALSE(store->has(id_of(over)));
}

// The app defaults accept exactly 32 MiB (33,554,432 bytes), and one byte more is refused.
TEST_F(FsBlobStoreTest, AppBlobSizeLimitIs32MiB) {
  auto store = open_store({.blob_bytes = default_max_blob_bytes,
                           .store_bytes = default_max_store_bytes,
                           .blobs = default_max_blobs});
  Bytes bytes(33'554'432, 0x5a);
  EXPECT_TRUE(store->put(bytes));
  bytes.push_back(0);
  EXPECT_FALSE(store->put(bytes));
}

TEST_F(FsBlobStoreTest, RefusesPutsBeyondTotalBytesOrCount) {
  {
    SCOPED_TRACE("total bytes");
    auto store = open_store({.store_bytes = 250});
    EXPECT_TRUE(store->put(blob(100, 1)));
    // 100 + 150 = 250 fills the store exactly, so even a 1-byte blob is refused, while a zero-byte
    // blob adds nothing to the total.
    EXPECT_TRUE(store->put(blob(150, 2)));  // exactly full
    auto refused = store->put(blob(1, 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "blob store is full");
    EXPECT_FALSE(store->has(id_of(blob(1, 3))));
    EXPECT_TRUE(store->put(blob(0, 0)));  // an empty blob still fits
  }
  // Clears the first store's blobs so the count case starts from an empty root.
  fs::remove_all(root());
  {
    SCOPED_TRACE("count");
    auto store = open_store({.blobs = 3});
    for (uint8_t seed = 1; seed <= 3; ++seed) EXPECT_TRUE(store->put(blob(10, seed)));
    auto refused = store->put(blob(10, 4));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "blob store is full");
    // What is already stored can still be put when full.
    EXPECT_TRUE(store->put(blob(10, 2)));
  }
}

TEST_F(FsBlobStoreTest, ARemovedBlobIsGoneAndFreesItsPlace) {
  auto store = open_store({.store_bytes = 250});
  const auto first = store->put(blob(200, 1));
  ASSERT_TRUE(first);
  // 200 + 100 would exceed the 250-byte limit.
  ASSERT_FALSE(store->put(blob(100, 2)));  // full
  EXPECT_TRUE(store->remove(*first));
  EXPECT_FALSE(store->has(*first));
  EXPECT_FALSE(store->get(*first));
  EXPECT_TRUE(store->put(blob(100, 2)));  // its room is free again
  EXPECT_FALSE(store->remove(*first));    // already gone
  // A path-like id is refused instead of being resolved outside the root.
  EXPECT_FALSE(store->remove("../../etc/passwd"));
  // Only the 100-byte blob remains.
  expect_store_consistent(1);
}

TEST_F(FsBlobStoreTest, DuplicatePutNeitherRewritesNorCountsTwice) {
  // These limits leave room for exactly two 10-byte blobs.
  auto store = open_store({.store_bytes = 20, .blobs = 2});
  const Bytes first = blob(10, 1);
  auto id = store->put(first);
  ASSERT_TRUE(id);
  struct stat before;
  ASSERT_EQ(::stat((root() / id->substr(0, 2) / id->substr(2)).c_str(), &before), 0);

  auto again = store->put(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_TRUE(store->put_checked(first, *id));
  struct stat after;
  ASSERT_EQ(::stat((root() / id->substr(0, 2) / id->substr(2)).c_str(), &after), 0);
  // An unchanged inode shows that neither the duplicate put nor put_checked rewrote the file.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Had the duplicate counted, the store would hold 20 bytes and two blobs, and this put would be
  // refused.
  EXPECT_TRUE(store->put(blob(10, 2)));  // only room for this if first counted once
}

TEST_F(FsBlobStoreTest, CountsWhatIsAlreadyOnDisk) {
  ASSERT_TRUE(open_store()->put(blob(100, 1)));
  ASSERT_TRUE(open_store()->put(blob(100, 2)));
  // Junk that is not a blob must not be counted.
  write_file(root() / "zz" / std::string(62, 'a'), std::string(500, 'x'));
  write_file(root() / "ab" / "notes.txt", std::string(500, 'x'));

  {
    // Two blobs already on disk plus this one reach the limit of three.
    auto store = open_store({.blobs = 3});
    EXPECT_TRUE(store->put(blob(10, 3)));
    EXPECT_FALSE(store->put(blob(10, 4)));
  }
  {
    // The earlier stores left 100 + 100 + 10 bytes on disk. Adding 40 makes exactly 250, so the
    // next 20 are refused.
    auto store = open_store({.store_bytes = 250});
    EXPECT_TRUE(store->put(blob(40, 5)));
    EXPECT_FALSE(store->put(blob(20, 6)));
  }
}

TEST_F(FsBlobStoreTest, MalformedIdsAreMissingAndNeverResolved) {
  auto store = open_store();
  auto stored = store->put(bytes_of("abc"));
  ASSERT_TRUE(stored);
  std::string upper = *stored;
  // The real id in uppercase hex.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // Files where a naive root/<2>/<62> join of these ids would land.
  const std::string dotted = ".." + std::string(62, 'a');
  // These decoys sit where a naive join of the bad ids would land, including an uppercase copy of
  // the real blob, so a store that resolved such ids would report them present.
  write_file(dir_.path() / std::string(62, 'a'), "outside");
  write_file(root() / upper.substr(0, 2) / upper.substr(2), "abc");
  write_file(dir_.path() / "escape", "outside");

  // The ids: a ".." directory, uppercase hex, two traversals, empty, 63 characters, 65 characters,
  // a non-hex character, and a slash in place of the third character.
  const std::string ids[] = {dotted,
                             upper,
                             "..escape",
                             "../escape",
                             "",
                             stored->substr(0, 63),
                             *stored + "0",
                             stored->substr(0, 63) + "g",
                             stored->substr(0, 2) + "/" + stored->substr(3)};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store->has(id));
    EXPECT_EQ(store->get(id), std::nullopt);
    EXPECT_EQ(store->state(id), BlobState::Missing);
    // put_checked refuses each malformed id, even though the bytes are the real blob's content.
    EXPECT_FALSE(store->put_checked(bytes_of("abc"), id));
  }
}

TEST_F(FsBlobStoreTest, PutCheckedKeepsOnlyBytesMatchingTheirId) {
  auto store = open_store();
  const Bytes bytes = blob(50, 1);
  const std::string other_id = id_of(blob(50, 2));

  // Bytes offered under another blob's id are refused, and no file appears under either id.
  auto refused = store->put_checked(bytes, other_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "blob does not match its id");
  EXPECT_FALSE(store->has(other_id));
  EXPECT_FALSE(store->has(id_of(bytes)));
  expect_store_consistent(0);

  auto accepted = store->put_checked(bytes, id_of(bytes));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(store->get(*accepted), bytes);
}

TEST_F(FsBlobStoreTest, PutsLeaveOnlyCompleteBlobs) {
  auto store = open_store();
  // The sizes run from 0 to 450 in steps of 50, all under the 1 KiB default.
  for (uint8_t seed = 0; seed < 10; ++seed) ASSERT_TRUE(store->put(blob(seed * 50, seed)));
  expect_store_consistent(10);
}

TEST_F(FsBlobStoreTest, FailedWriteKeepsNothingAndFreesItsPlace) {
  // With a single slot, the last put can succeed only if the failed put released it.
  auto store = open_store({.blob_bytes = 1 << 20, .blobs = 1});
  const Bytes big = blob(64 * 1024, 1);
  {
    // Inside this scope, writing the 64 KiB blob is expected to fail with a "could not write"
    // error.
    FileSizeCap cap(4096);
    auto failed = store->put(big);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("could not write"), std::string::npos) << failed.error();
  }
  EXPECT_FALSE(store->has(id_of(big)));
  EXPECT_EQ(store->state(id_of(big)), BlobState::Missing);
  expect_store_consistent(0);
  EXPECT_TRUE(store->put(blob(10, 2)));  // the failed put gave its slot back
}

TEST_F(FsBlobStoreTest, RootThatIsAFileFailsCleanly) {
  // The root path already exists as a regular file, so puts fail and nothing is reported present.
  write_file(root(), "not a directory");
  auto store = open_store();
  EXPECT_FALSE(store->put(blob(10, 1)));
  EXPECT_FALSE(store->has(id_of(blob(10, 1))));
}

TEST_F(FsBlobStoreTest, RemovesTempFilesOfDeadWritersOnly) {
  // The child exits at once and is reaped, giving a pid that no running process holds.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Temp names begin with the writer's pid. After a store is opened and used, the dead writer's
  // file is gone and the file named after this running process stays.
  const fs::path dead = root() / "tmp" / (std::to_string(child) + "-0123456789abcdef.part");
  const fs::path live = root() / "tmp" / (std::to_string(::getpid()) + "-0123456789abcdef.part");
  write_file(dead, "half");
  write_file(live, "half");

  ASSERT_TRUE(open_store()->put(blob(10, 1)));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(FsBlobStoreTest, ConcurrentPutsOfSameAndDifferentBlobs) {
  constexpr int threads = 8;
  const Bytes shared = blob(300, 200);
  {
    SCOPED_TRACE("room for all");
    // Eight blobs of their own plus the shared one need nine slots.
    auto store = open_store({.blobs = threads + 1});
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const Bytes own = blob(300, uint8_t(t));
        for (int round = 0; round < 3; ++round) {
          auto shared_id = store->put(shared);
          // Every put returns the content's id, whether this thread or another stored the blob
          // first.
          EXPECT_TRUE(shared_id && *shared_id == id_of(shared));
          auto own_id = store->put(own);
          EXPECT_TRUE(own_id && *own_id == id_of(own));
        }
      });
    }
    for (auto& w : workers) w.join();

    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(store->state(id_of(blob(300, uint8_t(t)))), BlobState::Present);
    }
    EXPECT_EQ(store->get(id_of(shared)), shared);
    // Nine blobs fill nine slots, so a tenth is refused. This shows the shared blob counted once
    // across its 24 puts.
    EXPECT_FALSE(store->put(blob(300, 100)));  // each blob counted exactly once
    expect_store_consistent(threads + 1);
  }
  fs::remove_all(root());
  {
    SCOPED_TRACE("room for some");
    // With three slots and eight different blobs, exactly three puts may succeed.
    constexpr uint32_t room = 3;
    auto store = open_store({.blobs = room});
    std::atomic<int> stored{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        if (store->put(blob(300, uint8_t(t)))) ++stored;
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(stored, int(room));
    expect_store_consistent(room);
  }
}

// The root is $XDG_DATA_HOME/mirvane/blobs when that value is absolute, otherwise
// $HOME/.local/share/mirvane/blobs, otherwise the relative .mirvane/blobs. An empty or relative
// XDG value and an empty HOME are passed over.
TEST(FsBlobStoreRoot, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/mirvane/blobs"},
      {"relative/data", "/home/u", "/home/u/.local/share/mirvane/blobs"},
      {"", "/home/u", "/home/u/.local/share/mirvane/blobs"},
      {nullptr, "/home/u", "/home/u/.local/share/mirvane/blobs"},
      {nullptr, nullptr, ".mirvane/blobs"},
      {nullptr, "", ".mirvane/blobs"},
  };
  auto set = [](const char* name, const char* value) {
    // A null value unsets the variable instead of setting it empty.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // The old values are copied into strings because later setenv calls may invalidate the pointers
  // that getenv returned.
  const std::optional<std::string> saved_xdg =
      old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  const std::optional<std::string> saved_home =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(FsBlobStore::default_root(), c.expected);
  }
  set("XDG_DATA_HOME", saved_xdg ? saved_xdg->c_str() : nullptr);
  set("HOME", saved_home ? saved_home->c_str() : nullptr);
}

}  // namespace
}  // namespace mirvane::blobstore
