// Invites pasted by people and join requests from any key: whatever reads must write back to
// what reads the same. The first byte chooses which.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "replica/invite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    if (auto invite = replica::parse_invite(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()))) {
      auto again = replica::parse_invite(replica::serialize_invite(*invite));
      if (!again || !(again->inviter == invite->inviter) || again->secret != invite->secret) __builtin_trap();
    }
  } else if (auto request = replica::decode_join_request(rest)) {
    auto again = replica::decode_join_request(replica::encode_join_request(*request));
    if (!again || again->secret != request->secret || !(again->actor == request->actor) ||
        again->person != request->person || !(again->reached_at == request->reached_at)) {
      __builtin_trap();
    }
  }
  return 0;
}
