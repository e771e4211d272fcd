/*
 * Fills a ChatState from the document and carries out navigation on it. `refresh` reads the
 * workspaces, channels and categories, settles the open conversation, then reads its messages
 * incrementally against the edit numbers kept in `reads`, and finally the voice members and the
 * people of the current context. `read_messages` records what moved in `message_changes` and
 * `arrivals`, which the list drawer takes with `take_message_changes`. `repair_selection`,
 * `pending_read_marker` and `current_context` rely on the lists a refresh leaves, while the
 * navigator's open methods only change `nav` and leave it to the next refresh to settle a missing
 * channel.
 */
#include "app/chat_state.h"

#include <algorithm>

#include "doc/access.h"
#include "doc/records.h"
#include "doc/seed.h"

namespace chat {
namespace {

// The first unarchived text channel of a workspace, in display order.
const ChannelView* first_text_channel(const ChatState& s, std::string_view workspace) {
  for (const ChannelView& c : s.channels) {
    if (c.workspace == workspace && !c.is_voice && !c.archived) return &c;
  }
  // Null when the workspace has only voice or archived channels; callers then leave the selection
  // as it was.
  return nullptr;
}

bool has_workspace(const ChatState& s, std::string_view id) {
  return std::any_of(s.workspaces.begin(), s.workspaces.end(), [&](const WorkspaceView& w) { return w.id == id; });
}

// Folds one reading's difference into what the list has not taken yet.
void note_changes(ChatState& s, size_t stable, std::vector<size_t> rewritten) {
  ChatState::MessageChanges& c = s.message_changes;
  // `stable` only shrinks until taken: readings with stable 10 and then 12 keep 10, since places
  // 10 and 11 may already differ from what the list holds.
  c.stable = std::min(c.stable, stable);
  c.rewritten.insert(c.rewritten.end(), rewritten.begin(), rewritten.end());
  std::sort(c.rewritten.begin(), c.rewritten.end());
  c.rewritten.erase(std::unique(c.rewritten.begin(), c.rewritten.end()), c.rewritten.end());
  // Places at or past `stable` count as new anyway: rewritten {3, 8, 12} with stable 10 becomes
  // {3, 8}.
  c.rewritten.erase(std::lower_bound(c.rewritten.begin(), c.rewritten.end(), c.stable), c.rewritten.end());
  ++s.messages_version;
}

// The open channel's messages, reading again only those whose map changed. Messages that
// stay where they were are kept in place; a new message is one more read.
void read_messages(ChatState& s, const crdt::ReadDoc& doc) {
  ChatState::Reads& r = s.reads;
  const auto messages = get_map(doc, crdt::root, "messages");
  const auto list =
      messages && !s.nav.current_channel.empty() ? get_list(doc, *messages, s.nav.current_channel) : std::nullopt;
  const bool same_list = r.channel == s.nav.current_channel && r.list == list;
  if (same_list && list && doc.touched(*list) == r.list_touched) return;  // nothing in it changed
  // Another channel or list: nothing read before applies, so every message is read and every place
  // counts as new.
  if (!same_list) {
    s.messages.clear();
    r.message_maps.clear();
    r.message_touched.clear();
  }
  // Kept so that `touched_elements` can say which messages changed since the last reading.
  const uint64_t previous_touched = r.list_touched;
  r.channel = s.nav.current_channel;
  r.list = list;
  r.list_touched = list ? doc.touched(*list) : 0;
  std::vector<crdt::Value> values;
  if (list) values = doc.values(*list);
  // Only map values are messages; anything else in the list is skipped, so places below count maps
  // alone.
  std::erase_if(values, [](const crdt::Value& v) { return v.kind != crdt::ValueKind::Map; });

  // The messages still at their places, read again where their map changed. The list
  // usually remembers which of its messages changed since it was last read; otherwise
  // each message's edit number says.
  const std::optional<std::vector<crdt::ObjId>> changed =
      same_list ? doc.touched_elements(*list, previous_touched) : std::nullopt;
  std::vector<size_t> rewritten;
  size_t stable = 0;
  // Walks the shared prefix, where the same map sits at the same place as last time; stops at the
  // first place that differs.
  for (; stable < values.size() && stable < r.message_maps.size(); ++stable) {
    const crdt::ObjId map = values[stable].obj;
    if (map != r.message_maps[stable]) break;
    // When the list knows its changed elements, a message not among them is skipped without asking
    // its edit number.
    if (changed && std::find(changed->begin(), changed->end(), map) == changed->end()) continue;
    const uint64_t touched = doc.touched(map);
    if (touched == r.message_touched[stable]) continue;
    s.messages[stable] = read_message(doc, map, s.nav.current_channel);
    r.message_touched[stable] = touched;
    rewritten.push_back(stable);
  }
  // Past the first difference: messages that moved are taken from where they were.
  if (stable < values.size() || stable < r.message_maps.size()) {
    // Old places of the maps past the prefix, so a message that only moved keeps its already read
    // view.
    std::unordered_map<crdt::ObjId, size_t> was;
    for (size_t i = stable; i < r.message_maps.size(); ++i) was.emplace(r.message_maps[i], i);
    std::vector<MessageView> tail;
    std::vector<uint64_t> tail_touched;
    std::vector<size_t> arrived;  // places of messages the list did not hold before
    tail.reserve(values.size() - stable);
    tail_touched.reserve(values.size() - stable);
    for (size_t i = stable; i < values.size(); ++i) {
      const uint64_t touched = doc.touched(values[i].obj);
      const auto old = was.find(values[i].obj);
      // An old view is reused only when the map is the same and its edit number has not moved;
      // otherwise it is read again.
      const bool same = old != was.end() && r.message_touched[old->second] == touched;
      // Only while the same list stays open: on opening a channel nothing counts as arrived.
      if (same_list && old == was.end()) arrived.push_back(i);
      tail.push_back(same ? std::move(s.messages[old->second])
                          : read_message(doc, values[i].obj, s.nav.current_channel));
      tail_touched.push_back(touched);
    }
    // The three side-by-side vectors (`messages`, `message_touched`, `message_maps`) are cut to
    // the prefix and extended in step.
    s.messages.resize(stable);
    std::move(tail.begin(), tail.end(), std::back_inserter(s.messages));
    r.message_touched.resize(stable);
    r.message_touched.insert(r.message_touched.end(), tail_touched.begin(), tail_touched.end());
    r.message_maps.resize(stable);
    for (size_t i = stable; i < values.size(); ++i) r.message_maps.push_back(values[i].obj);
    for (const size_t i : arrived) {
      ++s.arrivals.count;
      s.arrivals.ids.push_back(s.messages[i].id);
    }
    // Keeps the newest `max_arrivals` ids; `count` still counts every arrival, e.g. 20 arrivals
    // leave 16 ids and a count of 20.
    if (s.arrivals.ids.size() > ChatState::max_arrivals) {
      s.arrivals.ids.erase(s.arrivals.ids.begin(),
                           s.arrivals.ids.end() - static_cast<std::ptrdiff_t>(ChatState::max_arrivals));
    }
  } else if (same_list && rewritten.empty()) {
    return;  // only something below a message's map changed that we do not read
  }
  // A newly opened channel reports 0 stable places, so the whole list is drawn fresh.
  note_changes(s, same_list ? stable : 0, std::move(rewritten));
}

void read_lists(ChatState& s, const crdt::ReadDoc& doc) {
  s.workspaces = list_workspaces(doc);
  s.channels = list_channels(doc);
  s.categories = list_categories(doc);
  // The context workspace falls back to the current one, then to the first; it stays as it was
  // when there are no workspaces.
  if (!has_workspace(s, s.nav.context_workspace)) {
    if (has_workspace(s, s.nav.current_workspace)) {
      s.nav.context_workspace = s.nav.current_workspace;
    } else if (!s.workspaces.empty()) {
      s.nav.context_workspace = s.workspaces.front().id;
    }
  }
  const ChannelView* open = s.channel(s.nav.current_channel);
  // A conversation that is gone or lies in another workspace is replaced, which must happen before
  // `read_messages` reads the channel.
  if (!open || open->workspace != s.nav.current_workspace) {
    if (const ChannelView* first = first_text_channel(s, s.nav.current_workspace)) s.nav.current_channel = first->id;
  }
  for (ChannelView& c : s.channels) {
    // The open conversation shows no unread count while it is open.
    c.unread = c.id == s.nav.current_channel ? 0 : unread_count(doc, c.id, s.identity.id);
  }
  read_messages(s, doc);
  s.voice_members.clear();
  for (const ChannelView& c : s.channels) {
    if (c.is_voice && c.workspace == s.nav.current_workspace) s.voice_members[c.id] = list_voice_members(doc, c.id);
  }
  // The call goes on while the person looks at another workspace: its stage and card read
  // their participants from here.
  if (s.call.in_call && !s.voice_members.contains(s.call.call_channel)) {
    s.voice_members[s.call.call_channel] = list_voice_members(doc, s.call.call_channel);
  }
  // Someone whose devices are all away is offline, and no longer in a call: a device that
  // stopped without leaving (a crash, a lost network) leaves its place in the call behind.
  const auto away = [&](const std::string& person) {
    // Only in a shared workspace, never for the local person: someone with devices recorded and
    // none of them connected.
    return s.reach && person != s.identity.id && s.reach->with_devices.contains(person) &&
           !s.reach->connected.contains(person);
  };
  for (auto& [channel, members] : s.voice_members) {
    std::erase_if(members, [&](const VoiceMemberView& m) { return away(m.user); });
  }
  // Read after `voice_members` is settled, because the context takes its callers from there.
  const std::set<std::string> context = current_context(s, doc);
  s.people.clear();
  for (PersonView& p : list_people(doc)) {
    if (!context.contains(p.id)) continue;
    if (away(p.id)) p.status = PresenceStatus::offline;
    s.people.push_back(std::move(p));
  }
}

}  // namespace

ChatState::MessageChanges ChatState::take_message_changes() {
  // The next changes start clean at the current version, with every present message counted
  // stable.
  return std::exchange(message_changes, MessageChanges{messages_version, messages.size(), {}});
}

bool ChatState::is_local(std::string_view user) const {
  // Earlier ids in `aliases` count as the local person too.
  return user == identity.id || std::find(aliases.begin(), aliases.end(), user) != aliases.end();
}

const MessageView* ChatState::message(std::string_view id) const {
  const auto it = std::find_if(messages.begin(), messages.end(), [&](const MessageView& m) { return m.id == id; });
  return it == messages.end() ? nullptr : &*it;
}

const ChannelView* ChatState::channel(std::string_view id) const {
  const auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelView& c) { return c.id == id; });
  return it == channels.end() ? nullptr : &*it;
}

void seed_and_greet(ChatState& s, crdt::Transaction& tx) {
  // Nothing is written while joining, so the inviter's workspace arrives into an empty document.
  if (s.joining) return;  // the workspace comes from the inviter
  if (s.live) {
    seed_home(tx, s.identity);
    sync_local_person(tx, s.identity);
  } else if (s.starter_scene) {
    seed_home(tx, s.identity);
  } else {
    seed_demo(tx);
  }
  // The attachment migration runs once for the life of this state, whichever content was seeded.
  if (!s.demo_migrated) {
    migrate_demo_attachments(tx);
    s.demo_migrated = true;
  }
}

std::set<std::string> current_context(ChatState& s, const crdt::ReadDoc& doc) {
  std::set<std::string> ids{s.identity.id};
  ids.insert(s.aliases.begin(), s.aliases.end());
  const auto messages = get_map(doc, crdt::root, "messages");
  for (const ChannelView& c : s.channels) {
    if (c.workspace != s.nav.current_workspace) continue;
    if (const auto callers = s.voice_members.find(c.id); callers != s.voice_members.end()) {
      for (const VoiceMemberView& m : callers->second) ids.insert(m.user);  // read just before
    }
    const auto list = messages ? get_list(doc, *messages, c.id) : std::nullopt;
    if (!list) continue;
    // A channel whose messages have not changed has the same people as last time.
    const uint64_t touched = doc.touched(*list);
    auto cached = s.reads.participants.find(c.id);
    if (cached == s.reads.participants.end() || cached->second.first != touched) {
      std::set<std::string> people;
      std::vector<MessageView> read;
      // The open channel reuses `messages`, read just before by `refresh`; every other channel is
      // read in full.
      if (c.id != s.nav.current_channel) read = list_messages(doc, c.id);
      for (const MessageView& m : c.id == s.nav.current_channel ? s.messages : read) {
        people.insert(m.author);
        for (const ReactionView& r : m.reactions) people.insert(r.users.begin(), r.users.end());
        for (const Mention& mention : m.mentions) people.insert(mention.user);
      }
      cached = s.reads.participants.insert_or_assign(c.id, std::pair{touched, std::move(people)}).first;
    }
    ids.insert(cached->second.second.begin(), cached->second.second.end());
  }
  return ids;
}

void refresh(ChatState& s, const crdt::ReadDoc& doc) { read_lists(s, doc); }

void repair_selection(ChatState& s, const crdt::ReadDoc& doc) {
  // With the current workspace gone, the first one is opened and everything is read again for it;
  // with no workspaces nothing changes.
  if (!has_workspace(s, s.nav.current_workspace) && !s.workspaces.empty()) {
    s.nav.current_workspace = s.workspaces.front().id;
    s.nav.context_workspace = s.nav.current_workspace;
    s.nav.current_channel.clear();
    refresh(s, doc);
  }
  // A thread whose parent is no longer among the open channel's messages is closed, and focus
  // leaves it.
  if (s.nav.thread_parent) {
    const bool present = std::any_of(s.messages.begin(), s.messages.end(),
                                     [&](const MessageView& m) { return m.id == *s.nav.thread_parent; });
    if (!present) {
      s.nav.thread_parent.reset();
      s.nav.thread_focus = false;
    }
  }
}

std::optional<MarkRead> pending_read_marker(const ChatState& s, const crdt::ReadDoc& doc) {
  // No marker while the person reads away from the newest messages (`follow_latest` false).
  if (s.nav.current_channel.empty() || !s.nav.follow_latest) return std::nullopt;
  const auto total = static_cast<int64_t>(top_level_count(doc, s.nav.current_channel));
  // E.g. 12 top-level messages with 9 read gives a marker of 12; with 12 read there is none.
  if (total <= read_count(doc, s.nav.current_channel, s.identity.id)) return std::nullopt;
  return MarkRead{s.nav.current_channel, s.identity.id, total};
}

void leave_conversation(ChatState& s) {
  // The workspace and channel stay as they are; callers set those themselves.
  s.nav.inbox_mode = false;
  s.nav.thread_parent.reset();
  s.nav.revealed_message.reset();
  s.nav.selected_person.reset();
  s.nav.reveal_pending = false;
  s.nav.list_scroll = 0;
  s.nav.last_content_height = 0;
  s.nav.thread_focus = false;
  s.nav.follow_latest = true;
}

StateNavigator::StateNavigator(ChatState& s, const crdt::ReadDoc& doc, Importer import, std::function<bool()> invite)
    : s_(s), doc_(doc), import_(std::move(import)), invite_(std::move(invite)), document_people_(list_people(doc)) {}

bool StateNavigator::channel_has_message(std::string_view channel, std::string_view message) const {
  return find_message(doc_, channel, message).has_value();
}

bool StateNavigator::start_attachment_import(std::string_view channel, std::string_view path) {
  // False when no importer was given.
  return import_ && import_(channel, path);
}

void StateNavigator::open_workspace(const OpenWorkspace& op) {
  s_.nav.current_workspace = op.workspace;
  // The cleared channel is replaced by the workspace's first text channel on the next refresh.
  s_.nav.current_channel.clear();
  leave_conversation(s_);
}

void StateNavigator::open_channel(const OpenChannel& op) {
  s_.nav.current_workspace = op.workspace;
  s_.nav.current_channel = op.channel;
  leave_conversation(s_);
}

void StateNavigator::open_category(const OpenCategory& op) {
  s_.nav.current_workspace = op.workspace;
  s_.nav.current_channel.clear();
  for (const ChannelView& c : s_.channels) {
    // The first non-voice channel of the category, archived ones included; with none, the next
    // refresh picks the workspace's first text channel.
    if (c.category == op.category && c.workspace == op.workspace && !c.is_voice) {
      s_.nav.current_channel = c.id;
      break;
    }
  }
  leave_conversation(s_);
}

void StateNavigator::reveal_message(const RevealMessage& op) {
  s_.nav.current_workspace = op.workspace;
  s_.nav.current_channel = op.channel;
  s_.nav.inbox_mode = false;
  s_.nav.thread_parent = op.parent;
  s_.nav.revealed_message = op.message;
  s_.nav.reveal_pending = true;
  s_.nav.selected_person.reset();
  s_.nav.last_content_height = 0;
  // Not following the newest end keeps the list where the revealed message is, and holds back the
  // read marker meanwhile.
  s_.nav.follow_latest = false;
  s_.nav.thread_focus = op.parent.has_value();
  // A reply opens its thread in the right pane.
  if (op.parent) s_.right.override_choice = FlapState::open;
}

void StateNavigator::open_person(const OpenPerson& op) {
  const bool in_context = std::any_of(s_.people.begin(), s_.people.end(),
                                      [&](const PersonView& p) { return p.id == op.user; });
  // Someone outside the current context is looked for in every channel, in channel order, each
  // read in full; the first channel where they wrote, reacted or were mentioned is opened. With
  // none, the selection stays.
  if (!in_context) {
    for (const ChannelView& c : s_.channels) {
      const auto msgs = list_messages(doc_, c.id);
      const bool involved = std::any_of(msgs.begin(), msgs.end(), [&](const MessageView& m) {
        if (m.author == op.user) return true;
        for (const ReactionView& r : m.reactions) {
          if (std::find(r.users.begin(), r.users.end(), op.user) != r.users.end()) return true;
        }
        return std::any_of(m.mentions.begin(), m.mentions.end(), [&](const Mention& x) { return x.user == op.user; });
      });
      if (involved) {
        s_.nav.current_workspace = c.workspace;
        s_.nav.current_channel = c.id;
        break;
      }
    }
  }
  s_.nav.inbox_mode = false;
  s_.nav.thread_parent.reset();
  s_.nav.revealed_message.reset();
  s_.nav.selected_person = op.user;
  s_.nav.thread_focus = false;
  // The right pane is forced open to show the person's card.
  s_.right.override_choice = FlapState::open;
}

}  // namespace chat
