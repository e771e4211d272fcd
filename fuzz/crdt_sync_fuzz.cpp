// A sync message from a peer: decoded, then received by a document that has content.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crdt/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = crdt::decode_sync_message(std::span(data, size));
  if (!msg) return 0;
  crdt::Document doc;
  {
    auto tx = doc.transaction();
    (void)tx.put(crdt::root, "k", int64_t{1});
  }
  crdt::SyncState state;
  (void)crdt::receive_sync_message(doc, state, *msg);
  (void)crdt::generate_sync_message(doc, state);
  return 0;
}
