#pragma once
// What a fresh document starts with: a small home workspace for a real start, or the full
// demonstration content for the screenshot scenes. Either runs at most once per document.

#include <string_view>

#include "crdt/document.h"

namespace chat {

struct LocalIdentity;

void seed_home(crdt::Transaction& tx, const LocalIdentity& identity);
void seed_demo(crdt::Transaction& tx);
// Older documents kept built-in attachment references under "path"; moves up to 32 of
// them to "blob" per run, looking at no more than 256 messages.
void migrate_demo_attachments(crdt::Transaction& tx);

// Names in the demonstration content.
inline constexpr std::string_view demo_network_library = "meshwire";
inline constexpr std::string_view demo_image_tool = "stackboot";

}  // namespace chat
