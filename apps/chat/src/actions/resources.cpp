/*
 * Builds the chat's resources (workspaces, categories, channels, voice calls, messages,
 * attachments, reactions and people), each addressed as "kind:id" and carrying named actions whose
 * payloads are encoded chat actions or operations. ResourceSource reads the view lists from the
 * document once, and every builder reads from it. Actions that depend on typed input capture
 * copies of ids, the local user, mention candidates and the clock, so running them later does not
 * reach back into the lists. resource_tree assembles the whole forest, while resource_for_address
 * splits one address and rebuilds only the resource it names; both put workspace-level results
 * through destructive_pass.
 */
#include "actions/resources.h"

#include <algorithm>
#include <chrono>

#include "actions/action_codec.h"
#include "doc/access.h"
#include "doc/ids.h"
#include "doc/message_index.h"
#include "doc/text.h"

namespace chat {
namespace {

using ruvo_actions::ActionArgs;
using ruvo_actions::ActionResult;
using ruvo_actions::ActionSpec;
using ruvo_actions::EncodedAction;
using ruvo_actions::OperationKind;
using ruvo_actions::Resource;

std::string value_of(const ActionArgs& args) { return args.text("value").value_or(""); }
// The trimmed view points into the temporary returned by value_of, so it is copied into an owned
// string within the same expression.
std::string trimmed_value(const ActionArgs& args) { return std::string(trim_white_space(value_of(args))); }

// A fixed action whose payload is encoded once, at build time; it is flagged destructive only when
// is_destructive says so for that action.
ActionSpec action(std::string name, std::string label, const ChatAction& a) {
  ActionSpec spec = ActionSpec::fixed(std::move(name), std::move(label), encode_action(a));
  return is_destructive(a) ? spec.destructive() : spec;
}

// Operations are encoded differently from actions and are tagged as View, so callers can tell
// navigation apart from changes.
ActionSpec view_op(std::string name, std::string label, const ChatOperation& op) {
  return ActionSpec::fixed(std::move(name), std::move(label), encode_operation(op))
      .with_operation_kind(OperationKind::View);
}

// An action whose payload depends on what the person typed.
template <class F>
ActionSpec with_value(std::string name, std::string label, std::string param_label, std::string placeholder, F make) {
  // The payload is encoded only when the action runs, from the arguments given then; `make` is
  // copied into the closure, so anything it captures must be held by value.
  return ActionSpec::built(std::move(name), std::move(label),
                           [make](const ActionArgs& args) -> ActionResult<EncodedAction> {
                             return encode_action(make(args));
                           })
      .with_parameter(std::move(param_label), std::move(placeholder));
}

std::string channel_sign(const ChannelView& c) { return c.is_voice ? "🔊" : "#"; }

Resource workspace_resource(const ResourceSource& src, const WorkspaceView& ws) {
  const std::string id = ws.id;
  return Resource("chat.workspace", "chat.workspace:" + id, workspace_label(ws))
      .with_action(view_op("open", "Open workspace", OpenWorkspace{id}))
      .with_action(with_value("new-channel", "New channel", "Name", "channel name…", [id](const ActionArgs& args) {
        // Runs when the action fires, so each run mints a fresh id with new_id; a blank or
        // whitespace-only name falls back to "new-channel".
        std::string name = trimmed_value(args);
        return ChatAction(CreateChannel{id, "", new_id("c_"), name.empty() ? "new-channel" : name, ChannelKind::Text});
      }))
      .with_action(with_value("new-category", "New category", "Name", "category name…", [id](const ActionArgs& args) {
        std::string name = trimmed_value(args);
        // Same fallback rule as channels: "  " becomes "New Category".
        return ChatAction(CreateCategory{id, new_id("cat_"), name.empty() ? "New Category" : name});
      }))
      .with_action(ActionSpec::fixed("invite", "Invite people", encode_operation(InvitePeople{id}))
                       .with_operation_kind(OperationKind::Effect));
}

Resource category_resource(const ResourceSource&, const CategoryView& cat) {
  const std::string id = cat.id;
  return Resource("chat.category", "chat.category:" + id, cat.name)
      .with_action(view_op("open", "Open category", OpenCategory{cat.workspace, id}))
      .with_action(with_value("rename", "Rename category", "Name", "category name…", [id](const ActionArgs& args) {
        // The trimmed name goes through as it is, with no default for blank input.
        return ChatAction(RenameCategory{id, trimmed_value(args)});
      }))
      .with_action(cat.collapsed ? action("expand", "Expand category", SetCategoryCollapsed{id, false})
                                 : action("collapse", "Collapse category", SetCategoryCollapsed{id, true}))
      .with_action(action("delete", "Delete category", DeleteCategory{id}));
}

// Linear scan that stops at the first member with this user and copies that entry into `out` when
// one is given.
bool in_call(const std::vector<VoiceMemberView>& members, std::string_view user, VoiceMemberView* out = nullptr) {
  for (const auto& m : members) {
    if (m.user == user) {
      if (out) *out = m;
      return true;
    }
  }
  return false;
}

Resource call_resource(const ResourceSource& src, const ChannelView& ch) {
  Resource r("chat.call", "chat.call:" + ch.id, "Call: " + channel_label(ch));
  // with_action consumes the resource, so the result is assigned back before more actions are
  // added.
  r = std::move(r).with_action(view_op("open", "Open call conversation", OpenChannel{ch.workspace, ch.id}));
  VoiceMemberView me;
  // Someone not in the call gets only "open" and "join"; `me` is filled only on the path below.
  if (!in_call(list_voice_members(src.doc, ch.id), src.local_user, &me)) {
    return std::move(r).with_action(action("join", "Join call", JoinCall{ch.id, src.local_user}));
  }
  // Every toggle carries the other flags as they are, and speaks exactly when unmuted.
  auto state = [&](bool muted, bool deafened, bool audio_only) {
    return ChatAction(SetCallState{ch.id, src.local_user, !muted, muted, deafened, audio_only});
  };
  // Each toggle flips one flag and carries the rest from `me`. For example, with muted=true and
  // deafened=false, "unmute" sends state(false, false, audio_only), which sets speaking to true.
  return std::move(r)
      .with_action(action("leave", "Leave call", LeaveCall{ch.id, src.local_user}))
      .with_action(me.muted ? action("unmute", "Unmute", state(false, me.deafened, me.audio_only))
                            : action("mute", "Mute", state(true, me.deafened, me.audio_only)))
      .with_action(me.deafened ? action("undeafen", "Undeafen", state(me.muted, false, me.audio_only))
                               : action("deafen", "Deafen", state(me.muted, true, me.audio_only)))
      .with_action(me.audio_only ? action("enable-camera", "Enable camera", state(me.muted, me.deafened, false))
                                 : action("audio-only", "Audio only", state(me.muted, me.deafened, true)));
}

// Copies the id, user, candidates and clock function first, because the built actions outlive this
// call and must not refer to `src`.
Resource channel_resource(const ResourceSource& src, const ChannelView& ch) {
  const std::string id = ch.id;
  const std::string user = src.local_user;
  auto candidates = src.mention_candidates();
  auto now = src.now;
  ActionSpec attach =
      ActionSpec::built("attach", "Attach file",
                        [id](const ActionArgs& args) {
                          return ruvo_actions::resource::enforce_operation_type(
                              encode_operation(ImportAttachment{id, trimmed_value(args)}), operation_type_key);
                        })
          .with_parameter("File path", "/var/workspace/report.pdf")
          .with_operation_kind(OperationKind::Effect);
  Resource r = Resource("chat.channel", "chat.channel:" + id, channel_label(ch))
                   .with_action(view_op("open", "Open conversation", OpenChannel{ch.workspace, id}))
                   .with_action(with_value("post", "Post message", "Message", "type a message…",
                                           [id, user, candidates, now](const ActionArgs& args) {
                                             // Message text is taken untrimmed, unlike names. The
                                             // id and timestamp are made when the post runs, and
                                             // mentions are matched against the candidates as they
                                             // were when the resource was built.
                                             const std::string text = value_of(args);
                                             return ChatAction(SendMessage{id, new_id("m_"), user, now(), text,
                                                                           std::nullopt, std::nullopt,
                                                                           extract_mentions(text, candidates),
                                                                           std::nullopt});
                                           }))
                   .with_action(std::move(attach))
                   .with_action(with_value("rename", "Rename channel", "Name", "channel name…",
                                           [id](const ActionArgs& args) {
                                             return ChatAction(RenameChannel{id, trimmed_value(args)});
                                           }))
                   .with_action(ch.archived ? action("unarchive", "Unarchive channel", ArchiveChannel{id, false})
                                            : action("archive", "Archive channel", ArchiveChannel{id, true}))
                   .with_action(action("mark-read", "Mark as read",
                                       MarkRead{id, user, static_cast<int64_t>(top_level_count(src.doc, id))}))
                   .with_action(action("delete", "Delete channel", DeleteChannel{id}));
  // Only voice channels get the call as a child.
  if (ch.is_voice) r = std::move(r).with_child(call_resource(src, ch));
  return r;
}

Resource person_resource(const PersonView& p) {
  return Resource("chat.person", "chat.person:" + p.id, p.name)
      .with_action(view_op("open", "Open person", OpenPerson{p.id}));
}

// A message whose channel is not in the lists gets an empty workspace id.
RevealMessage reveal(const ResourceSource& src, const MessageView& m) {
  const ChannelView* ch = src.channel(m.channel);
  return RevealMessage{ch ? ch->workspace : "", m.channel, m.id, m.parent};
}

Resource attachment_resource(const ResourceSource& src, const MessageView& m) {
  // Dereferences the attachment unchecked; both callers build this only when m.attachment is set.
  return Resource("chat.attachment", "chat.attachment:" + m.id, attachment_name(*m.attachment))
      .with_action(view_op("open-message", "Reveal shared message", reveal(src, m)));
}

Resource reaction_resource(const ResourceSource& src, const MessageView& m, const ReactionView& r) {
  // Whether the local user already reacted decides between "remove" and "add".
  const bool mine = std::find(r.users.begin(), r.users.end(), src.local_user) != r.users.end();
  // For message m_1 with 👍 from two users, the address is "chat.reaction:m_1:👍" and the label is
  // "👍 · 2".
  return Resource("chat.reaction", "chat.reaction:" + m.id + ":" + r.emoji,
                  r.emoji + " · " + std::to_string(r.users.size()))
      .with_action(view_op("open-message", "Reveal message", reveal(src, m)))
      .with_action(mine ? action("remove", "Remove my reaction", RemoveReaction{m.channel, m.id, r.emoji, src.local_user})
                        : action("add", "Add my reaction", AddReaction{m.channel, m.id, r.emoji, src.local_user}));
}

Resource message_resource(const ResourceSource& src, const MessageView& m) {
  const std::string channel = m.channel, id = m.id, user = src.local_user;
  auto now = src.now;
  Resource r = Resource("chat.message", "chat.message:" + id, message_label(src, m))
                   .with_action(view_op("open", "Reveal message", reveal(src, m)))
                   .with_action(with_value("edit", "Edit message", "Message", "new text…",
                                           [channel, id, now](const ActionArgs& args) {
                                             // Editing takes the raw text and a timestamp read
                                             // when the edit runs, whereas reacting trims the
                                             // emoji.
                                             return ChatAction(EditMessage{channel, id, value_of(args), now()});
                                           }))
                   .with_action(with_value("react", "Add reaction", "Emoji", "👍",
                                           [channel, id, user](const ActionArgs& args) {
                                             return ChatAction(AddReaction{channel, id, trimmed_value(args), user});
                                           }))
                   .with_action(m.pinned ? action("unpin", "Unpin message", PinMessage{channel, id, false})
                                         : action("pin", "Pin message", PinMessage{channel, id, true}))
                   .with_action(action("delete", "Delete message", DeleteMessage{channel, id}));
  // Children come in a fixed order: the attachment, if any, then one child per reaction in the
  // message's order.
  if (m.attachment) r = std::move(r).with_child(attachment_resource(src, m));
  for (const ReactionView& reaction : m.reactions) r = std::move(r).with_child(reaction_resource(src, m, reaction));
  return r;
}

// Returns a pointer to the first match inside `list`, which stays valid only while that vector is
// left unchanged.
template <class T>
const T* find_by_id(const std::vector<T>& list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const T& item) { return item.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

int64_t resource_clock_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0.
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

// The lists are read from the document here, once; `now` is bound to the system clock.
ResourceSource ResourceSource::read(const crdt::ReadDoc& doc, std::string local_user) {
  return ResourceSource{doc,          std::move(local_user), list_workspaces(doc), list_categories(doc),
                        list_channels(doc), list_people(doc), resource_clock_now};
}

const WorkspaceView* ResourceSource::workspace(std::string_view id) const { return find_by_id(workspaces, id); }
const ChannelView* ResourceSource::channel(std::string_view id) const { return find_by_id(channels, id); }
const CategoryView* ResourceSource::category(std::string_view id) const { return find_by_id(categories, id); }
const PersonView* ResourceSource::person(std::string_view id) const { return find_by_id(people, id); }

std::string ResourceSource::person_name(std::string_view id) const {
  const PersonView* p = person(id);
  // Falls back to the raw id, so an unknown author "u_9" is labelled "u_9".
  return p ? p->name : std::string(id);
}

// One candidate per person, in the order of the people list.
std::vector<MentionCandidate> ResourceSource::mention_candidates() const {
  std::vector<MentionCandidate> out;
  out.reserve(people.size());
  for (const PersonView& p : people) out.push_back({p.id, p.name, p.agent});
  return out;
}

std::optional<MessageView> ResourceSource::find_message(std::string_view id) const {
  // The message index knows every copy in scan order (channels by key, lists in order).
  const auto places = MessageIndex::at(doc).places(doc, id);
  // An id held in several places resolves to the first in the index's order.
  if (places.empty()) return std::nullopt;
  const auto& [channel, map] = places.front();
  return read_message(doc, map, channel);
}

std::string workspace_label(const WorkspaceView& ws) {
  // The trimmed view only decides blankness; a name like " Team " is returned untrimmed.
  const std::string_view name = trim_white_space(ws.name);
  return name.empty() ? "Workspace" : ws.name;
}

std::string channel_label(const ChannelView& ch) {
  const std::string_view name = trim_white_space(ch.name);
  // Trims the name, unlike workspace_label: a voice channel " lobby " becomes "🔊 lobby", and a
  // blank text channel becomes "# channel".
  return channel_sign(ch) + " " + (name.empty() ? std::string("channel") : std::string(name));
}

std::string message_label(const ResourceSource& src, const MessageView& m) {
  // The preview is at most 72 characters of the trimmed text; text that is empty or all whitespace
  // falls back to the attachment's name, or to "Attachment".
  std::string preview = std::string(first_chars(trim_white_space(m.text), 72));
  if (preview.empty()) preview = m.attachment ? attachment_name(*m.attachment) : "Attachment";
  return src.person_name(m.author) + ": " + preview;
}

// Actions already destructive are left untouched; every other action is marked reviewed, and any
// still-plain action named "delete" is turned destructive. The pass then recurses into every
// child.
void destructive_pass(Resource& resource) {
  for (ActionSpec& a : resource.actions) {
    if (a.is_destructive()) continue;
    a.mark_reviewed();
    if (a.name() == "delete") a = a.destructive();
  }
  for (Resource& child : resource.children) destructive_pass(child);
}

std::vector<Resource> resource_tree(const ResourceSource& src) {
  std::vector<Resource> out;
  for (const WorkspaceView& ws : src.workspaces) {
    // Channels are added before categories, each in list order. A channel or category whose
    // workspace is not in the list appears nowhere in the tree.
    Resource r = workspace_resource(src, ws);
    // The channel list is already sorted by order (stably); categories too.
    for (const ChannelView& ch : src.channels) {
      if (ch.workspace == ws.id) r = std::move(r).with_child(channel_resource(src, ch));
    }
    for (const CategoryView& cat : src.categories) {
      if (cat.workspace == ws.id) r = std::move(r).with_child(category_resource(src, cat));
    }
    destructive_pass(r);
    out.push_back(std::move(r));
  }
  // The people node comes last and does not go through destructive_pass.
  Resource people("chat.people", "chat.people", "People");
  for (const PersonView& p : src.people) people = std::move(people).with_child(person_resource(p));
  out.push_back(std::move(people));
  return out;
}

ResourceAddress split_address(std::string_view address) {
  // Splits at the first colon only: "chat.reaction:m_1:👍" gives kind "chat.reaction" and id
  // "m_1:👍". An address with no colon becomes all kind with an empty id.
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return {address, {}};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

std::optional<Resource> resource_for_address(const ResourceSource& src, std::string_view address) {
  // The bare people address gives the node without its person children, unlike in resource_tree.
  if (address == "chat.people") return Resource("chat.people", "chat.people", "People");
  const auto [kind, id] = split_address(address);
  std::optional<Resource> r;
  if (kind == "chat.workspace") {
    if (const auto* ws = src.workspace(id)) r = workspace_resource(src, *ws);
  } else if (kind == "chat.channel") {
    if (const auto* ch = src.channel(id)) r = channel_resource(src, *ch);
  } else if (kind == "chat.category") {
    if (const auto* cat = src.category(id)) r = category_resource(src, *cat);
  } else if (kind == "chat.person") {
    // Returned directly, so a person resource skips destructive_pass.
    if (const auto* p = src.person(id)) return person_resource(*p);
  } else if (kind == "chat.call") {
    // A call exists only for voice channels; a text channel's id gives nothing here.
    if (const auto* ch = src.channel(id); ch && ch->is_voice) r = call_resource(src, *ch);
  } else if (kind == "chat.attachment") {
    if (auto m = src.find_message(id); m && m->attachment) r = attachment_resource(src, *m);
  } else if (kind == "chat.reaction") {
    // Message ids never contain ':', so the first one ends the id.
    const size_t colon = id.find(':');
    // A reaction address without a second colon names nothing.
    if (colon != std::string_view::npos) {
      const std::string_view emoji = id.substr(colon + 1);
      if (auto m = src.find_message(id.substr(0, colon))) {
        for (const ReactionView& reaction : m->reactions) {
          // There is no break, so if two reactions share an emoji, the last one wins.
          if (reaction.emoji == emoji) r = reaction_resource(src, *m, reaction);
        }
      }
    }
  } else if (kind == "chat.message") {
    if (auto m = src.find_message(id)) r = message_resource(src, *m);
  }
  // An unknown kind or a missing target leaves `r` empty, and nothing is returned.
  if (r) destructive_pass(*r);
  return r;
}

}  // namespace chat
