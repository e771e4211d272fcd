#pragma once
// The search index kept on disk beside the document file, for processes that start, ask
// once and end (the document tool): filling an index takes seconds on a large workspace,
// asking one that is current takes milliseconds.
//
// The file is a cache, stamped with the document's heads. One with another stamp is
// brought up to date by rewriting only the entries that differ; one that is damaged, not
// ours or of another layout is deleted and made anew, so that it never answers for a
// document it does not reflect. The window keeps its own index in memory.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crdt/document.h"
#include "model/chat_action.h"
#include "ruvo_ui/search.h"

namespace chat {

// "<document>.search"
std::filesystem::path search_index_path(const std::filesystem::path& document);

// What an index built from `doc` is stamped with.
std::string search_stamp(const crdt::Document& doc);

// The first page of hits for `query` from the index file, brought up to date with `doc`
// first. An error only when no index file can be had at all (the caller then builds one
// in memory).
base::Result<ruvo_ui::SearchPage> search_with_index_file(const std::filesystem::path& index, const crdt::Document& doc,
                                                         std::string_view query, size_t page_size = 20);

// After `action` took the document from stamp `before` to `doc`: an index file that
// reflected `before` is made to reflect `doc` when the action changed at most one
// message's entry. Otherwise (or when there is no index file) nothing is written, and the
// next search brings the index up to date.
void follow_action_in_index_file(const std::filesystem::path& index, std::string_view before, const crdt::Document& doc,
                                 const ChatAction& action);

}  // namespace chat
