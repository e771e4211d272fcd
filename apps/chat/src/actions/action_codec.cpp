/*
 * Turns chat actions and operations into the framework's encoded form, a type key beside the JSON
 * from the shared codec, and reads them back. Debug text and variant names come from the same
 * reflection records.
 */
#include "actions/action_codec.h"

#include "model/json_codec.h"

namespace chat {

// True only for the three deletion variants; every other action, archiving included, counts as not
// destructive.
bool is_destructive(const ChatAction& action) {
  return std::holds_alternative<DeleteMessage>(action) || std::holds_alternative<DeleteCategory>(action) ||
         std::holds_alternative<DeleteChannel>(action);
}

ruvo_actions::EncodedAction encode_action(const ChatAction& action) {
  return {std::string(action_type_key), json::to_json(action)};
}

ruvo_actions::EncodedAction encode_operation(const ChatOperation& operation) {
  return {std::string(operation_type_key), json::to_json(operation)};
}

base::Result<ChatAction> decode_action(std::string_view text) { return json::from_json<ChatAction>(text); }

base::Result<ChatOperation> decode_operation(std::string_view text) { return json::from_json<ChatOperation>(text); }

std::string debug_string(const ChatAction& action) { return json::to_debug(action); }
std::string debug_string(const ChatOperation& operation) { return json::to_debug(operation); }

std::string_view variant_name(const ChatAction& action) {
  // The name comes from the type's describe record, so it is the same one the JSON codec writes.
  return std::visit([](const auto& a) { return describe::Record<std::decay_t<decltype(a)>>::name; }, action);
}

std::string_view variant_name(const ChatOperation& operation) {
  return std::visit([](const auto& o) { return describe::Record<std::decay_t<decltype(o)>>::name; }, operation);
}

}  // namespace chat
