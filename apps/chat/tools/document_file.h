#pragma once
// The workspace document file as the tool reads and changes it, under the document lock.
//
// A change is appended to the file as one record and fsynced, the way the window saves, so
// that one action costs what it writes rather than a rewrite of the whole history. The file
// is rewritten whole (atomically) only when an append is not safe or not worth it: after a
// torn record, when the records have grown past the snapshot they follow, or when the
// append itself failed.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "crdt/document.h"

namespace chat {

struct DocumentFile {
  std::unique_ptr<crdt::Document> doc;
  size_t file_bytes = 0;      // what the file held when read; a torn tail is not counted
  size_t snapshot_bytes = 0;  // the leading snapshot's share of it
  size_t chunks = 0;
  bool torn_tail = false;  // the file ends inside a record that a crash cut short
};

// Strict: a file that is not whole is refused, with the reason.
base::Result<DocumentFile> read_document_file(const std::filesystem::path& path);

// Saves the document's changes from position `first` of its history on (those made since
// it was read).
base::Result<void> save_new_changes(const std::filesystem::path& path, const DocumentFile& file, size_t first);

}  // namespace chat
