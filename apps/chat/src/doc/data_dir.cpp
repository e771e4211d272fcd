/*
 * Finds the data directory from environment variables read through a replaceable reader, with
 * process_env supplying the real environment.
 */
#include "doc/data_dir.h"

#include <cstdlib>
#include <string>

namespace chat {

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::filesystem::path> resolve_data_dir(const EnvReader& env) {
  // Even an empty RUVO_CHAT_DATA is returned as it is, giving an empty path.
  if (auto explicit_dir = env("RUVO_CHAT_DATA")) return std::filesystem::path(*explicit_dir);
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "ruvo-chat";
  }
  // HOME only needs to be non-empty; it need not be absolute.
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local/share" / "ruvo-chat";
  }
  return std::nullopt;
}

}  // namespace chat
