#include "identity/device_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Made once, readable by the user only even under a permissive umask, and the same key on
// every start after.
TEST(DeviceKey, MadeOnTheFirstStartForTheUserOnlyAndKept) {
  ScratchDir dir;
  const fs::path data = dir.path() / "data";
  const mode_t umask_before = ::umask(0);
  auto first = identity::load_or_make_device_key(data);
  ::umask(umask_before);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(data / identity::device_key_file), 0600u);
  auto again = identity::load_or_make_device_key(data);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->public_key(), first->public_key());
}

// A key file that is not what was written is refused and left as it is: a new key would
// make this device a stranger to its workspaces.
TEST(DeviceKey, DamagedOrExposedKeysAreRefusedAndKept) {
  ScratchDir dir;
  const fs::path file = dir.path() / identity::device_key_file;
  ASSERT_TRUE(identity::load_or_make_device_key(dir.path()));
  std::string good;
  std::getline(std::ifstream(file), good);
  const struct {
    const char* what;
    std::string text;
    mode_t mode;
    const char* error;
  } cases[] = {
      {"readable by the group", good + "\n", 0640, "readable by others"},
      {"readable by everyone", good + "\n", 0644, "readable by others"},
      {"too short", good.substr(2) + "\n", 0600, "damaged"},
      {"upper case", std::string(64, 'A'), 0600, "damaged"},
      {"empty", "", 0600, "damaged"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    ::chmod(file.c_str(), c.mode);
    auto key = identity::load_or_make_device_key(dir.path());
    ASSERT_FALSE(key) << c.what;
    EXPECT_NE(key.error().find(c.error), std::string::npos) << c.what << ": " << key.error();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << c.what;
  }
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(identity::load_or_make_device_key(dir.path()).error_kind(), base::ErrorKind::NotRegularFile);
}

}  // namespace
