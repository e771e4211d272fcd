#pragma once
// Where this installation keeps its workspace document and peer id.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace chat {

// Reads one environment variable: nothing when unset (an empty value is a value).
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvReader process_env();

// RUVO_CHAT_DATA exactly when set (even empty); else the XDG data home + "ruvo-chat"; else
// the home directory + ".local/share/ruvo-chat"; else none.
std::optional<std::filesystem::path> resolve_data_dir(const EnvReader& env = process_env());

// The document file's name inside the data directory.
inline constexpr std::string_view document_file_name = "workspace.automerge";

}  // namespace chat
