/*
 * Tests atomic_file::write_creating_parent in a scratch directory. It must create missing parents,
 * write exactly the given bytes with umask-governed permissions, and replace longer content. On
 * failure it must keep the old file and leave no temporary file beside it. read_file and names_in
 * read back the contents and directory listings these checks compare.
 */
#include "identity/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_size_cap.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so zero bytes and newlines survive unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Listing the directory catches any temporary file left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(AtomicFileTest, CreatesParentsAndWritesExactBytes) {
  const fs::path target = dir_.path() / "a" / "b" / "c" / "key";
  const std::vector<uint8_t> bytes{0x00, 0xff, 0x0a, 0x00, 0x7f};
  auto written = atomic_file::write_creating_parent(target, bytes);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(target), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"key"});
  // Ordinary permissions: the umask decides, as for any file the user creates.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(AtomicFileTest, ReplacesLongerContent) {
  const fs::path target = dir_.path() / "settings";
  ASSERT_TRUE(atomic_file::write_creating_parent(target, std::string(1000, 'x')));
  ASSERT_TRUE(atomic_file::write_creating_parent(target, std::string_view("short")));
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings"});
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldContentAndLeavesNoTempFile) {
  const fs::path target = dir_.path() / "settings";
  ASSERT_TRUE(atomic_file::write_creating_parent(target, std::string_view("old")));
  {
    // While cap is in scope, the 64 KiB write exceeds its 4096 bytes and fails with EFBIG.
    // Afterwards the old content must survive and no temporary file may remain.
    FileSizeCap cap(4096);
    auto failed = atomic_file::write_creating_parent(target, std::string(64 * 1024, 'n'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not write " + target.string() + ": " + std::strerror(EFBIG));
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings"});
}

TEST_F(AtomicFileTest, ParentThatIsAFileFails) {
  const fs::path blocker = dir_.path() / "blocker";
  ASSERT_TRUE(atomic_file::write_creating_parent(blocker, std::string_view("file")));
  // blocker is a regular file, so its "sub" child cannot be created. The error must name the
  // blocker path, and the file itself must stay unchanged.
  auto failed = atomic_file::write_creating_parent(blocker / "sub" / "key", std::string_view("x"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(blocker.string()), std::string::npos) << failed.error();
  EXPECT_EQ(read_file(blocker), "file");
}

}  // namespace
