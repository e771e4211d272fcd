#pragma once
// What can be done, described: resources with their actions, and how an action turns the
// user's arguments into an encoded payload.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ruvo_actions/encoded_action.h"

namespace ruvo_actions {

// Why an action could not be built or run. `display` gives one line for the log.
struct ActionError {
  enum class Kind { InvalidPayload, UnknownType, WrongOperationType, Build, Apply };
  Kind kind = Kind::Build;
  std::string type_key;
  std::string message;
  std::string display() const;
};

template <class T>
using ActionResult = std::variant<T, ActionError>;

// The three ways an operation can be asked for: to change what is shown, to cause an
// effect outside the document, or anything else.
enum class OperationKind { View, Effect, Other };

struct OperationOutcome {
  enum class Kind { Handled, NotHandled, Error };
  Kind kind = Kind::NotHandled;
  std::string error;

  static OperationOutcome handled() { return {Kind::Handled, {}}; }
  static OperationOutcome not_handled() { return {Kind::NotHandled, {}}; }
  static OperationOutcome failed(std::string text) { return {Kind::Error, std::move(text)}; }
  bool operator==(const OperationOutcome&) const = default;
};

// The arguments a person (or a caller) gave an action, by parameter name.
struct ActionArgs {
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> text(std::string_view name) const;
};

// The one text an action may ask for; always named "value".
struct ActionParameter {
  std::string name = "value";
  std::string label;
  std::string placeholder;
  std::optional<std::string> default_value;
};

using ActionBuilder = std::function<ActionResult<EncodedAction>(const ActionArgs&)>;

class ActionSpec {
 public:
  static ActionSpec fixed(std::string name, std::string label, EncodedAction payload);
  static ActionSpec built(std::string name, std::string label, ActionBuilder builder);

  ActionSpec with_parameter(std::string label, std::string placeholder,
                            std::optional<std::string> default_value = std::nullopt) &&;
  // The kind of operation the payload is, for actions that carry an operation.
  ActionSpec with_operation_kind(OperationKind kind) &&;
  // The same action, marked as removing something for good: menus ask before running it.
  ActionSpec destructive() const;

  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }
  const std::optional<ActionParameter>& parameter() const { return parameter_; }
  bool is_destructive() const { return destructive_; }
  // Set by a pass that reviewed the action for destructiveness; carried, never read here.
  bool reviewed() const { return reviewed_; }
  void mark_reviewed() { reviewed_ = true; }
  std::optional<OperationKind> operation_kind() const { return operation_kind_; }

  ActionResult<EncodedAction> build(const ActionArgs& args) const;

 private:
  ActionSpec(std::string name, std::string label, std::variant<EncodedAction, ActionBuilder> payload);

  std::string name_;
  std::string label_;
  std::optional<ActionParameter> parameter_;
  bool destructive_ = false;
  bool reviewed_ = false;
  std::optional<OperationKind> operation_kind_;
  std::variant<EncodedAction, ActionBuilder> payload_;
};

// Something a person can act on, with its actions and the resources inside it, in order.
struct Resource {
  std::string kind;
  std::string address;
  std::string label;
  std::vector<ActionSpec> actions;
  std::vector<Resource> children;

  Resource(std::string kind, std::string address, std::string label);
  Resource with_action(ActionSpec action) &&;
  Resource with_child(Resource child) &&;
  const ActionSpec* action(std::string_view name) const;
};

// A resource address and an action name as one text, "<address>#<action>"; '#' and '%' in
// either part are escaped so that the text always splits back the same way.
struct ActionAddress {
  std::string resource;
  std::string action;
  std::string encode() const;
  static std::optional<ActionAddress> decode(std::string_view text);
  bool operator==(const ActionAddress&) const = default;
};

namespace resource {
// The encoded operation when it is of the type an action requires; an error otherwise.
ActionResult<EncodedAction> enforce_operation_type(EncodedAction operation, std::string_view type_key);
}  // namespace resource

namespace context {
// "SendMessage" → "Send message", "mark_read" → "Mark read".
std::string humanize_identifier(std::string_view identifier);
}  // namespace context

}  // namespace ruvo_actions
