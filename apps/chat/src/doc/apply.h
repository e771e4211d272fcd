#pragma once
// What each chat action does to the workspace document. Applying never fails: an action
// whose target is missing, or that breaks a rule, leaves the document as it was. Setters
// compare before writing, so repeating an action adds nothing to the history.

#include <optional>
#include <string_view>

#include "crdt/document.h"
#include "model/chat_action.h"

namespace chat {

void apply_chat_action(const ChatAction& action, crdt::Transaction& tx);

// The longest message text the document takes, in bytes.
inline constexpr size_t max_message_bytes = 65536;

// Why the document would refuse to take this message, in words for the person who wrote it
// ("it is longer than 65,536 bytes"); nothing when it would take it.
std::optional<std::string_view> send_refusal(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id,
                                             std::string_view text, const std::optional<std::string>& parent,
                                             const std::optional<Attachment>& attachment);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_message_id(std::string_view id);

}  // namespace chat
