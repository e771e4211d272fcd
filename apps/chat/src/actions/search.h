#pragma once
// The "Chat" search provider: every workspace, conversation, category, message and person,
// each pointing at the "open" action of its resource.

#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "actions/resources.h"
#include "ruvo_ui/search.h"

namespace chat {

// The identifier of a search entry: U+0001 "action" U+001F, then the encoded action address.
std::string search_entry_id(std::string_view resource_address, std::string_view action);

// The catalog's entries, in catalog order.
std::vector<ruvo_ui::SearchEntry> search_entries(const ResourceSource& source);
// The entry of one message, as `search_entries` has it; none when there is no such message.
std::optional<ruvo_ui::SearchEntry> message_search_entry(const ResourceSource& source, std::string_view id);

class ChatSearchProvider : public ruvo_ui::SearchProvider {
 public:
  // Built from the current lists; owns its catalog and what it needs of the lists, so it
  // may outlive the document it was read from. The entries are read at once; with
  // `in_background` they go into the index on a thread of the provider's own, so that a
  // large workspace does not hold up the window (queries meanwhile find what is in).
  static std::unique_ptr<ChatSearchProvider> build(const ResourceSource& source, bool in_background = false);
  ~ChatSearchProvider() override;
  // Every entry is in the index.
  bool ready() const override { return filled_.load(); }

  std::string_view name() const override { return "Chat"; }
  ruvo_ui::SearchPage query_page(std::string_view query, std::optional<std::string_view> cursor = std::nullopt,
                                 size_t page_size = 20) const override {
    return catalog_->query_page(query, cursor, page_size);
  }
  ruvo_ui::SearchStats stats() const override { return catalog_->stats(); }
  bool cursor_is_current(std::string_view cursor) const override { return catalog_->cursor_is_current(cursor); }
  // A hit's resource, with its single "open" action.
  std::optional<ruvo_actions::Resource> resource_for_address(std::string_view address) const override;

 private:
  struct MessageRef {
    std::string channel;
    std::optional<std::string> parent;
    std::string label;
  };
  ChatSearchProvider() = default;

  std::vector<WorkspaceView> workspaces_;
  std::vector<CategoryView> categories_;
  std::vector<ChannelView> channels_;
  std::vector<PersonView> people_;
  std::unordered_map<std::string, MessageRef> messages_;
  std::unique_ptr<ruvo_ui::SearchCatalog> catalog_;
  std::atomic<bool> filled_{false};
  std::atomic<bool> stopping_{false};
  std::thread filler_;
};

}  // namespace chat
