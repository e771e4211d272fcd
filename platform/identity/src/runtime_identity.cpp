/*
 * Always reports that no runtime identity exists, so callers use their own.
 */
#include "identity/runtime_identity.h"

namespace runtime_identity::unix {

base::Result<RuntimeIdentity> load() {
  return base::err("no runtime identity facility on this system");
}

}  // namespace runtime_identity::unix
