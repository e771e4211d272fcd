#pragma once
// The document tool's commands that read a workspace or change it by one action, answered
// alike by the tool on the file and by the process that holds the workspace open, for a
// caller on its socket.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/socket.h"
#include "crdt/document.h"
#include "model/chat_action.h"
#include "p2p/keys.h"

namespace chat::control {

inline constexpr int exit_file = 1;   // the file could not be read, locked or written
inline constexpr int exit_usage = 2;  // the command line or the action was wrong

extern const char* const usage;

// Who answers, and how it changes the workspace it holds.
struct Holder {
  const crdt::Document& doc;
  std::filesystem::path file;  // the search index is kept beside it
  std::string local_person;    // whom "invoke" acts as, unless told otherwise
  // Applies one chat action and keeps it; the reason when it could not.
  std::function<base::Result<void>(const ChatAction&)> apply;
  // For a holder that shares the workspace: a new invite, and refusing a device from now on.
  std::function<base::Result<std::string>()> invite;
  std::function<base::Result<void>(const p2p::PublicKey& device)> remove_device;
  // Saves what a command changed before its reply goes, for a holder that saves in the
  // background: the caller may count on a change from the moment it hears it was made.
  std::function<void()> keep;
};

// Whether `answer` takes the command: dump, view, resources, search, apply, invoke and
// devices, and invite and remove-device where the holder can.
bool answers(std::string_view command);
// Whether the command line is one of those, with as many arguments as it takes.
bool well_formed(const std::vector<std::string>& call);
// Whether the command may change the workspace (the tool then takes the file's lock).
bool changes(std::string_view command);

// `args` is the command line after the file: the command, then its own.
Reply answer(const Holder& holder, const std::vector<std::string>& args);

}  // namespace chat::control
