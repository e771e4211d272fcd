#pragma once
// Joining a workspace from the window: the data directory's own workspace is set aside (kept,
// never merged into the joined one), and the invite waits in the data directory until the
// inviter has let this device in, so that a restart carries on with the join.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "replica/invite.h"

namespace chat {

inline constexpr std::string_view pending_join_file_name = "join-invite";

// An invite as pasted, without the spaces and line ends around it.
std::string_view trim_invite(std::string_view text);

// Moves the workspace file at `file` (with the actor it was written as) to a name of its
// own beside it, "workspace-before-join-YYYYMMDD-HHMMSS.automerge", and returns that path;
// nothing when there was no file. The file's lock must be held or known free.
base::Result<std::optional<std::filesystem::path>> set_aside_for_join(const std::filesystem::path& file);

// Keeps `invite_text` in the data directory (user-only), to be taken up at the next start.
base::Result<void> remember_join(const std::filesystem::path& data_dir, std::string_view invite_text);
// The invite kept there, if any and if it still reads as one.
std::optional<replica::Invite> pending_join(const std::filesystem::path& data_dir);
void forget_join(const std::filesystem::path& data_dir);

}  // namespace chat
