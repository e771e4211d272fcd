/*
 * Carries out each chat action on the workspace document: apply_chat_action visits the action
 * variant and calls the matching apply overload, which reads and writes through the access helpers
 * inside one transaction. Records sit under root maps such as "channels", "categories", "voice"
 * and "read", and each channel's messages form a list under "messages". Actions that may shift
 * messages in a list run bare, while all others run with a MessageIndexScope held for the whole
 * call. send_refusal serves both SendMessage and outside callers that want the reason before
 * sending.
 */
#include "doc/apply.h"

#include <algorithm>

#include "doc/access.h"
#include "doc/agent_work_store.h"
#include "doc/message_index.h"
#include "doc/records.h"

namespace chat {
namespace {

// None when either the root map or the record under it is missing; nothing is created.
std::optional<ObjId> record(const ReadDoc& doc, std::string_view root_key, std::string_view id) {
  const auto records = get_map(doc, crdt::root, root_key);
  return records ? get_map(doc, *records, id) : std::nullopt;
}

// Get-or-create of voice, then channel, then user, so setting any call state also creates the
// participant entry.
ObjId participant(Transaction& tx, std::string_view channel, std::string_view user) {
  return ensure_map(tx, ensure_map(tx, ensure_map(tx, crdt::root, "voice"), channel), user);
}

// A refused message is dropped silently, and callers that want the reason call send_refusal
// themselves. A missing parent is stored as an empty string, which is what marks a message as top
// level.
void apply(const SendMessage& a, Transaction& tx) {
  if (send_refusal(tx, a.channel, a.id, a.text, a.parent, a.attachment)) return;
  NewMessage m;
  m.author = a.author;
  m.ts = a.ts;
  m.text = a.text;
  m.parent = a.parent.value_or("");
  m.mentions = a.mentions;
  m.reference = a.reference;
  m.attachment = a.attachment;
  insert_message(tx, a.channel, a.id, m);
}

// The replaced text goes into the "history" list with the edit's timestamp before the text object
// is rewritten, so the history keeps each earlier version; an edit to identical text adds nothing.
void apply(const EditMessage& a, Transaction& tx) {
  const auto found = find_message(tx, a.channel, a.id);
  if (!found) return;
  const std::string current = get_text(tx, found->map, "text");
  if (current == a.text) return;
  const ObjId rec = append_map(tx, ensure_list(tx, found->map, "history"), "hrec");
  put_int(tx, rec, "ts", a.ts);
  put_str(tx, rec, "text", current);
  rewrite_text(tx, ensure_text(tx, found->map, "text"), a.text);
  put_bool(tx, found->map, "edited", true);
}

void apply(const DeleteMessage& a, Transaction& tx) {
  const auto found = find_message(tx, a.channel, a.id);  // brings the index up to date
  if (!found) return;
  // Read before the removal so the index update knows whether the message was top level.
  const bool top_level = get_str(tx, found->map, "parent").empty();
  const auto list = get_list(tx, *get_map(tx, crdt::root, "messages"), a.channel);
  remove_index(tx, *list, found->index);
  MessageIndex::removed(tx, a.channel, a.id, found->map, top_level);
}

// Returns the first entry that matches both emoji and user.
std::optional<size_t> find_reaction(const ReadDoc& doc, ObjId list, std::string_view emoji, std::string_view user) {
  std::optional<size_t> found;
  for_each_map(doc, list, [&](ObjId entry, size_t index) {
    if (!found && get_str(doc, entry, "emoji") == emoji && get_str(doc, entry, "user") == user) found = index;
  });
  return found;
}

void apply(const AddReaction& a, Transaction& tx) {
  const auto found = find_message(tx, a.channel, a.msg);
  if (!found) return;
  const ObjId list = ensure_list(tx, found->map, "reactions");
  // One reaction per emoji and user: adding the same pair again changes nothing.
  if (find_reaction(tx, list, a.emoji, a.user)) return;
  const ObjId entry = append_map(tx, list, "rxentry");
  put_str(tx, entry, "emoji", a.emoji);
  put_str(tx, entry, "user", a.user);
}

void apply(const RemoveReaction& a, Transaction& tx) {
  const auto found = find_message(tx, a.channel, a.msg);
  if (!found) return;
  const auto list = get_list(tx, found->map, "reactions");
  if (!list) return;
  if (const auto index = find_reaction(tx, *list, a.emoji, a.user)) remove_index(tx, *list, *index);
}

void apply(const PinMessage& a, Transaction& tx) {
  const auto found = find_message(tx, a.channel, a.msg);
  if (found && get_bool(tx, found->map, "pinned") != a.pinned) put_bool(tx, found->map, "pinned", a.pinned);
}

void apply(const CreateChannel& a, Transaction& tx) {
  // The channel takes the next order in its workspace and category, and only ChannelKind::Voice
  // sets the voice flag.
  const int64_t order = next_channel_order(tx, a.workspace, a.category);
  put_channel(tx, a.id, a.workspace, a.category, a.name, "", a.kind == ChannelKind::Voice, order);
}

void apply(const CreateCategory& a, Transaction& tx) {
  // A new category goes after the workspace's last one: orders 0 and 3 give 4, and no categories
  // gives 0. Widening to int64 before adding keeps the largest uint32 order from wrapping to 0.
  std::optional<uint32_t> largest;
  for (const CategoryView& c : list_categories(tx)) {
    if (c.workspace == a.workspace && (!largest || c.order > *largest)) largest = c.order;
  }
  put_category(tx, a.id, a.workspace, a.name, largest ? static_cast<int64_t>(*largest) + 1 : 0);
}

void apply(const RenameCategory& a, Transaction& tx) {
  if (const auto cat = record(tx, "categories", a.id)) put_str(tx, *cat, "name", a.name);
}

void apply(const DeleteCategory& a, Transaction& tx) {
  for (const ChannelView& c : list_channels(tx)) {
    if (c.category != a.id) continue;
    const auto ch = record(tx, "channels", c.id);
    if (!ch) continue;
    // Each channel of the deleted category moves to the uncategorized group, with an order
    // computed after the previous channel's move was written; the category record itself is
    // removed last.
    const int64_t order = next_channel_order(tx, c.workspace, "");
    put_str(tx, *ch, "category", "");
    put_int(tx, *ch, "order", order);
  }
  if (const auto cats = get_map(tx, crdt::root, "categories")) remove_key(tx, *cats, a.id);
}

void apply(const SetCategoryCollapsed& a, Transaction& tx) {
  if (const auto cat = record(tx, "categories", a.id)) put_bool(tx, *cat, "collapsed", a.collapsed);
}

void apply(const ReorderChannel& a, Transaction& tx) {
  const auto channels = list_channels(tx);
  const auto self = std::find_if(channels.begin(), channels.end(), [&](const ChannelView& c) { return c.id == a.id; });
  if (self == channels.end()) return;
  // Siblings are the channels that share workspace and category, in list_channels order. With
  // siblings a, b, c, moving b up swaps its order with a, while moving a up or c down does
  // nothing.
  std::vector<const ChannelView*> siblings;
  for (const ChannelView& c : channels) {
    if (c.workspace == self->workspace && c.category == self->category) siblings.push_back(&c);
  }
  const size_t at = std::find(siblings.begin(), siblings.end(), &*self) - siblings.begin();
  if (a.up ? at == 0 : at + 1 >= siblings.size()) return;
  const ChannelView& other = *siblings[a.up ? at - 1 : at + 1];
  const auto mine = record(tx, "channels", self->id);
  const auto theirs = record(tx, "channels", other.id);
  if (!mine || !theirs) return;
  // The stored integers, not their 32-bit readings, change places.
  const int64_t my_order = get_int(tx, *mine, "order");
  const int64_t their_order = get_int(tx, *theirs, "order");
  put_int(tx, *mine, "order", their_order);
  put_int(tx, *theirs, "order", my_order);
}

void apply(const RenameChannel& a, Transaction& tx) {
  if (const auto ch = record(tx, "channels", a.id)) put_str(tx, *ch, "name", a.name);
}

void apply(const DeleteChannel& a, Transaction& tx) {
  // The channel id's key is removed from each of these root maps that exists.
  for (std::string_view root_key : {"channels", "messages", "voice", "drafts"}) {
    if (const auto map = get_map(tx, crdt::root, root_key)) remove_key(tx, *map, a.id);
  }
}

void apply(const ArchiveChannel& a, Transaction& tx) {
  const auto ch = record(tx, "channels", a.id);
  if (ch && get_bool(tx, *ch, "archived") != a.archived) put_bool(tx, *ch, "archived", a.archived);
}

void apply(const MarkRead& a, Transaction& tx) {
  // Read counts are kept per user and per channel, and an unchanged count writes nothing.
  const ObjId mine = ensure_map(tx, ensure_map(tx, crdt::root, "read"), a.user);
  if (get_int(tx, mine, a.channel) != a.count) put_int(tx, mine, a.channel, a.count);
}

void apply(const SetAgentWork& a, Transaction& tx) {
  const auto found = find_message(tx, a.channel, a.msg);
  if (!found) return;
  // The whole record is compared before writing, and write_agent_work itself writes only the parts
  // that changed.
  if (read_agent_work(tx, found->map) != a.work) write_agent_work(tx, found->map, a.work);
  // The say text fills the message only while its text object is empty, so resending the action
  // never adds it twice; a message without a text object gets nothing.
  if (a.say && !a.say->empty()) {
    const auto text = get_text_obj(tx, found->map, "text");
    if (text && tx.length(*text) == 0) splice(tx, *text, 0, 0, *a.say);
  }
}

void apply(const JoinCall& a, Transaction& tx) {
  const ObjId p = participant(tx, a.channel, a.user);
  // An existing "talking" flag means the user is already in the call, and rejoining keeps their
  // current flags.
  if (has_key(tx, p, "talking")) return;
  for (std::string_view flag : {"talking", "muted", "deafened", "audio_only", "sharing"}) put_bool(tx, p, flag, false);
}

void apply(const LeaveCall& a, Transaction& tx) {
  if (const auto members = record(tx, "voice", a.channel)) remove_key(tx, *members, a.user);
}

void apply(const SetCallState& a, Transaction& tx) {
  const ObjId p = participant(tx, a.channel, a.user);
  // Written without comparing first; "sharing" is left to SetScreenShare.
  put_bool(tx, p, "talking", a.talking);
  put_bool(tx, p, "muted", a.muted);
  put_bool(tx, p, "deafened", a.deafened);
  put_bool(tx, p, "audio_only", a.audio_only);
}

void apply(const SetScreenShare& a, Transaction& tx) {
  const ObjId p = participant(tx, a.channel, a.user);
  if (get_bool(tx, p, "sharing") != a.sharing) put_bool(tx, p, "sharing", a.sharing);
}

void apply(const SetCallTicket& a, Transaction& tx) {
  const ObjId p = participant(tx, a.channel, a.user);
  if (get_str(tx, p, "ticket") != a.ticket) put_str(tx, p, "ticket", a.ticket);
}

}  // namespace

// For example "msg-01_A" passes, while an empty id, 129 bytes, or any space or non-ASCII byte
// fails.
bool valid_message_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The rules are checked in order, and the first one that fails gives the reason. A parent that
// cannot be found in the channel is no refusal; only a parent that is itself a reply is.
std::optional<std::string_view> send_refusal(const ReadDoc& doc, std::string_view channel, std::string_view id,
                                             std::string_view text, const std::optional<std::string>& parent,
                                             const std::optional<Attachment>& attachment) {
  if (!record(doc, "channels", channel)) return "the channel no longer exists";
  if (!valid_message_id(id) || message_exists(doc, id)) return "its id is not usable";
  if (text.size() > max_message_bytes) return "it is longer than 65,536 bytes";
  if (attachment && !attachment_within_limits(*attachment)) return "the attachment is not shareable";
  if (parent && !parent->empty()) {
    if (const auto root = find_message(doc, channel, *parent)) {
      if (!get_str(doc, root->map, "parent").empty()) return "replies cannot have replies";
    }
  }
  return std::nullopt;
}

void apply_chat_action(const ChatAction& action, Transaction& tx) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // Deleting a channel drops a whole list; sending and deleting a message keep the
        // index current themselves; the rest leave every message where it is.
        constexpr bool moves_messages =
            std::is_same_v<A, DeleteMessage> || std::is_same_v<A, DeleteChannel> || std::is_same_v<A, SendMessage>;
        if constexpr (moves_messages) {
          apply(a, tx);
        } else {
          const MessageIndexScope unchanged(tx);
          apply(a, tx);
        }
      },
      action);
}

}  // namespace chat
