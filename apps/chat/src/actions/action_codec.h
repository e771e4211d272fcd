#pragma once
// Chat actions and operations as the JSON they travel in.

#include <string>
#include <string_view>

#include "base/result.h"
#include "model/chat_action.h"
#include "ruvo_actions/encoded_action.h"

namespace chat {

inline constexpr std::string_view action_type_key = "chat.action";
inline constexpr std::string_view operation_type_key = "chat.operation";

ruvo_actions::EncodedAction encode_action(const ChatAction& action);
ruvo_actions::EncodedAction encode_operation(const ChatOperation& operation);

// Errors carry the reader's text unchanged ("missing field `ts`").
base::Result<ChatAction> decode_action(std::string_view json);
base::Result<ChatOperation> decode_operation(std::string_view json);

// The variant and every field by name: SendMessage { channel: "c_x", … }.
std::string debug_string(const ChatAction& action);
std::string debug_string(const ChatOperation& operation);

// The variant's name as written in JSON ("SendMessage").
std::string_view variant_name(const ChatAction& action);
std::string_view variant_name(const ChatOperation& operation);

}  // namespace chat
