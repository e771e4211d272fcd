// Inputs that once broke a decoder, kept so that they never do again. Each must be
// refused or handled without crashing, and whatever decodes must re-encode to itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "crdt/change.h"
#include "crdt/storage.h"

namespace crdt {
namespace {

std::vector<uint8_t> read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Fixtures, KnownBadInputsStayHandled) {
  const std::filesystem::path dir = RUVO_FIXTURES "/crdt";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto bytes = read(entry.path());
    ++seen;
    if (auto c = decode_change(bytes)) {
      EXPECT_EQ(encode_change(*c), bytes) << entry.path();
    }
    if (auto d = Document::read_snapshot(bytes, ActorId{})) {
      std::vector<uint8_t> out;
      (*d)->write_snapshot(out);
      EXPECT_EQ(out, bytes) << entry.path();
    }
    for (uint8_t older = oldest_storage_version; older < storage_version; ++older) {
      // Refused or read, never a crash; what an older form reads, today's writes and reads back.
      if (auto d = Document::read_snapshot(bytes, ActorId{}, older)) {
        std::vector<uint8_t> out;
        (*d)->write_snapshot(out);
        EXPECT_TRUE(Document::read_snapshot(out, ActorId{})) << entry.path() << " read as version " << int{older};
      }
    }
    if (auto l = load(bytes)) {
      EXPECT_EQ(load(save(*l->doc))->doc->heads(), l->doc->heads()) << entry.path();
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(Fixtures, OverlongSignedIntegerIsRefused) {
  const auto bytes = read(RUVO_FIXTURES "/crdt/change-overlong-sleb.bin");
  EXPECT_FALSE(decode_change(bytes));
}

}  // namespace
}  // namespace crdt
