// Media packets and hand-over records from peers and the toolkit: whatever decodes must
// encode back to the same bytes; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "call/continuation.h"
#include "media/media_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto packet = chat::decode_packet(bytes)) {
    auto again = chat::encode_packet(*packet);
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) __builtin_trap();
  }
  if (auto request = chat::decode_key_frame_request(bytes)) {
    if (chat::encode_key_frame_request(*request) != std::vector<uint8_t>(bytes.begin(), bytes.end())) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = chat::continuation_from_json(text)) {
    auto again = chat::continuation_from_json(chat::to_json(*k));
    if (!again || !(*again == *k)) __builtin_trap();
  }
  return 0;
}
