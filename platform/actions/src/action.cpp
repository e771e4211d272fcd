/*
 * Action building blocks: error text, argument lookup, specs that either carry a fixed encoded
 * payload or build one from arguments, resources grouping specs and child resources, and the
 * escaped "resource#action" address form. Specs and resources are assembled by chaining the
 * rvalue-qualified with_ methods on a temporary.
 */
#include "ruvo_actions/action.h"

#include <cctype>

namespace ruvo_actions {

// For example kind UnknownType, key "note.add" and an empty message give: no decoder registered
// for "note.add".
std::string ActionError::display() const {
  std::string kind_text;
  switch (kind) {
    case Kind::InvalidPayload: kind_text = "invalid payload"; break;
    case Kind::UnknownType: kind_text = "no decoder registered"; break;
    case Kind::WrongOperationType: kind_text = "wrong operation type"; break;
    case Kind::Build: kind_text = "could not build the action"; break;
    case Kind::Apply: kind_text = "could not apply the action"; break;
  }
  std::string out = kind_text;
  if (!type_key.empty()) out += " for \"" + type_key + "\"";
  if (!message.empty()) out += ": " + message;
  return out;
}

std::optional<std::string> ActionArgs::text(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

ActionSpec::ActionSpec(std::string name, std::string label, std::variant<EncodedAction, ActionBuilder> payload)
    : name_(std::move(name)), label_(std::move(label)), payload_(std::move(payload)) {}

ActionSpec ActionSpec::fixed(std::string name, std::string label, EncodedAction payload) {
  return ActionSpec(std::move(name), std::move(label), std::move(payload));
}

ActionSpec ActionSpec::built(std::string name, std::string label, ActionBuilder builder) {
  return ActionSpec(std::move(name), std::move(label), std::move(builder));
}

// Rvalue-qualified so it chains on a temporary; the one parameter is always named "value", the
// name build looks up for its default.
ActionSpec ActionSpec::with_parameter(std::string label, std::string placeholder,
                                      std::optional<std::string> default_value) && {
  parameter_ = ActionParameter{"value", std::move(label), std::move(placeholder), std::move(default_value)};
  return std::move(*this);
}

ActionSpec ActionSpec::with_operation_kind(OperationKind kind) && {
  operation_kind_ = kind;
  return std::move(*this);
}

ActionSpec ActionSpec::destructive() const {
  ActionSpec copy = *this;
  copy.destructive_ = true;
  return copy;
}

// A fixed payload is returned as stored and the arguments are ignored; a built one gets the
// parameter's default only when the caller gave no value of that name, so a given value, even an
// empty one, wins.
ActionResult<EncodedAction> ActionSpec::build(const ActionArgs& args) const {
  if (const auto* fixed = std::get_if<EncodedAction>(&payload_)) return *fixed;
  ActionArgs with_default = args;
  if (parameter_ && parameter_->default_value && !args.text(parameter_->name)) {
    with_default.values.emplace(parameter_->name, *parameter_->default_value);
  }
  return std::get<ActionBuilder>(payload_)(with_default);
}

Resource::Resource(std::string of_kind, std::string at_address, std::string with_label)
    : kind(std::move(of_kind)), address(std::move(at_address)), label(std::move(with_label)) {}

Resource Resource::with_action(ActionSpec action) && {
  actions.push_back(std::move(action));
  return std::move(*this);
}

Resource Resource::with_child(Resource child) && {
  children.push_back(std::move(child));
  return std::move(*this);
}

// Linear search; with duplicate names the first action added is returned, and nullptr when none
// matches.
const ActionSpec* Resource::action(std::string_view name) const {
  for (const ActionSpec& a : actions) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

namespace {

// Only '%' and '#' are escaped, so the one raw '#' in an encoded address is the separator.
void escape_into(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '%') {
      out += "%25";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
}

// Rejects any '%' not followed by "25" or "23", including a '%' at the end where substr yields
// fewer than two characters.
std::optional<std::string> unescape(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    const std::string_view code = part.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "23") {
      out += '#';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

}  // namespace

// For example resource "a#b" and action "x" encode as "a%23b#x".
std::string ActionAddress::encode() const {
  std::string out;
  escape_into(out, resource);
  out += '#';
  escape_into(out, action);
  return out;
}

std::optional<ActionAddress> ActionAddress::decode(std::string_view text) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos || text.find('#', hash + 1) != std::string_view::npos) return std::nullopt;
  auto resource = unescape(text.substr(0, hash));
  auto action = unescape(text.substr(hash + 1));
  if (!resource || !action) return std::nullopt;
  return ActionAddress{std::move(*resource), std::move(*action)};
}

namespace resource {

// Passes the operation through unchanged when its key matches; otherwise the error carries the
// operation's own key and names the expected one.
ActionResult<EncodedAction> enforce_operation_type(EncodedAction operation, std::string_view type_key) {
  if (operation.type_key != type_key) {
    return ActionError{ActionError::Kind::WrongOperationType, operation.type_key,
                       "expected an operation of type \"" + std::string(type_key) + "\""};
  }
  return operation;
}

}  // namespace resource

namespace context {

// Separators become single spaces, a capital starts a new word when it follows or precedes a
// lowercase letter, the first character is uppercased and trailing spaces are stripped:
// "fooBar_baz" gives "Foo bar baz", "HTMLParser" gives "HTML parser".
std::string humanize_identifier(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '_' || c == '-' || c == '.' || c == ':') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    const bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper && !out.empty() && out.back() != ' ') {
      const bool after_lower = std::islower(static_cast<unsigned char>(id[i - 1]));
      const bool before_lower = i + 1 < id.size() && std::islower(static_cast<unsigned char>(id[i + 1]));
      if (after_lower || before_lower) out += ' ';
    }
    // A capital followed by lowercase, or last in the id, is lowered; capitals inside a run such
    // as "HTML" are kept.
    out += out.empty() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : upper && (i + 1 >= id.size() || std::islower(static_cast<unsigned char>(id[i + 1])))
               ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
               : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace context
}  // namespace ruvo_actions
