/*
 * Checks and converts a call continuation handed between surfaces: both identifiers are held to 1
 * to 256 bytes of a small ASCII alphabet, a valid continuation must carry a microphone and no
 * shared audio, and JSON goes through the describe records declared with the type.
 */
#include "call/continuation.h"

#include "model/json_codec.h"

namespace chat {

bool valid_call_identifier(std::string_view id) {
  // An empty id or one over 256 bytes fails before any character is looked at; exactly 256 still
  // passes.
  if (id.empty() || id.size() > 256) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool valid(const ChatCallContinuation& c) {
  return valid_call_identifier(c.workspace_id) && valid_call_identifier(c.channel_id) && c.media.microphone &&
         !c.media.share_audio;
}

std::string to_json(const ChatCallContinuation& c) { return json::to_json(c); }

std::optional<ChatCallContinuation> continuation_from_json(std::string_view text) {
  auto parsed = json::from_json<ChatCallContinuation>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace chat
