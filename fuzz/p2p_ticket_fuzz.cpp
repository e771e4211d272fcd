// Tickets from anyone: whatever parses must write back to text that parses to the same ticket.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ticket = p2p::parse_ticket(text)) {
    auto again = p2p::parse_ticket(p2p::serialize_ticket(*ticket));
    if (!again || !(*again == *ticket)) __builtin_trap();
  } else if (ticket.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
