#pragma once
// The road every chat action takes to the document, and the checks every chat operation
// passes before the window carries it out.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/view.h"
#include "model/chat_action.h"
#include "ruvo_actions/host.h"

namespace chat {

// The application's provider identifier in action records.
inline constexpr std::string_view provider_id = "dev.ruvo.Chat";
inline constexpr std::string_view provider_name = "Chat";

// A chat action as the framework runs it.
class ChatTypedAction : public ruvo_actions::TypedAction {
 public:
  explicit ChatTypedAction(ChatAction action) : action_(std::move(action)) {}
  std::string debug_text() const override;
  ruvo_actions::EncodedAction encode() const override;
  void apply(crdt::Transaction& tx) const override;
  const ChatAction& action() const { return action_; }

 private:
  ChatAction action_;
};

// Registers the "chat.action" payload type with its decoder.
void register_chat_actions(ruvo_actions::ActionRegistry& registry);

ruvo_actions::TypedActionDescription describe_action(const ChatAction& action);

// Describes and runs the action through the host. A failure is logged as a warning and
// reported as false: the document is unchanged.
bool dispatch_chat_action(ruvo_actions::ActionHost& host, const ruvo_actions::ActionContext& context,
                          const ChatAction& action);

// An operation payload: not ours (another type key), decoded, or refused with the reader's text.
struct OperationDecoding {
  enum class Kind { Foreign, Decoded, Error };
  Kind kind = Kind::Foreign;
  std::optional<ChatOperation> operation;
  std::string error;
};
OperationDecoding decode_operation(std::string_view type_key, std::string_view json);

// What the window offers an operation: the current lists to check targets against, and the
// effects themselves.
class OperationTarget {
 public:
  virtual ~OperationTarget() = default;
  virtual const std::vector<WorkspaceView>& workspaces() const = 0;
  virtual const std::vector<CategoryView>& categories() const = 0;
  virtual const std::vector<ChannelView>& channels() const = 0;
  virtual const std::vector<PersonView>& people() const = 0;
  virtual bool channel_has_message(std::string_view channel, std::string_view message) const = 0;

  virtual bool start_attachment_import(std::string_view channel, std::string_view path) = 0;
  // Makes an invite and shows it; false where no invite can be made.
  virtual bool invite_people() { return false; }
  virtual void open_workspace(const OpenWorkspace& op) = 0;
  virtual void open_channel(const OpenChannel& op) = 0;
  virtual void open_category(const OpenCategory& op) = 0;
  virtual void reveal_message(const RevealMessage& op) = 0;
  virtual void open_person(const OpenPerson& op) = 0;
};

// Checks an operation in order and carries it out on `target`.
ruvo_actions::OperationOutcome handle_chat_operation(ruvo_actions::OperationKind kind, std::string_view type_key,
                                                     std::string_view json, OperationTarget& target);

}  // namespace chat
