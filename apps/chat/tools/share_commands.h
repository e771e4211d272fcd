#pragma once
// The tool's commands that put a workspace on the network: serving it to its member devices,
// and joining one with an invite.

#include <filesystem>
#include <string>
#include <vector>

namespace chat {

// serve FILE [--host H] [--port P] [--invite]: until SIGINT or SIGTERM.
int serve_command(const std::filesystem::path& file, const std::vector<std::string>& flags);
// join DIR INVITE [--host H] [--port P] [--wait SECONDS]: then serves, as above.
int join_command(const std::filesystem::path& dir, const std::string& invite, const std::vector<std::string>& flags);

}  // namespace chat
