#include "actions/search_file.h"

#include <type_traits>

#include "actions/search.h"
#include "doc/message_index.h"

namespace chat {
namespace {

// Moves on whenever what `search_entries` makes of a document changes, so that an index
// written by an older program is never taken as current.
constexpr std::string_view entries_version = "1";

// The message whose entry `action` may change; nothing for an action that changes no
// entry; and `unknown` for one whose effect on the entries is wider (channels, categories,
// everything under them).
struct Effect {
  bool known = false;
  std::optional<std::string> message;
};

Effect effect_of(const ChatAction& action) {
  return std::visit(
      [](const auto& a) -> Effect {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, SendMessage> || std::is_same_v<A, EditMessage> ||
                      std::is_same_v<A, DeleteMessage>) {
          return {true, a.id};
        } else if constexpr (std::is_same_v<A, SetAgentWork>) {
          return {true, a.msg};  // what the agent says may become the message's text
        } else if constexpr (std::is_same_v<A, AddReaction> || std::is_same_v<A, RemoveReaction> ||
                             std::is_same_v<A, PinMessage> || std::is_same_v<A, MarkRead> ||
                             std::is_same_v<A, JoinCall> || std::is_same_v<A, LeaveCall> ||
                             std::is_same_v<A, SetCallState> || std::is_same_v<A, SetScreenShare> ||
                             std::is_same_v<A, SetCallTicket>) {
          return {true, std::nullopt};  // reactions, pins, reads and calls are not searched
        } else {
          return {};
        }
      },
      action);
}

}  // namespace

std::filesystem::path search_index_path(const std::filesystem::path& document) { return document.string() + ".search"; }

std::string search_stamp(const crdt::Document& doc) {
  std::string stamp(entries_version);
  for (const crdt::ChangeHash& head : doc.heads()) stamp += ' ' + head.hex();
  return stamp;
}

base::Result<ruvo_ui::SearchPage> search_with_index_file(const std::filesystem::path& index, const crdt::Document& doc,
                                                         std::string_view query, size_t page_size) {
  const std::string stamp = search_stamp(doc);
  // A second try after a damaged file was deleted: the first found the damage.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto catalog = ruvo_ui::SearchCatalog::open_file(index);
    if (!catalog) return base::err(catalog.error());
    if ((*catalog)->stamp() != stamp) {
      auto synced = (*catalog)->sync(search_entries(ResourceSource::read(doc, "")), stamp);
      // Busy (another process kept the file locked too long) is no damage: leave it be.
      if (!synced && !(*catalog)->failed()) return base::err(synced.error());
    }
    if (!(*catalog)->failed()) {
      ruvo_ui::SearchPage page = (*catalog)->query_page(query, std::nullopt, page_size);
      if (!(*catalog)->interrupted()) return page;
      if (!(*catalog)->failed()) return base::err("the search index file is busy");
    }
    catalog->reset();
    ruvo_ui::SearchCatalog::remove_file(index);
  }
  return base::err("the search index file is damaged, and so is the one made anew");
}

void follow_action_in_index_file(const std::filesystem::path& index, std::string_view before, const crdt::Document& doc,
                                 const ChatAction& action) {
  const Effect effect = effect_of(action);
  if (!effect.known) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(index, ec)) return;  // made by the first search, not here
  const std::string after = search_stamp(doc);
  if (after == before) return;
  std::vector<ruvo_ui::SearchEntry> upserts;
  std::vector<std::string> removals;
  if (effect.message) {
    // An id held by two messages (after a merge) has one entry, which only a full pass
    // picks the same way.
    if (MessageIndex::at(doc).places(doc, *effect.message).size() > 1) return;
    const ResourceSource source = ResourceSource::read(doc, "");
    if (auto entry = message_search_entry(source, *effect.message)) {
      upserts.push_back(std::move(*entry));
    } else {
      removals.push_back("chat.message:" + *effect.message);
    }
  }
  auto catalog = ruvo_ui::SearchCatalog::open_file(index);
  if (!catalog) return;
  // Not current before (or busy): the next search brings it up to date.
  (void)(*catalog)->update(upserts, removals, before, after);
}

}  // namespace chat
