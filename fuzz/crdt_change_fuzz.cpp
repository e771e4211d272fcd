// Applying a change received from a peer to a document that already has content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crdt/document.h"

namespace {

const crdt::Document& base_document() {
  static const std::unique_ptr<crdt::Document> doc = [] {
    crdt::ActorId actor;
    actor.bytes.fill(7);
    auto d = std::make_unique<crdt::Document>(actor);
    auto tx = d->transaction();
    const auto text = *tx.put_object(crdt::root, "t", crdt::ObjType::Text);
    (void)tx.splice_text(text, 0, 0, "hello");
    const auto list = *tx.put_object(crdt::root, "l", crdt::ObjType::List);
    (void)tx.insert(list, 0, int64_t{1});
    (void)tx.put(crdt::root, "k", crdt::Counter{1});
    tx.commit();
    return d;
  }();
  return *doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto change = crdt::decode_change(std::span(data, size));
  if (!change) return 0;
  // Decoding is canonical: what decodes encodes back to the same bytes.
  if (crdt::encode_change(*change) != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  crdt::Document doc;
  (void)doc.apply_changes(base_document().changes_since({}));
  (void)doc.apply_changes(std::span(&*change, 1));
  (void)doc.heads();
  return 0;
}
