// Chat actions and operations from outside callers and peers: whatever decodes must encode
// and decode back to itself; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "actions/action_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto action = chat::decode_action(text)) {
    auto again = chat::decode_action(chat::encode_action(*action).json);
    if (!again || !(*again == *action)) __builtin_trap();
    (void)chat::debug_string(*action);
  }
  if (auto operation = chat::decode_operation(text)) {
    auto again = chat::decode_operation(chat::encode_operation(*operation).json);
    if (!again || !(*again == *operation)) __builtin_trap();
  }
  return 0;
}
