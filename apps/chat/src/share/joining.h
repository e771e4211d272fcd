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

// Readies the data directory of the workspace file `file` to join with `invite_text`: the
// file (with the actor it was written as) moves to a name of its own beside it,
// "workspace-before-join-YYYYMMDD-HHMMSS.automerge", and the invite is kept (user-only) to
// be taken up when the program next opens the workspace. Returns where the file went, or
// nothing when there was none; refused while another process has the workspace open.
base::Result<std::optional<std::filesystem::path>> prepare_join(const std::filesystem::path& file,
                                                                std::string_view invite_text);
// Gives up a join that has not completed: the empty workspace made for it goes, and the one
// set aside for it last (if any) takes its place again, with its actor. Refused while
// another process has the workspace open; the caller holds no session on it meanwhile.
base::Result<void> cancel_join(const std::filesystem::path& file);
// The invite kept there, if any and if it still reads as one.
std::optional<replica::Invite> pending_join(const std::filesystem::path& data_dir);
void forget_join(const std::filesystem::path& data_dir);

}  // namespace chat
