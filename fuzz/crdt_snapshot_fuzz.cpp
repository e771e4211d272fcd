// The document inside a snapshot, past the frame and its checksum: a checksum only catches
// accidents, so the structure itself must stand up to anything.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crdt/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the form: history in rows (version 2), in columns (3), in columns
  // with texts taken from the history (4), with keys numbered (5), with the history's texts
  // packed (6), with the state in the order of its tree (7), with runs of keystrokes (8),
  // with signatures (9), or with inserts before elements (10, today's).
  if (size == 0) return 0;
  const uint8_t format = static_cast<uint8_t>(2 + data[0] % 9);
  auto doc = crdt::Document::read_snapshot(std::span(data + 1, size - 1), crdt::ActorId{}, format);
  if (!doc) return 0;
  // What reads must write back the same and read again; its history must be usable.
  std::vector<uint8_t> out;
  (*doc)->write_snapshot(out);
  auto again = crdt::Document::read_snapshot(out, crdt::ActorId{});
  if (!again) __builtin_trap();
  std::vector<uint8_t> out2;
  (*again)->write_snapshot(out2);
  if (out != out2) __builtin_trap();
  (void)(*doc)->heads();
  (void)(*doc)->changes_since({});
  auto tx = (*doc)->transaction();
  (void)tx.put(crdt::root, "k", int64_t{1});
  return 0;
}
