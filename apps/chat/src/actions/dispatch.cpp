/*
 * Wraps chat actions for the framework's action host and checks chat operations before the window
 * carries them out. An action is dispatched as a ChatTypedAction, whose apply hands it to the
 * document, along with a description built from target_of: a label, an object kind and an id. An
 * operation's payload is decoded only under the chat operation key. It is then checked in a fixed
 * order against the lists OperationTarget exposes, and only a target that still exists is acted
 * on.
 */
#include "actions/dispatch.h"

#include <algorithm>
#include <cstdio>

#include "actions/action_codec.h"
#include "doc/apply.h"

namespace chat {
namespace {

using ruvo_actions::OperationKind;
using ruvo_actions::OperationOutcome;

// id refers into the action, so a Target must not outlive the action it was made from.
struct Target {
  std::string_view label;
  std::string_view kind;
  const std::string& id;
};

// Maps each action variant to its label, the kind of object it touches and that object's id;
// toggles such as pinning or archiving take their label from their flag.
Target target_of(const ChatAction& action) {
  return std::visit(
      [](const auto& a) -> Target {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, SendMessage>) return {"Send message", "chat.message", a.id};
        if constexpr (std::is_same_v<A, EditMessage>) return {"Edit message", "chat.message", a.id};
        if constexpr (std::is_same_v<A, DeleteMessage>) return {"Delete message", "chat.message", a.id};
        if constexpr (std::is_same_v<A, AddReaction>) return {"Add reaction", "chat.message", a.msg};
        if constexpr (std::is_same_v<A, RemoveReaction>) return {"Remove reaction", "chat.message", a.msg};
        if constexpr (std::is_same_v<A, PinMessage>) {
          return {a.pinned ? "Pin message" : "Unpin message", "chat.message", a.msg};
        }
        if constexpr (std::is_same_v<A, CreateChannel>) return {"Create channel", "chat.channel", a.id};
        if constexpr (std::is_same_v<A, CreateCategory>) return {"Create category", "chat.category", a.id};
        if constexpr (std::is_same_v<A, RenameCategory>) return {"Rename category", "chat.category", a.id};
        if constexpr (std::is_same_v<A, DeleteCategory>) return {"Delete category", "chat.category", a.id};
        if constexpr (std::is_same_v<A, SetCategoryCollapsed>) {
          return {a.collapsed ? "Collapse category" : "Expand category", "chat.category", a.id};
        }
        if constexpr (std::is_same_v<A, ReorderChannel>) {
          return {a.up ? "Move channel up" : "Move channel down", "chat.channel", a.id};
        }
        if constexpr (std::is_same_v<A, RenameChannel>) return {"Rename channel", "chat.channel", a.id};
        if constexpr (std::is_same_v<A, DeleteChannel>) return {"Delete channel", "chat.channel", a.id};
        if constexpr (std::is_same_v<A, ArchiveChannel>) {
          return {a.archived ? "Archive channel" : "Unarchive channel", "chat.channel", a.id};
        }
        if constexpr (std::is_same_v<A, MarkRead>) return {"Mark channel read", "chat.channel", a.channel};
        if constexpr (std::is_same_v<A, SetAgentWork>) return {"Update agent work", "chat.message", a.msg};
        if constexpr (std::is_same_v<A, JoinCall>) return {"Join call", "chat.call", a.channel};
        if constexpr (std::is_same_v<A, LeaveCall>) return {"Leave call", "chat.call", a.channel};
        if constexpr (std::is_same_v<A, SetCallState>) return {"Update call state", "chat.call", a.channel};
        if constexpr (std::is_same_v<A, SetScreenShare>) {
          return {a.sharing ? "Start presenting" : "Stop presenting", "chat.call", a.channel};
        }
        if constexpr (std::is_same_v<A, SetCallTicket>) return {"Update call connection", "chat.call", a.channel};
      },
      action);
}

template <class List>
bool has_id(const List& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& item) { return item.id == id; });
}

// Unlike has_id, this matches a channel only when its workspace matches too.
bool channel_in(const OperationTarget& t, std::string_view workspace, std::string_view channel) {
  const auto& channels = t.channels();
  return std::any_of(channels.begin(), channels.end(),
                     [&](const ChannelView& c) { return c.id == channel && c.workspace == workspace; });
}

}  // namespace

std::string ChatTypedAction::debug_text() const { return debug_string(action_); }
ruvo_actions::EncodedAction ChatTypedAction::encode() const { return encode_action(action_); }
// apply hands the action to apply_chat_action inside the framework's transaction; encode gives the
// chat.action key with the action's JSON.
void ChatTypedAction::apply(crdt::Transaction& tx) const { apply_chat_action(action_, tx); }

void register_chat_actions(ruvo_actions::ActionRegistry& registry) {
  // The decoder turns a JSON read failure into an InvalidPayload error that names the type key and
  // carries the reader's text.
  registry.register_type(std::string(action_type_key),
                         [](std::string_view json) -> ruvo_actions::ActionResult<std::unique_ptr<ruvo_actions::TypedAction>> {
                           auto action = decode_action(json);
                           if (!action) {
                             return ruvo_actions::ActionError{ruvo_actions::ActionError::Kind::InvalidPayload,
                                                              std::string(action_type_key), action.error()};
                           }
                           return std::make_unique<ChatTypedAction>(std::move(*action));
                         });
}

ruvo_actions::TypedActionDescription describe_action(const ChatAction& action) {
  const Target t = target_of(action);
  // For example, archiving channel c_x gives label "Archive channel", kind "chat.channel" and
  // reference "chat.channel:c_x"; message actions use the fixed word "Message" as the last field,
  // every other kind its raw id.
  return {std::string(provider_id),
          std::string(provider_name),
          std::string(t.label),
          std::string(t.kind),
          std::string(t.kind) + ":" + t.id,
          t.kind == "chat.message" ? "Message" : t.id};
}

bool dispatch_chat_action(ruvo_actions::ActionHost& host, const ruvo_actions::ActionContext& context,
                          const ChatAction& action) {
  const ChatTypedAction typed(action);
  // Anything returned is an error; an empty result means success.
  if (auto error = host.dispatch_with_context(context, action_type_key, typed, describe_action(action))) {
    std::fprintf(stderr, "warning: action dispatch failed: %s\n", error->display().c_str());
    return false;
  }
  return true;
}

OperationDecoding decode_operation(std::string_view type_key, std::string_view json) {
  // Any other key yields the default Foreign, which the caller passes on as not handled.
  if (type_key != operation_type_key) return {};
  // With one argument this calls the codec's decode_operation, not this overload.
  auto op = decode_operation(json);
  if (!op) return {OperationDecoding::Kind::Error, std::nullopt, op.error()};
  return {OperationDecoding::Kind::Decoded, std::move(*op), {}};
}

OperationOutcome handle_chat_operation(OperationKind kind, std::string_view type_key, std::string_view json,
                                       OperationTarget& target) {
  OperationDecoding decoded = decode_operation(type_key, json);
  // Foreign is tested before decoding errors, so a payload of another type is never reported as
  // failed.
  if (decoded.kind == OperationDecoding::Kind::Foreign) return OperationOutcome::not_handled();
  if (decoded.kind == OperationDecoding::Kind::Error) return OperationOutcome::failed(decoded.error);
  const ChatOperation& op = *decoded.operation;

  // The two effects are checked first, and each requires an Effect kind; both refuse when their
  // conversation or workspace is gone, before the target is asked to act.
  if (const auto* import = std::get_if<ImportAttachment>(&op)) {
    if (kind != OperationKind::Effect) return OperationOutcome::failed("attachment import requires an Effect operation");
    if (import->path.empty()) return OperationOutcome::failed("attachment path is empty");
    // Only the channel id is checked here, not its workspace.
    if (!has_id(target.channels(), import->channel)) return OperationOutcome::failed("conversation no longer exists");
    if (!target.start_attachment_import(import->channel, import->path)) {
      return OperationOutcome::failed("attachment import was not accepted");
    }
    return OperationOutcome::handled();
  }
  if (const auto* invite = std::get_if<InvitePeople>(&op)) {
    if (kind != OperationKind::Effect) return OperationOutcome::failed("inviting people requires an Effect operation");
    if (!has_id(target.workspaces(), invite->workspace)) return OperationOutcome::failed("workspace no longer exists");
    // The default invite_people returns false, so a target that does not override it fails here.
    if (!target.invite_people()) return OperationOutcome::failed("no invite could be made");
    return OperationOutcome::handled();
  }
  // Every remaining operation is navigation: under Effect it fails with a reason, and any kind
  // other than View is left to other handlers.
  if (kind == OperationKind::Effect) return OperationOutcome::failed("Chat navigation requires a View operation");
  if (kind != OperationKind::View) return OperationOutcome::not_handled();

  return std::visit(
      [&](const auto& o) -> OperationOutcome {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, OpenWorkspace>) {
          if (!has_id(target.workspaces(), o.workspace)) return OperationOutcome::failed("workspace no longer exists");
          target.open_workspace(o);
        } else if constexpr (std::is_same_v<O, OpenChannel>) {
          if (!channel_in(target, o.workspace, o.channel)) {
            return OperationOutcome::failed("conversation no longer exists");
          }
          target.open_channel(o);
        } else if constexpr (std::is_same_v<O, OpenCategory>) {
          // A category, like a channel, must match both its id and its workspace.
          const auto& cats = target.categories();
          const bool found = std::any_of(cats.begin(), cats.end(), [&](const CategoryView& c) {
            return c.id == o.category && c.workspace == o.workspace;
          });
          if (!found) return OperationOutcome::failed("category no longer exists");
          target.open_category(o);
        } else if constexpr (std::is_same_v<O, RevealMessage>) {
          if (!channel_in(target, o.workspace, o.channel)) {
            return OperationOutcome::failed("conversation no longer exists");
          }
          // The message is checked after its channel, so the reason names the first thing that is
          // missing.
          if (!target.channel_has_message(o.channel, o.message)) {
            return OperationOutcome::failed("message no longer exists");
          }
          target.reveal_message(o);
        } else if constexpr (std::is_same_v<O, OpenPerson>) {
          if (!has_id(target.people(), o.user)) return OperationOutcome::failed("person no longer exists");
          target.open_person(o);
        }
        // Reached only after the matching open call, so handled means the target was asked to act.
        return OperationOutcome::handled();
      },
      op);
}

}  // namespace chat
