/*
 * Turns hit targets into the stable string identifiers and the screen-reader labels that keyboard
 * focus, accessibility and lookups key on, and searches the list of targets recorded while
 * drawing. semantic_id is the shared key: HitList::find compares against it, and callers store it
 * as keyboard focus. accessibility_label reads the current ChatState, so the same target can be
 * spoken differently as state changes. Returning no label marks a target as serving only the
 * pointer.
 */
#include "app/hit_target.h"

#include <fmt/core.h>

#include "app/chat_state.h"
#include "model/json_codec.h"

namespace chat {
namespace {



// Renders the id through the JSON codec's debug_string into a fresh string, so the menu's
// identifier carries the message id in that codec's quoted form rather than raw.
std::string quoted(const std::string& s) {
  std::string out;
  json::debug_string(out, s);
  return out;
}

}  // namespace

// Each alternative gets its own branch, producing "chat." plus a kind and only the fields that
// identify the element; the anchor points are left out so the id stays the same wherever the
// element is drawn. For example, Reaction{"m1","👍"} gives "chat.reaction:m1:👍" and
// AddChannel{"w1","cat1"} gives "chat.add-channel:w1:cat1". Field-less kinds get a constant, so
// two such targets share one id and find returns the first recorded.
std::string semantic_id(const HitTarget& target) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, hit::Inbox>) return "chat.inbox";
        if constexpr (std::is_same_v<T, hit::CurrentContext>) return "chat.current-context";
        if constexpr (std::is_same_v<T, hit::Channel>) return fmt::format("chat.channel:{}", t.channel);
        if constexpr (std::is_same_v<T, hit::VoiceChannel>) return fmt::format("chat.voice-channel:{}", t.channel);
        if constexpr (std::is_same_v<T, hit::CategoryToggle>) return fmt::format("chat.category-toggle:{}", t.category);
        if constexpr (std::is_same_v<T, hit::AddChannel>) return fmt::format("chat.add-channel:{}:{}", t.workspace, t.category);
        if constexpr (std::is_same_v<T, hit::AddCategory>) return fmt::format("chat.add-category:{}", t.workspace);
        if constexpr (std::is_same_v<T, hit::FocusRename>) return "chat.rename";
        if constexpr (std::is_same_v<T, hit::Reaction>) return fmt::format("chat.reaction:{}:{}", t.message, t.emoji);
        if constexpr (std::is_same_v<T, hit::AddReaction>) return fmt::format("chat.add-reaction:{}", t.message);
        if constexpr (std::is_same_v<T, hit::OpenThread>) return fmt::format("chat.open-thread:{}", t.message);
        if constexpr (std::is_same_v<T, hit::EditHistory>) return fmt::format("chat.edit-history:{}", t.message);
        // This, CallDragHandle and Dismiss use the "chat.control:" form; they are also the three
        // that accessibility_label answers with no label.
        if constexpr (std::is_same_v<T, hit::MessageMenu>) return "chat.control:MessageMenu(" + quoted(t.message) + ")";
        if constexpr (std::is_same_v<T, hit::EditSave>) return "chat.edit-save";
        if constexpr (std::is_same_v<T, hit::EditCancel>) return "chat.edit-cancel";
        if constexpr (std::is_same_v<T, hit::FocusEdit>) return "chat.message-edit";
        if constexpr (std::is_same_v<T, hit::EmojiChoice>) return fmt::format("chat.emoji-choice:{}", t.emoji);
        if constexpr (std::is_same_v<T, hit::FocusMain>) return "chat.composer";
        if constexpr (std::is_same_v<T, hit::FocusThread>) return "chat.thread-composer";
        if constexpr (std::is_same_v<T, hit::Send>) return "chat.send";
        if constexpr (std::is_same_v<T, hit::JumpToLatest>) return "chat.jump-to-latest";
        if constexpr (std::is_same_v<T, hit::ComposerEmoji>) return "chat.composer-emoji";
        if constexpr (std::is_same_v<T, hit::Attach>) return "chat.attach";
        if constexpr (std::is_same_v<T, hit::AttachPick>) return fmt::format("chat.attach-pick:{}", t.path);
        if constexpr (std::is_same_v<T, hit::StartCall>) return "chat.start-call";
        if constexpr (std::is_same_v<T, hit::CloseThread>) return "chat.close-thread";
        if constexpr (std::is_same_v<T, hit::CallDragHandle>) return "chat.control:CallDragHandle";
        if constexpr (std::is_same_v<T, hit::CallParticipantsToggle>) return "chat.call-participants";
        if constexpr (std::is_same_v<T, hit::CallMute>) return "chat.call-mute";
        if constexpr (std::is_same_v<T, hit::CallDeafen>) return "chat.call-deafen";
        if constexpr (std::is_same_v<T, hit::CallAudioOnly>) return "chat.call-audio-only";
        if constexpr (std::is_same_v<T, hit::CallShareScreen>) return "chat.call-share-screen";
        if constexpr (std::is_same_v<T, hit::CallExpand>) return "chat.call-expand";
        if constexpr (std::is_same_v<T, hit::CallLeave>) return "chat.call-leave";
        if constexpr (std::is_same_v<T, hit::ToggleLeftFlap>) return "chat.toggle-navigation";
        if constexpr (std::is_same_v<T, hit::ToggleRightFlap>) return "chat.toggle-details";
        if constexpr (std::is_same_v<T, hit::Dismiss>) return "chat.control:Dismiss";
        if constexpr (std::is_same_v<T, hit::ConfirmDeleteChannel>) return fmt::format("chat.confirm-delete:{}", t.channel);
        if constexpr (std::is_same_v<T, hit::KeepChannel>) return "chat.keep-channel";
        if constexpr (std::is_same_v<T, hit::OpenLink>) return fmt::format("chat.open-link:{}", t.url);
        if constexpr (std::is_same_v<T, hit::ExpandMessage>) return fmt::format("chat.expand-message:{}", t.message);
        if constexpr (std::is_same_v<T, hit::CopyInvite>) return "chat.copy-invite";
        if constexpr (std::is_same_v<T, hit::CloseInvite>) return "chat.close-invite";
        if constexpr (std::is_same_v<T, hit::FocusInvite>) return "chat.invite-field";
        if constexpr (std::is_same_v<T, hit::JoinWithInvite>) return "chat.join";
        if constexpr (std::is_same_v<T, hit::CancelJoin>) return "chat.cancel-join";
        if constexpr (std::is_same_v<T, hit::InvitePeople>) return "chat.invite-people";
        if constexpr (std::is_same_v<T, hit::OpenJoinDialog>) return "chat.open-join";
      },
      target);
}

namespace {

// Linear search by id. An unknown workspace gives an empty name, which channel_label then appends
// after ", from ".
std::string workspace_name(const ChatState& s, std::string_view id) {
  for (const WorkspaceView& w : s.workspaces) {
    if (w.id == id) return w.name;
  }
  return {};
}

// An id with no channel view is spoken as the bare id. Otherwise the pieces are appended in order:
// a voice channel "standup" with 2 unread and 3 members, seen in inbox mode from workspace
// "Design", reads "🔊 standup, 2 unread, 3 in the call, from Design".
std::string channel_label(const ChatState& s, std::string_view id) {
  const ChannelView* c = s.channel(id);
  if (!c) return std::string(id);
  std::string out = std::string(c->is_voice ? "🔊" : "#") + " " + c->name;
  if (c->unread > 0) out += fmt::format(", {} unread", c->unread);
  // The call count is added only for voice channels that have a non-empty member list; text
  // channels never mention a call.
  if (const auto it = s.voice_members.find(c->id); c->is_voice && it != s.voice_members.end() && !it->second.empty()) {
    out += fmt::format(", {} in the call", it->second.size());
  }
  if (s.nav.inbox_mode) out += ", from " + workspace_name(s, c->workspace);
  return out;
}

}  // namespace

std::optional<std::string> accessibility_label(const HitTarget& target, const ChatState& s) {
  return std::visit(
      [&](const auto& t) -> std::optional<std::string> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, hit::Inbox>) {
          // Sums unread over every channel in s.channels, across all workspaces, into a 64-bit
          // total; zero drops the count from the label.
          uint64_t unread = 0;
          for (const ChannelView& c : s.channels) unread += c.unread;
          return unread > 0 ? fmt::format("Inbox, {} unread", unread) : std::string("Inbox");
        } else if constexpr (std::is_same_v<T, hit::CurrentContext>) {
          // The workspace is found by nav.context_workspace. When none matches, the generic
          // "Current workspace" is used.
          for (const WorkspaceView& w : s.workspaces) {
            if (w.id == s.nav.context_workspace) return fmt::format("{} channels, current workspace", w.name);
          }
          return std::string("Current workspace");
        } else if constexpr (std::is_same_v<T, hit::Channel> || std::is_same_v<T, hit::VoiceChannel>) {
          return channel_label(s, t.channel);
        } else if constexpr (std::is_same_v<T, hit::CategoryToggle>) {
          // An unknown category falls back to "Collapse" plus its id, since its collapsed state
          // cannot be read.
          for (const CategoryView& c : s.categories) {
            if (c.id == t.category) return fmt::format("{} {}", c.collapsed ? "Expand" : "Collapse", c.name);
          }
          return fmt::format("Collapse {}", t.category);
        } else if constexpr (std::is_same_v<T, hit::AddChannel>) {
          return std::string("Add channel");
        } else if constexpr (std::is_same_v<T, hit::AddCategory>) {
          return std::string("Add category");
        } else if constexpr (std::is_same_v<T, hit::FocusRename>) {
          return std::string("Rename field");
        } else if constexpr (std::is_same_v<T, hit::Reaction>) {
          // mine becomes true if any user on this emoji's reaction, on any message with this id,
          // is the local identity. That matches ChatApp::react, which removes in that case, so the
          // label names what pressing will do.
          bool mine = false;
          for (const MessageView& m : s.messages) {
            if (m.id != t.message) continue;
            for (const ReactionView& r : m.reactions) {
              if (r.emoji != t.emoji) continue;
              for (const std::string& u : r.users) mine |= s.is_local(u);
            }
          }
          return fmt::format("{} {} reaction", mine ? "Remove" : "Add", t.emoji);
        } else if constexpr (std::is_same_v<T, hit::AddReaction>) {
          return std::string("Add reaction");
        } else if constexpr (std::is_same_v<T, hit::OpenThread>) {
          return std::string("Open message thread");
        } else if constexpr (std::is_same_v<T, hit::EditHistory>) {
          return std::string("Show edit history");
        } else if constexpr (std::is_same_v<T, hit::EditSave>) {
          return std::string("Save message edit");
        } else if constexpr (std::is_same_v<T, hit::EditCancel>) {
          return std::string("Cancel message edit");
        } else if constexpr (std::is_same_v<T, hit::FocusEdit>) {
          return std::string("Edit message");
        } else if constexpr (std::is_same_v<T, hit::EmojiChoice>) {
          return fmt::format("Choose {}", t.emoji);
        } else if constexpr (std::is_same_v<T, hit::FocusMain>) {
          return std::string("Message composer");
        } else if constexpr (std::is_same_v<T, hit::FocusThread>) {
          return std::string("Thread reply composer");
        } else if constexpr (std::is_same_v<T, hit::Send>) {
          return std::string("Send message");
        } else if constexpr (std::is_same_v<T, hit::JumpToLatest>) {
          return std::string("Jump to latest message");
        } else if constexpr (std::is_same_v<T, hit::ComposerEmoji>) {
          return std::string("Insert emoji");
        } else if constexpr (std::is_same_v<T, hit::Attach>) {
          return std::string("Attach a workspace file");
        } else if constexpr (std::is_same_v<T, hit::AttachPick>) {
          // Only the part after the last '/' is spoken: "docs/plan.pdf" gives "Attach plan.pdf",
          // and a path with no slash is used whole.
          const size_t slash = t.path.find_last_of('/');
          return fmt::format("Attach {}", slash == std::string::npos ? t.path : t.path.substr(slash + 1));
        } else if constexpr (std::is_same_v<T, hit::StartCall>) {
          return std::string("Start or open call");
        } else if constexpr (std::is_same_v<T, hit::CloseThread>) {
          return std::string("Close thread");
        } else if constexpr (std::is_same_v<T, hit::CallParticipantsToggle>) {
          return std::string("Show call participants");
        } else if constexpr (std::is_same_v<T, hit::CallMute>) {
          return std::string("Mute microphone");
        } else if constexpr (std::is_same_v<T, hit::CallDeafen>) {
          return std::string("Deafen call audio");
        } else if constexpr (std::is_same_v<T, hit::CallAudioOnly>) {
          return std::string("Turn camera off");
        } else if constexpr (std::is_same_v<T, hit::CallShareScreen>) {
          return std::string("Share screen");
        } else if constexpr (std::is_same_v<T, hit::CallExpand>) {
          return std::string("Expand or restore call");
        } else if constexpr (std::is_same_v<T, hit::CallLeave>) {
          return std::string("Leave call");
        } else if constexpr (std::is_same_v<T, hit::ToggleLeftFlap>) {
          return std::string("Show conversation navigation");
        } else if constexpr (std::is_same_v<T, hit::ToggleRightFlap>) {
          return std::string("Show people or thread");
        } else if constexpr (std::is_same_v<T, hit::ConfirmDeleteChannel>) {
          return "Delete " + channel_label(s, t.channel);
        } else if constexpr (std::is_same_v<T, hit::KeepChannel>) {
          return std::string("Keep the channel");
        } else if constexpr (std::is_same_v<T, hit::OpenLink>) {
          return "Open link " + t.url;
        } else if constexpr (std::is_same_v<T, hit::ExpandMessage>) {
          return std::string("Show the whole message");
        } else if constexpr (std::is_same_v<T, hit::CopyInvite>) {
          // The label follows the invite's copied flag, set by the CopyInvite activation from the
          // clipboard call's result.
          return std::string(s.popups.invite && s.popups.invite->copied ? "Invite copied" : "Copy invite");
        } else if constexpr (std::is_same_v<T, hit::CloseInvite>) {
          return std::string("Done");
        } else if constexpr (std::is_same_v<T, hit::FocusInvite>) {
          return std::string("Invite");
        } else if constexpr (std::is_same_v<T, hit::JoinWithInvite>) {
          return std::string("Join");
        } else if constexpr (std::is_same_v<T, hit::CancelJoin>) {
          return std::string("Cancel joining");
        } else if constexpr (std::is_same_v<T, hit::InvitePeople>) {
          return std::string("Invite people");
        } else if constexpr (std::is_same_v<T, hit::OpenJoinDialog>) {
          return std::string("Join with an invite");
        } else {
          // focus_ring only admits targets with a label, so these three are never Tab stops.
          return std::nullopt;  // MessageMenu, CallDragHandle, Dismiss: pointer only
        }
      },
      target);
}

// Walks backwards so the last-painted rectangle wins. Containment is half-open: a point on the
// right or bottom edge belongs to the neighbour, not this rect. Returns a pointer into hits_,
// which is valid only until the list is cleared or added to.
const Hit* HitList::topmost_at(ruvo_ui::Point p, bool pressable) const {
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
    const ruvo_ui::Rect& r = it->rect;
    // Without this skip, a press anywhere on a row would land on the row-wide menu recorded after
    // the row's contents.
    if (pressable && std::holds_alternative<hit::MessageMenu>(it->target)) continue;
    if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) return &*it;
  }
  return nullptr;
}

// Exactly the five Focus* kinds, one per InputKind. Callers use this to send the event on to the
// input's own handling instead of treating it as a button.
bool is_input_target(const HitTarget& t) {
  return std::holds_alternative<hit::FocusMain>(t) || std::holds_alternative<hit::FocusThread>(t) ||
         std::holds_alternative<hit::FocusEdit>(t) || std::holds_alternative<hit::FocusRename>(t) ||
         std::holds_alternative<hit::FocusInvite>(t);
}

// Linear, formatting semantic_id for each hit on every call. When an element was recorded twice
// under one id, the first in paint order is returned.
const Hit* HitList::find(std::string_view semantic) const {
  for (const Hit& h : hits_) {
    if (semantic_id(h.target) == semantic) return &h;
  }
  return nullptr;
}

}  // namespace chat
