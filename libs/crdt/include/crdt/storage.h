#pragma once
// The document on disk: a snapshot of its whole history, then changes appended as records.
//
// Every chunk is framed: "RVD", a kind byte, a version byte, the body length, a CRC-32 of
// those (since version 9), the body and a CRC-32 of the body. A snapshot holds the
// document's state and its history (compressed), so that loading needs neither replaying
// nor hashing. A record holds the changes made since the chunk before it. Loading is
// strict: anything that does not check out is refused, except a torn last record (an
// append that runs past the end of the file, cut short by a crash), which is dropped.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crdt/document.h"

namespace crdt {

// The versions written and still read are `storage_version` and `oldest_storage_version`,
// beside the document.

// The whole document as one snapshot chunk.
// How hard to compress: the file on disk is written off the UI thread and kept, so it takes
// the smallest; a snapshot sent to a joining peer is made on the thread that owns the
// document, which must not stall for it.
enum class SaveEffort { Smallest, Quick };
std::vector<uint8_t> save(const Document& doc, SaveEffort effort = SaveEffort::Smallest);
// Changes made after `since` (the heads at the last save or append) as one record chunk;
// empty when there is nothing new.
std::vector<uint8_t> save_since(const Document& doc, std::span<const ChangeHash> since);
// The changes from position `first` of the document's history on, as one record chunk.
std::vector<uint8_t> save_from(const Document& doc, size_t first);

struct Loaded {
  std::unique_ptr<Document> doc;
  bool dropped_torn_record = false;  // the file ended inside a record
  size_t chunks = 0;
  size_t valid_bytes = 0;  // the file's length up to the end of its last good chunk
  size_t snapshot_bytes = 0;  // the length of the first chunk, the snapshot the records follow
};

// The error `load` gives for a file that a newer program wrote: it is not damaged, only
// unreadable here, and must be left as it is.
inline constexpr std::string_view newer_version_error = "the document file is from a newer version of the program";

// Loads a snapshot followed by any records. The document gets `actor` for its own
// future changes.
base::Result<Loaded> load(std::span<const uint8_t> bytes, ActorId actor = ActorId::random());

// Whether `bytes` load to a document with exactly `doc`'s history: a file written anew
// must pass this before it takes the place of one that loads.
base::Result<void> holds_same_history(std::span<const uint8_t> bytes, const Document& doc);

// What can be saved from a file that does not load: the snapshot if it checks out, and
// every change of a record that checks out and fits, looking past damage for the chunks
// after it.
struct Salvaged {
  std::unique_ptr<Document> doc;
  size_t recovered = 0;  // changes
};
Salvaged salvage(std::span<const uint8_t> bytes, ActorId actor = ActorId::random());

}  // namespace crdt
