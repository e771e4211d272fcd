#pragma once
// Who the user is, as vouched for by the system the app runs on.

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

// GNU modes predefine this, which would mangle the namespace below.
#ifdef unix
#undef unix
#endif

namespace runtime_identity {

struct RuntimeIdentity {
  std::string display_name;
  std::array<uint8_t, 32> public_key{};
};

namespace unix {

// A runtime identity facility would supply the display name and a 32-byte
// public key. Plain Unix desktops have none, so this always fails and callers
// fall back to an identity of their own.
base::Result<RuntimeIdentity> load();

}  // namespace unix
}  // namespace runtime_identity
