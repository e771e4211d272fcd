// ruvo-chat-doc: the workspace document file from the command line, for scripts, agents,
// backups and debugging.
//
// While a window or a serving device holds the workspace open, the commands that read it or
// change it by one action go to that process over its local socket. Otherwise every command
// that changes the file takes the same lock as the application, reads the whole file
// strictly, and saves only once the change is complete: an error leaves the file as it was.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "actions/search_file.h"
#include "control/commands.h"
#include "crdt/storage.h"
#include "doc/apply.h"
#include "doc/data_dir.h"
#include "doc/identity.h"
#include "doc/seed.h"
#include "document_file.h"
#include "identity/atomic_file.h"
#include "ruvo_ui/persist.h"
#include "share/shared_workspace.h"
#include "share_commands.h"

namespace chat {
namespace {

using control::exit_file;
using control::exit_usage;
using control::usage;
namespace fs = std::filesystem;

int print(const control::Reply& reply) {
  fmt::print("{}", reply.out);
  fmt::print(stderr, "{}", reply.err);
  return reply.status;
}

// The process ends soon after a command, and the kernel takes a large document's memory
// back at once, where freeing it object by object takes tens of milliseconds: documents
// are kept to the end, and main leaves without running destructors.
crdt::Document& keep_until_exit(std::unique_ptr<crdt::Document> doc) { return *doc.release(); }

// Runs `edit` on the file, locked (by `lock`), read whole and writing as this device, and
// saves what it added. The chat actions it applies, when it says which, are followed in the
// search index beside the file where that is cheap.
template <class Edit>
int change_document(const fs::path& path, ruvo_ui::persist::DocumentLock, bool create, Edit&& edit) {
  DocumentFile file;
  std::error_code ec;
  const bool fresh = create && !fs::exists(path, ec);
  if (fresh) {
    file.doc = std::make_unique<crdt::Document>();
  } else {
    auto read = read_document_file(path);
    if (!read) {
      fmt::print(stderr, "ruvo-chat-doc: {}\n", read.error());
      return exit_file;
    }
    file = std::move(*read);
  }
  // The tool writes as the device, like the window: it holds the same lock; and in a shared
  // workspace it signs as the device, or the other members would refuse what it writes.
  file.doc->set_actor(ruvo_ui::persist::device_actor(path).value_or(crdt::ActorId::random()));
  if (auto signing = sign_as_this_device(*file.doc, data_dir_of(path)); !signing) {
    fmt::print(stderr, "ruvo-chat-doc: {}\n", signing.error());
    return exit_file;
  }
  const size_t before = file.doc->change_count();
  const std::string stamp_before = search_stamp(*file.doc);
  std::vector<ChatAction> applied;
  if (const int status = edit(*file.doc, applied); status != 0) return status;
  if (file.doc->change_count() == before && !fresh) return 0;
  const auto written =
      fresh ? atomic_file::write_creating_parent(path, crdt::save(*file.doc)) : save_new_changes(path, file, before);
  crdt::Document& doc = keep_until_exit(std::move(file.doc));
  if (!written) {
    fmt::print(stderr, "ruvo-chat-doc: cannot write {}: {}\n", path.string(), written.error());
    return exit_file;
  }
  if (applied.size() == 1) follow_action_in_index_file(search_index_path(path), stamp_before, doc, applied[0]);
  return 0;
}

// A command that reads the file or changes it by one action, run here: nothing when another
// process holds the file's lock, unless this is the `last_try`.
std::optional<int> answer_here(const fs::path& path, const std::vector<std::string>& call, bool last_try) {
  const std::string& command = call[0];
  if (!control::changes(command)) {
    auto file = read_document_file(path);
    if (!file) {
      fmt::print(stderr, "ruvo-chat-doc: {}\n", file.error());
      return exit_file;
    }
    const crdt::Document& doc = keep_until_exit(std::move(file->doc));
    return print(control::answer({.doc = doc, .file = path, .local_person = load_local_identity().id}, call));
  }
  auto lock = ruvo_ui::persist::lock_document(path);
  if (auto* why = std::get_if<base::Error>(&lock)) {
    if (why->kind == base::ErrorKind::InUse && !last_try) return std::nullopt;
    fmt::print(stderr, "ruvo-chat-doc: cannot lock {}: {}\n", path.string(), why->text);
    return exit_file;
  }
  const std::vector<std::string> rest(call.begin() + 1, call.end());
  if (command == "invite" || command == "remove-device") {
    lock = base::Error{};  // the share commands open the workspace as the window does, lock and all
    return command == "invite" ? invite_command(path, rest) : remove_device_command(path, rest[0]);
  }
  return change_document(
      path, std::move(std::get<0>(lock)), false, [&](crdt::Document& doc, std::vector<ChatAction>& applied) {
        const auto apply = [&](const ChatAction& action) -> base::Result<void> {
          auto tx = doc.transaction();
          apply_chat_action(action, tx);
          tx.commit();
          applied.push_back(action);
          return {};
        };
        const control::Holder holder{.doc = doc, .file = path, .local_person = load_local_identity().id, .apply = apply};
        return print(control::answer(holder, call));
      });
}

int run(const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  if (args.size() < 2) {
    fmt::print(stderr, "{}", usage);
    return exit_usage;
  }
  const std::string& command = args[0];
  const fs::path path = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  if (control::answers(command)) {
    std::vector<std::string> call = rest;
    call.insert(call.begin(), command);
    if (!control::well_formed(call)) {
      fmt::print(stderr, "{}", usage);
      return exit_usage;
    }
    // The process holding the workspace open answers, or, when none does, the file here.
    // A window starting takes the lock a moment before it listens, and one closing stops
    // listening a moment before it lets go: the lock held by a process that does not
    // answer is tried again for a while.
    for (int attempt = 0;; ++attempt) {
      auto reply = control::call(path, call);
      if (!reply) {
        fmt::print(stderr, "ruvo-chat-doc: {}\n", reply.error());
        return exit_file;
      }
      if (*reply) return print(**reply);
      if (auto status = answer_here(path, call, attempt == 20)) return *status;
      std::this_thread::sleep_for(100ms);
    }
  }
  if (command == "serve") return serve_command(path, rest);
  if (command == "join" && !rest.empty()) {
    return join_command(path, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (command == "seed" && rest.size() == 1 && (rest[0] == "home" || rest[0] == "demo")) {
    auto lock = ruvo_ui::persist::lock_document(path);
    if (auto* why = std::get_if<base::Error>(&lock)) {
      fmt::print(stderr, "ruvo-chat-doc: cannot lock {}: {}\n", path.string(), why->text);
      return exit_file;
    }
    const bool home = rest[0] == "home";
    return change_document(path, std::move(std::get<0>(lock)), true,
                           [&](crdt::Document& doc, std::vector<ChatAction>&) {
                             auto tx = doc.transaction();
                             if (home) {
                               seed_home(tx, load_local_identity());
                             } else {
                               seed_demo(tx);
                             }
                             return 0;
                           });
  }
  fmt::print(stderr, "{}", usage);
  return exit_usage;
}

}  // namespace
}  // namespace chat

int main(int argc, char** argv) {
  const int status = chat::run(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  std::_Exit(status);
}
