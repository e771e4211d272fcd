/*
 * Turns the workspace document into the plain view records the window draws. A Fields reads a
 * map's entries in one pass and serves its keys with defaults for anything missing or mistyped.
 * for_each_record feeds each map under a root key to the list readers, which then stably sort by
 * order. read_message builds one message from its nested text, lists and maps, and is used by the
 * whole-channel reader, the change-since reader and the blob scans. Unread counts combine a
 * per-person read mark with the top-level count kept by MessageIndex.
 */
#include "doc/view.h"

#include <algorithm>

#include "doc/access.h"
#include "doc/agent_work_store.h"
#include "doc/message_index.h"
#include "model/json_codec.h"

namespace chat {
namespace {

using crdt::ReadDoc;
using crdt::Value;
using crdt::ValueKind;

// A record's fields from one pass over its map, for readers that want most of them.
class Fields {
 public:
  // Copies the entries once; find binary-searches them, so it depends on the document giving a
  // map's keys in ascending order.
  Fields(const ReadDoc& doc, ObjId map) : entries_(doc.entries(map)) {}

  const Value* find(std::string_view key) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const auto& e, std::string_view k) { return e.first < k; });
    // A missing key gives null, which the typed getters below turn into an empty string, zero or
    // false.
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  std::string str(std::string_view key) const {
    const Value* v = find(key);
    return v ? str_of(*v) : std::string();
  }
  int64_t integer(std::string_view key) const {
    const Value* v = find(key);
    return v ? int_of(*v) : 0;
  }
  bool boolean(std::string_view key) const {
    const Value* v = find(key);
    return v && bool_of(*v);
  }
  // The id comes back only when the value has the expected kind, so a plain value stored where a
  // list is wanted reads as absent.
  std::optional<ObjId> object(std::string_view key, ValueKind kind) const {
    const Value* v = find(key);
    if (v && v->kind == kind) return v->obj;
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// Every map under a root key, as (key, record).
template <class F>
void for_each_record(const ReadDoc& doc, std::string_view root_key, F&& f) {
  // With no map under the root key there are no records; entries that are not maps are skipped.
  const auto records = get_map(doc, crdt::root, root_key);
  if (!records) return;
  for (const auto& [key, value] : doc.entries(*records)) {
    if (value.kind == ValueKind::Map) f(key, Fields(doc, value.obj));
  }
}

template <class T>
void sort_by_order(std::vector<T>& items) {
  // Stable, so items with equal order keep the ascending-key order in which the entries arrived.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.order < b.order; });
}

// Keeps the low 32 bits by wrapping: -1 becomes 4294967295, and 4294967301 (2^32 + 5) becomes 5.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

std::optional<Attachment> read_attachment(const ReadDoc& doc, ObjId map) {
  const Fields f(doc, map);
  std::string ref = f.str("blob");
  // Falls back to the older "path" key, so attachments that migrate_demo_attachments has not yet
  // moved still read.
  if (ref.empty()) ref = f.str("path");
  const std::string kind = f.str("kind");
  if (kind == "image") return Image{f.str("name"), ref, low32(f.integer("w")), low32(f.integer("h"))};
  if (kind == "video") {
    return Video{f.str("name"), ref, low32(f.integer("w")), low32(f.integer("h")),
                 static_cast<uint64_t>(f.integer("size"))};
  }
  if (kind == "file") return File{f.str("name"), ref, static_cast<uint64_t>(f.integer("size"))};
  // A missing or unknown kind reads as no attachment at all.
  return std::nullopt;
}

// Clamps negatives to zero, so a start of -3 reads as 0 and 7 stays 7.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

// Any word other than the three listed, including an empty one, reads as online.
PresenceStatus presence_status_from(std::string_view word) {
  if (word == "idle") return PresenceStatus::idle;
  if (word == "dnd") return PresenceStatus::dnd;
  if (word == "offline") return PresenceStatus::offline;
  return PresenceStatus::online;
}

std::string_view presence_status_word(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::idle: return "idle";
    case PresenceStatus::dnd: return "dnd";
    case PresenceStatus::offline: return "offline";
    case PresenceStatus::online: break;
  }
  return "online";
}

std::vector<WorkspaceView> list_workspaces(const ReadDoc& doc) {
  std::vector<WorkspaceView> out;
  for_each_record(doc, "workspaces", [&](const std::string& id, const Fields& f) {
    out.push_back({id, f.str("name"), f.str("glyph"), f.integer("color_idx"), low32(f.integer("order"))});
  });
  sort_by_order(out);
  return out;
}

std::vector<CategoryView> list_categories(const ReadDoc& doc) {
  std::vector<CategoryView> out;
  for_each_record(doc, "categories", [&](const std::string& id, const Fields& f) {
    out.push_back({id, f.str("workspace"), f.str("name"), low32(f.integer("order")), f.boolean("collapsed")});
  });
  sort_by_order(out);
  return out;
}

std::vector<ChannelView> list_channels(const ReadDoc& doc) {
  std::vector<ChannelView> out;
  for_each_record(doc, "channels", [&](const std::string& id, const Fields& f) {
    // Any kind other than "voice", or none, makes a text channel; the unread count starts at 0.
    out.push_back({id, f.str("workspace"), f.str("category"), f.str("name"), f.str("topic"),
                   low32(f.integer("order")), 0, f.str("kind") == "voice", f.boolean("archived")});
  });
  sort_by_order(out);
  return out;
}

std::vector<PersonView> list_people(const ReadDoc& doc) {
  std::vector<PersonView> out;
  for_each_record(doc, "users", [&](const std::string& id, const Fields& f) {
    out.push_back({id, f.str("name"), f.str("initials"), f.integer("color_idx"), f.boolean("agent"),
                   presence_status_from(f.str("status"))});
  });
  // Not sorted here, since the entries already come in ascending key order.
  return out;
}

std::vector<ReactionView> group_reactions(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ReactionView> groups;
  for (const auto& entry : entries) {
    const std::string& emoji = entry.first;
    const std::string& user = entry.second;
    // Entries with no emoji are dropped, and a user who reacted twice with the same emoji is
    // listed once.
    if (emoji.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const ReactionView& r) { return r.emoji == emoji; });
    if (g == groups.end()) {
      groups.push_back({emoji, {}});
      g = groups.end() - 1;
    }
    if (std::find(g->users.begin(), g->users.end(), user) == g->users.end()) g->users.push_back(user);
  }
  // With (y,a), (x,b), (y,c), (y,a): y gets [a,c] and x gets [b]; y comes first as the larger
  // group, and groups of equal size go by emoji byte order.
  std::stable_sort(groups.begin(), groups.end(), [](const ReactionView& a, const ReactionView& b) {
    if (a.users.size() != b.users.size()) return a.users.size() > b.users.size();
    return a.emoji < b.emoji;
  });
  return groups;
}

MessageView read_message(const ReadDoc& doc, ObjId message, std::string_view channel) {
  const Fields f(doc, message);
  MessageView m;
  m.id = f.str("id");
  m.channel = std::string(channel);
  m.author = f.str("author");
  // Each nested part is read only when its key holds the expected kind; otherwise the view keeps
  // its empty default.
  if (auto text = f.object("text", ValueKind::Text)) m.text = doc.text(*text);
  if (auto history = f.object("history", ValueKind::List)) {
    for_each_map(doc, *history, [&](ObjId rec, size_t) {
      const Fields h(doc, rec);
      m.history.push_back({h.integer("ts"), h.str("text")});
    });
  }
  if (auto reactions = f.object("reactions", ValueKind::List)) {
    std::vector<std::pair<std::string, std::string>> entries;
    for_each_map(doc, *reactions, [&](ObjId rec, size_t) {
      const Fields r(doc, rec);
      entries.emplace_back(r.str("emoji"), r.str("user"));
    });
    m.reactions = group_reactions(entries);
  }
  if (auto mentions = f.object("mentions", ValueKind::List)) {
    for_each_map(doc, *mentions, [&](ObjId rec, size_t) {
      const Fields r(doc, rec);
      m.mentions.push_back({r.str("user"), non_negative(r.integer("start")), non_negative(r.integer("len")),
                            r.boolean("agent")});
    });
  }
  // An empty parent means a top-level message, which leaves parent unset.
  if (std::string parent = f.str("parent"); !parent.empty()) m.parent = std::move(parent);
  if (const std::string reference = f.str("reference"); !reference.empty()) {
    // A reference that does not parse is dropped, leaving the message without one.
    if (auto parsed = json::from_json<ResourceRef>(reference)) m.reference = std::move(*parsed);
  }
  // Only the key's presence is tested here; read_agent_work reads the message map itself.
  if (f.find("work")) m.work = read_agent_work(doc, message);
  if (auto attachment = f.object("attachment", ValueKind::Map)) m.attachment = read_attachment(doc, *attachment);
  m.ts = f.integer("ts");
  m.edited = f.boolean("edited");
  m.pinned = f.boolean("pinned");
  return m;
}

std::vector<MessageView> list_messages(const ReadDoc& doc, std::string_view channel) {
  std::vector<MessageView> out;
  const auto messages = get_map(doc, crdt::root, "messages");
  if (!messages) return out;
  // A missing messages map or channel list gives an empty result.
  const auto list = get_list(doc, *messages, channel);
  if (!list) return out;
  for_each_map(doc, *list, [&](ObjId message, size_t) { out.push_back(read_message(doc, message, channel)); });
  return out;
}

uint64_t messages_touched(const ReadDoc& doc) {
  const auto messages = get_map(doc, crdt::root, "messages");
  // Zero when there is no messages map yet.
  return messages ? doc.touched(*messages) : 0;
}

std::vector<MessageView> messages_changed_since(const ReadDoc& doc, uint64_t since) {
  std::vector<MessageView> out;
  const auto messages = get_map(doc, crdt::root, "messages");
  // touched is compared at three levels: the messages map, each channel list, each message. With
  // since 5, a map touched at 9, a list touched at 4 is skipped unread, while in a list touched at
  // 8 only its messages touched above 5 are read.
  if (!messages || doc.touched(*messages) <= since) return out;
  for (const auto& entry : doc.entries(*messages)) {
    // Not a structured binding: Clang before 16 lets no lambda capture one.
    const auto& channel = entry.first;
    const auto& list = entry.second;
    // Entries that are not lists are skipped.
    if (list.kind != ValueKind::List || doc.touched(list.obj) <= since) continue;
    for_each_map(doc, list.obj, [&](ObjId message, size_t) {
      // The channel comes from the entry's key, as read_message does not find it from the map.
      if (doc.touched(message) > since) out.push_back(read_message(doc, message, channel));
    });
  }
  return out;
}

std::vector<VoiceMemberView> list_voice_members(const ReadDoc& doc, std::string_view channel) {
  std::vector<VoiceMemberView> out;
  const auto voice = get_map(doc, crdt::root, "voice");
  if (!voice) return out;
  const auto members = get_map(doc, *voice, channel);
  if (!members) return out;
  // Each key is a user id; values that are not maps are skipped.
  for (const auto& [user, value] : doc.entries(*members)) {
    if (value.kind != ValueKind::Map) continue;
    const Fields f(doc, value.obj);
    VoiceMemberView v{user,
                      std::nullopt,
                      f.boolean("talking"),
                      f.boolean("muted"),
                      f.boolean("deafened"),
                      f.boolean("audio_only"),
                      f.boolean("sharing")};
    // An empty ticket is treated as none.
    if (std::string ticket = f.str("ticket"); !ticket.empty()) v.ticket = std::move(ticket);
    out.push_back(std::move(v));
  }
  // Keys come in ascending order, so a stable partition leaves each part sorted by id.
  std::stable_partition(out.begin(), out.end(), [](const VoiceMemberView& v) { return v.talking; });
  return out;
}

std::string read_draft(const ReadDoc& doc, std::string_view composer_key) {
  const auto drafts = get_map(doc, crdt::root, "drafts");
  // Without a drafts map the draft is empty.
  return drafts ? get_text(doc, *drafts, composer_key) : std::string();
}

int64_t read_count(const ReadDoc& doc, std::string_view channel, std::string_view person) {
  const auto read = get_map(doc, crdt::root, "read");
  if (!read) return 0;
  const auto mine = get_map(doc, *read, person);
  // Zero when the person has read nothing or has no marks at all.
  return mine ? get_int(doc, *mine, channel) : 0;
}

uint64_t top_level_count(const ReadDoc& doc, std::string_view channel) {
  // The count comes from MessageIndex for this document rather than from walking the channel's
  // list.
  return MessageIndex::at(doc).top_level_count(channel);
}

uint32_t unread_count(const ReadDoc& doc, std::string_view channel, std::string_view person) {
  const int64_t total = static_cast<int64_t>(top_level_count(doc, channel));
  const int64_t read = read_count(doc, channel, person);
  // Never below zero: a total of 7 with 2 read gives 5, and a total of 3 with 5 read gives 0.
  return total > read ? static_cast<uint32_t>(total - read) : 0;
}

std::vector<std::string> blobs_in_use(const ReadDoc& doc) {
  std::vector<std::string> blobs;
  // Reads every message of every channel in full, so the cost grows with the whole history.
  for (const ChannelView& c : list_channels(doc)) {
    for (const MessageView& m : list_messages(doc, c.id)) {
      if (m.attachment) blobs.push_back(attachment_blob(*m.attachment));
    }
  }
  return blobs;
}

bool blob_in_use(const ReadDoc& doc, std::string_view blob) {
  for (const ChannelView& c : list_channels(doc)) {
    for (const MessageView& m : list_messages(doc, c.id)) {
      // Stops at the first match; otherwise the same walk as blobs_in_use.
      if (m.attachment && attachment_blob(*m.attachment) == blob) return true;
    }
  }
  return false;
}

}  // namespace chat
