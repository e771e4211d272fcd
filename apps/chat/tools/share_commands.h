#pragma once
// The tool's commands that put a workspace on the network: serving it to its member devices,
// inviting people and joining with an invite, and the devices it is shared with.

#include <filesystem>
#include <string>
#include <vector>

namespace chat {

// serve FILE [--host H] [--port P] [--invite]: until SIGINT or SIGTERM.
int serve_command(const std::filesystem::path& file, const std::vector<std::string>& flags);
// join DIR INVITE [--host H] [--port P] [--wait SECONDS]: then serves, as above.
int join_command(const std::filesystem::path& dir, const std::string& invite, const std::vector<std::string>& flags);
// invite FILE [--host H] [--port P]: prints a new invite (sharing the workspace first if it
// is not yet); whoever holds it can join while the workspace is served or open.
int invite_command(const std::filesystem::path& file, const std::vector<std::string>& flags);
// remove-device FILE KEY: refuses a device from now on.
int remove_device_command(const std::filesystem::path& file, const std::string& key);

}  // namespace chat
