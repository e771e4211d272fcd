/*
 * Turns a ResourceSource into search entries, each pointing at the "open" action of a resource
 * address. collect emits them in a fixed order (workspaces, conversations, categories, then
 * messages channel by channel, then people) and calls a hook for every message. search_entries
 * ignores that hook, while ChatSearchProvider::build uses it to remember each message's channel,
 * parent and label. The provider keeps copies of the view lists and that message map, so
 * resource_for_address answers hits without the document. The catalog is filled either inline or
 * on the provider's own thread, which the destructor stops and joins.
 */
#include "actions/search.h"

#include "actions/action_codec.h"
#include "doc/text.h"

#include <algorithm>

namespace chat {
namespace {

using ruvo_actions::ActionSpec;
using ruvo_actions::OperationKind;
using ruvo_actions::Resource;
using ruvo_ui::SearchEntry;

// Joins with single spaces, adding a separator before every part after the first non-empty prefix:
// {"ann", "", "x"} gives "ann  x".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The entry id and the action address are both derived from the resource address with the "open"
// action, so a hit always leads to that action.
SearchEntry entry(std::string group, std::string title, std::string detail, std::string address, std::string text) {
  std::string id = search_entry_id(address, "open");
  std::string action_address = ruvo_actions::ActionAddress{address, "open"}.encode();
  return {std::move(id),     address,           std::move(group), std::move(title), std::move(detail),
          std::move(action_address), std::move(text)};
}

std::string sign(const ChannelView& c) { return c.is_voice ? "🔊" : "#"; }

Resource open_resource(std::string kind, std::string address, std::string label, std::string action_label,
                       const ChatOperation& op) {
  return Resource(std::move(kind), std::move(address), std::move(label))
      .with_action(ActionSpec::fixed("open", std::move(action_label), encode_operation(op))
                       .with_operation_kind(OperationKind::View));
}

}  // namespace

// Adjacent string literals join into one prefix before the encoded action address is appended.
std::string search_entry_id(std::string_view resource_address, std::string_view action) {
  return "\x01" "action" "\x1f" + ruvo_actions::ActionAddress{std::string(resource_address), std::string(action)}.encode();
}

namespace {

SearchEntry message_entry(const ResourceSource& src, const ChannelView& ch, const std::string& workspace,
                          const MessageView& m) {
  const std::string author = src.person_name(m.author);
  const std::string attachment = m.attachment ? attachment_name(*m.attachment) : std::string();
  // Titles allow 96 characters, more than the 72 of message_label; blank text falls back to the
  // attachment name, or to "Attachment".
  std::string title(first_chars(trim_white_space(m.text), 96));
  if (title.empty()) title = attachment.empty() ? "Attachment" : attachment;
  // The sign is glued to the raw channel name here, with no space between them. The searchable
  // text holds the author, the full text and the attachment name.
  return entry("Messages", std::move(title), author + " · " + sign(ch) + ch.name + " · " + workspace,
               "chat.message:" + m.id, join({author, m.text, attachment}));
}

// The entries, and for each message what its resource needs later.
template <class OnMessage>
std::vector<SearchEntry> collect(const ResourceSource& src, OnMessage&& on_message) {
  std::vector<SearchEntry> out;
  // Channels and categories whose workspace is missing get an empty workspace name.
  auto workspace_name = [&](std::string_view id) -> std::string {
    const WorkspaceView* ws = src.workspace(id);
    return ws ? ws->name : std::string();
  };
  for (const WorkspaceView& ws : src.workspaces) {
    out.push_back(entry("Workspaces", ws.name, "Workspace", "chat.workspace:" + ws.id, ws.name));
  }
  for (const ChannelView& ch : src.channels) {
    const std::string ws = workspace_name(ch.workspace);
    const std::string_view topic = trim_white_space(ch.topic);
    std::string detail = ws;
    // Blankness is tested on the trimmed topic, but the untrimmed topic is appended.
    if (!topic.empty()) detail += " · " + ch.topic;
    out.push_back(entry("Conversations", sign(ch) + " " + ch.name, std::move(detail), "chat.channel:" + ch.id,
                        join({ch.name, ch.topic, ws})));
  }
  for (const CategoryView& cat : src.categories) {
    const std::string ws = workspace_name(cat.workspace);
    out.push_back(entry("Categories", cat.name, ws + " · " + (cat.collapsed ? "collapsed" : "expanded"),
                        "chat.category:" + cat.id, join({cat.name, ws})));
  }
  // A second pass over the channels, so every conversation entry comes before any message entry;
  // the messages are read from the document channel by channel.
  for (const ChannelView& ch : src.channels) {
    const std::string ws = workspace_name(ch.workspace);
    for (const MessageView& m : list_messages(src.doc, ch.id)) {
      out.push_back(message_entry(src, ch, ws, m));
      on_message(m);
    }
  }
  for (const PersonView& p : src.people) {
    out.push_back(entry("People", p.name, p.agent ? "Agent" : "Person", "chat.person:" + p.id, join({p.name, p.id})));
  }
  return out;
}

}  // namespace

std::vector<SearchEntry> search_entries(const ResourceSource& src) {
  return collect(src, [](const MessageView&) {});
}

std::optional<SearchEntry> message_search_entry(const ResourceSource& src, std::string_view id) {
  const auto m = src.find_message(id);
  if (!m) return std::nullopt;
  const ChannelView* ch = src.channel(m->channel);
  if (!ch) return std::nullopt;
  const WorkspaceView* ws = src.workspace(ch->workspace);
  return message_entry(src, *ch, ws ? ws->name : std::string(), *m);
}

std::unique_ptr<ChatSearchProvider> ChatSearchProvider::build(const ResourceSource& src, bool in_background) {
  auto catalog = ruvo_ui::SearchCatalog::create();
  // No provider at all when the catalog cannot be created.
  if (!catalog) return nullptr;
  std::unique_ptr<ChatSearchProvider> p(new ChatSearchProvider());
  p->workspaces_ = src.workspaces;
  p->categories_ = src.categories;
  p->channels_ = src.channels;
  p->people_ = src.people;
  p->catalog_ = std::move(*catalog);
  std::vector<SearchEntry> entries = collect(src, [&](const MessageView& m) {
    // An id seen twice keeps the last message's channel, parent and label.
    p->messages_.insert_or_assign(m.id, MessageRef{m.channel, m.parent, message_label(src, m)});
  });
  // The inline fill leaves the provider ready before it is returned.
  if (!in_background) {
    p->catalog_->upsert_all(entries);
    p->filled_ = true;
    return p;
  }
  // The thread holds a raw provider pointer; this relies on the destructor joining the thread
  // before the members go away.
  p->filler_ = std::thread([provider = p.get(), entries = std::move(entries)] {
    // In slices, so that a query waits for one slice at most.
    constexpr size_t slice = 2048;
    // stopping_ is checked between slices, so 5000 entries go in as 0–2048, 2048–4096 and
    // 4096–5000, and a stop takes effect only after the current slice.
    for (size_t at = 0; at < entries.size() && !provider->stopping_; at += slice) {
      const auto end = entries.begin() + static_cast<ptrdiff_t>(std::min(entries.size(), at + slice));
      provider->catalog_->upsert_all(std::vector<SearchEntry>(entries.begin() + static_cast<ptrdiff_t>(at), end));
    }
    provider->filled_ = true;
  });
  return p;
}

ChatSearchProvider::~ChatSearchProvider() {
  // stopping_ is set before the join, so the filler leaves after its current slice instead of
  // finishing the whole list.
  stopping_ = true;
  if (filler_.joinable()) filler_.join();
}

// Builds only an "open" resource from the copied lists; calls, attachments and reactions fall
// through to nothing.
std::optional<Resource> ChatSearchProvider::resource_for_address(std::string_view address) const {
  const auto [kind, view] = split_address(address);
  const std::string id(view);
  auto find = [](const auto& list, std::string_view wanted) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.id == wanted; });
    return it == list.end() ? nullptr : &*it;
  };
  if (kind == "chat.workspace") {
    if (const auto* ws = find(workspaces_, id)) {
      return open_resource("chat.workspace", std::string(address), workspace_label(*ws), "Open workspace",
                           OpenWorkspace{id});
    }
  } else if (kind == "chat.channel") {
    if (const auto* ch = find(channels_, id)) {
      return open_resource("chat.channel", std::string(address), channel_label(*ch), "Open conversation",
                           OpenChannel{ch->workspace, id});
    }
  } else if (kind == "chat.category") {
    if (const auto* cat = find(categories_, id)) {
      return open_resource("chat.category", std::string(address), cat->name, "Open category",
                           OpenCategory{cat->workspace, id});
    }
  } else if (kind == "chat.person") {
    if (const auto* p = find(people_, id)) {
      return open_resource("chat.person", std::string(address), p->name, "Open person", OpenPerson{id});
    }
  } else if (kind == "chat.message") {
    if (const auto it = messages_.find(id); it != messages_.end()) {
      // A message whose channel has left the copied list gets an empty workspace id.
      const ChannelView* ch = find(channels_, it->second.channel);
      return open_resource("chat.message", std::string(address), it->second.label, "Reveal message",
                           RevealMessage{ch ? ch->workspace : "", it->second.channel, id, it->second.parent});
    }
  }
  return std::nullopt;
}

}  // namespace chat
