#pragma once
// The device's key: what other devices know this one by, and what its changes are signed
// with. It lives in the data directory as "device.key", readable by the user only, and is
// made on the first start. A key file that is damaged or readable by others is refused,
// never replaced: a new key would be a stranger to every workspace this device belongs to.

#include <filesystem>

#include "base/result.h"
#include "p2p/keys.h"

namespace identity {

inline constexpr char device_key_file[] = "device.key";

base::Result<p2p::SecretKey> load_or_make_device_key(const std::filesystem::path& data_dir);

}  // namespace identity
