/*
 * Writes the workspace's records into a transaction. People, workspaces, categories and channels
 * are maps under fixed root keys, messages are maps appended to per-channel lists under
 * "messages", and drafts are texts under "drafts". The record writers create missing containers
 * with ensure_map and overwrite each field they set. Message lookups go through MessageIndex::at,
 * and insert_message reports each new message back to the index so that a later lookup in the same
 * write needs no rebuild. set_draft declares its write harmless to the index with
 * MessageIndexScope.
 */
#include "doc/records.h"

#include "doc/agent_work_store.h"
#include "doc/message_index.h"
#include "model/json_codec.h"

namespace chat {
namespace {

using crdt::ValueKind;

}  // namespace

// Creates the users map and the person's map on first use and overwrites all four fields on every
// call; the status is stored as its word.
void put_person(Transaction& tx, std::string_view id, std::string_view name, std::string_view initials,
                int64_t color_idx, PresenceStatus status) {
  const ObjId person = ensure_map(tx, ensure_map(tx, crdt::root, "users"), id);
  put_str(tx, person, "name", name);
  put_str(tx, person, "initials", initials);
  put_int(tx, person, "color_idx", color_idx);
  put_str(tx, person, "status", presence_status_word(status));
}

void put_workspace(Transaction& tx, std::string_view id, std::string_view name, std::string_view glyph,
                   int64_t color_idx, int64_t order) {
  const ObjId ws = ensure_map(tx, ensure_map(tx, crdt::root, "workspaces"), id);
  put_str(tx, ws, "name", name);
  put_str(tx, ws, "glyph", glyph);
  put_int(tx, ws, "color_idx", color_idx);
  put_int(tx, ws, "order", order);
}

void put_category(Transaction& tx, std::string_view id, std::string_view workspace, std::string_view name,
                  int64_t order) {
  const ObjId cat = ensure_map(tx, ensure_map(tx, crdt::root, "categories"), id);
  put_str(tx, cat, "workspace", workspace);
  put_str(tx, cat, "name", name);
  put_int(tx, cat, "order", order);
  put_bool(tx, cat, "collapsed", false);
}

void put_channel(Transaction& tx, std::string_view id, std::string_view workspace, std::string_view category,
                 std::string_view name, std::string_view topic, bool voice, int64_t order) {
  const ObjId ch = ensure_map(tx, ensure_map(tx, crdt::root, "channels"), id);
  put_str(tx, ch, "workspace", workspace);
  put_str(tx, ch, "category", category);
  put_str(tx, ch, "name", name);
  put_str(tx, ch, "topic", topic);
  put_str(tx, ch, "kind", voice ? "voice" : "text");
  put_int(tx, ch, "order", order);
  // A voice channel also gets an empty map under "voice", keyed by its id.
  if (voice) ensure_map(tx, ensure_map(tx, crdt::root, "voice"), id);
}

// Orders 0, 1 and 3 in the same workspace and category give 4; channels in other categories are
// ignored.
int64_t next_channel_order(const ReadDoc& doc, std::string_view workspace, std::string_view category) {
  std::optional<uint32_t> largest;
  for (const ChannelView& c : list_channels(doc)) {
    if (c.workspace == workspace && c.category == category && (!largest || c.order > *largest)) largest = c.order;
  }
  return largest ? static_cast<int64_t>(*largest) + 1 : 0;
}

std::optional<FoundMessage> find_message(const ReadDoc& doc, std::string_view channel, std::string_view id) {
  // Places come in scan order, so the first place in this channel wins; copies in other channels
  // are passed over.
  for (const auto& [in_channel, map] : MessageIndex::at(doc).places(doc, id)) {
    if (in_channel != channel) continue;
    // The first copy in the channel's list order is the one scan order found first.
    const auto list = get_list(doc, *get_map(doc, crdt::root, "messages"), channel);
    const auto values = doc.values(*list);
    for (size_t i = 0; i < values.size(); ++i) {
      // The returned index is the message's position in the list, counting entries that are not
      // maps.
      if (values[i].kind == ValueKind::Map && values[i].obj == map) return FoundMessage{map, i};
    }
  }
  return std::nullopt;
}

bool message_exists(const ReadDoc& doc, std::string_view id) {
  return MessageIndex::at(doc).contains(doc, id);
}

void insert_message(Transaction& tx, std::string_view channel, std::string_view id, const NewMessage& m) {
  // An id already used in any channel makes this a no-op, so inserting the same id twice adds one
  // message.
  if (message_exists(tx, id)) return;
  const ObjId list = ensure_list(tx, ensure_map(tx, crdt::root, "messages"), channel);
  const ObjId msg = append_map(tx, list, "insert msg");
  put_str(tx, msg, "id", id);
  put_str(tx, msg, "author", m.author);
  put_int(tx, msg, "ts", m.ts);
  put_str(tx, msg, "parent", m.parent);
  put_bool(tx, msg, "edited", m.edited);
  const ObjId text = put_object(tx, msg, "text", crdt::ObjType::Text, "text");
  // The text object is made even when empty, so every inserted message has one.
  if (!m.text.empty()) splice(tx, text, 0, 0, m.text);
  const ObjId reactions = put_object(tx, msg, "reactions", crdt::ObjType::List, "rx");
  // Reactions are flattened to one entry per emoji and user: {"👍", {a, b}} becomes two entries.
  for (const ReactionView& group : m.reactions) {
    for (const std::string& user : group.users) {
      const ObjId entry = append_map(tx, reactions, "rxentry");
      put_str(tx, entry, "emoji", group.emoji);
      put_str(tx, entry, "user", user);
    }
  }
  const ObjId mentions = put_object(tx, msg, "mentions", crdt::ObjType::List, "mentions");
  for (const Mention& mention : m.mentions) {
    const ObjId entry = append_map(tx, mentions, "mention");
    put_str(tx, entry, "user", mention.user);
    put_int(tx, entry, "start", static_cast<int64_t>(mention.start));
    put_int(tx, entry, "len", static_cast<int64_t>(mention.len));
    put_bool(tx, entry, "agent", mention.is_agent);
  }
  // The reference is kept as one JSON string rather than as nested maps.
  if (m.reference) put_str(tx, msg, "reference", json::to_json(*m.reference));
  if (m.work) write_agent_work(tx, msg, *m.work);
  const ObjId history = put_object(tx, msg, "history", crdt::ObjType::List, "hist");
  for (const EditRecord& rec : m.history) {
    const ObjId entry = append_map(tx, history, "hrec");
    put_int(tx, entry, "ts", rec.ts);
    put_str(tx, entry, "text", rec.text);
  }
  if (m.attachment) {
    const ObjId att = put_object(tx, msg, "attachment", crdt::ObjType::Map, "att");
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          // Every kind writes name and blob; images and videos add w and h, and videos and files
          // add size. So an image has no size and a file no dimensions.
          put_str(tx, att, "kind", std::is_same_v<A, Image> ? "image" : std::is_same_v<A, Video> ? "video" : "file");
          put_str(tx, att, "name", a.name);
          put_str(tx, att, "blob", a.blob);
          if constexpr (!std::is_same_v<A, File>) {
            put_int(tx, att, "w", a.w);
            put_int(tx, att, "h", a.h);
          }
          if constexpr (!std::is_same_v<A, Image>) put_int(tx, att, "size", static_cast<int64_t>(a.size));
        },
        *m.attachment);
  }
  // Registered last, once the map is complete; a message with no parent adds to its channel's
  // top-level count.
  MessageIndex::inserted(tx, channel, id, msg, m.parent.empty());
}

std::string composer_key(std::string_view channel, std::optional<std::string_view> thread_root) {
  std::string key(channel);
  if (thread_root) {
    // Channel "c_crit" with thread root "m_concept" gives "c_crit::t::m_concept"; without a root
    // the key is the channel id alone.
    key += "::t::";
    key += *thread_root;
  }
  return key;
}

void set_draft(Transaction& tx, std::string_view key, std::string_view text) {
  // Drafts live outside the messages map, so the scope lets an index that was current before this
  // write stay current after it.
  const MessageIndexScope drafts_move_no_message(tx);
  rewrite_text(tx, ensure_text(tx, ensure_map(tx, crdt::root, "drafts"), key), text);
}

// A cleared draft is kept as an empty text rather than removed.
void clear_draft(Transaction& tx, std::string_view key) { set_draft(tx, key, ""); }

}  // namespace chat
