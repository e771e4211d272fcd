/*
 * Joining a shared workspace happens in two steps. prepare_join renames the current workspace file
 * and its ".actor" companion aside under a timestamped name, then privately writes the trimmed
 * invite into the data directory. pending_join reads that invite back, and forget_join drops it.
 * cancel_join deletes whatever workspace now sits at the path and renames the newest set-aside
 * copy back. Both preparing and cancelling hold the document lock for the whole call.
 */
#include "share/joining.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "identity/atomic_file.h"
#include "ruvo_ui/persist.h"
#include "share/shared_workspace.h"

namespace chat {

namespace fs = std::filesystem;

// Returns a view into text, so text must outlive the result. Text that is all whitespace gives an
// empty view. For example, "  abc\n" has first = 2 and last = 4, giving a length of 3 and the
// result "abc".
std::string_view trim_invite(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

namespace {

// An empty optional means there was no file to move. The new name is
// "<stem>-before-join-<stamp><ext>".
base::Result<std::optional<fs::path>> set_aside(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<fs::path>{};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = file.stem().string() + "-before-join-" + stamp;
  fs::path aside = file.parent_path() / (stem + file.extension().string());
  // A second join within the same second would collide with the first name, so -2, -3 and so on
  // are tried until one is free.
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = file.parent_path() / (stem + "-" + std::to_string(n) + file.extension().string());
  }
  fs::rename(file, aside, ec);
  if (ec) return base::err("the workspace could not be set aside: " + ec.message());
  // The actor goes with the history it wrote: the joined workspace is written as a new one,
  // so that no sequence number of the old history is used twice.
  const fs::path actor = file.string() + ".actor";
  if (fs::exists(actor, ec)) fs::rename(actor, aside.string() + ".actor", ec);
  return std::optional<fs::path>{aside};
}

}  // namespace

// On an InUse lock the error kind is kept but the message tells the user what to do.
base::Result<std::optional<fs::path>> prepare_join(const fs::path& file, std::string_view invite_text) {
  auto lock = ruvo_ui::persist::lock_document(file);
  if (const auto* e = std::get_if<base::Error>(&lock)) {
    if (e->kind == base::ErrorKind::InUse) {
      return base::err("the workspace is open in another window or tool: close it, then join", e->kind);
    }
    return *e;
  }
  auto aside = set_aside(file);
  // A failed set-aside is returned as it is, and no invite is written.
  if (!aside) return aside;
  const std::string_view invite = trim_invite(invite_text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(invite.data());
  auto kept = atomic_file::write_private(data_dir_of(file) / pending_join_file_name, {bytes, invite.size()});
  if (!kept) return kept.failure();
  return aside;
}

base::Result<void> cancel_join(const fs::path& file) {
  auto lock = ruvo_ui::persist::lock_document(file);
  if (const auto* e = std::get_if<base::Error>(&lock)) return *e;
  // The newest set aside: the names sort by the time they were made.
  const std::string prefix = file.stem().string() + "-before-join-";
  std::optional<fs::path> newest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || entry.path().extension() != file.extension()) continue;
    if (!newest || name > newest->filename().string()) newest = entry.path();
  }
  // These removals ignore errors, so missing files are fine. When nothing was set aside, the
  // workspace at this path is simply removed.
  for (const std::string suffix : {"", ".actor"}) fs::remove(file.string() + suffix, ec);
  if (newest) {
    fs::rename(*newest, file, ec);
    if (ec) return base::err("the workspace set aside could not be put back: " + ec.message());
    fs::rename(newest->string() + ".actor", file.string() + ".actor", ec);
  }
  forget_join(data_dir_of(file));
  return {};
}

// Only the first 4096 bytes are read. A missing or unparsable file gives nullopt rather than an
// error.
std::optional<replica::Invite> pending_join(const fs::path& data_dir) {
  std::ifstream in(data_dir / pending_join_file_name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto invite = replica::parse_invite(trim_invite(text));
  if (!invite) return std::nullopt;
  return *invite;
}

void forget_join(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / pending_join_file_name, ec);
}

}  // namespace chat
