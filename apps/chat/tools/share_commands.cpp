#include "share_commands.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "control/commands.h"
#include "doc/apply.h"
#include "doc/data_dir.h"
#include "doc/identity.h"
#include "doc/view.h"
#include "mirvane/fs_blobstore.h"
#include "replica/membership.h"
#include "ruvo_ui/persist.h"
#include "share/shared_workspace.h"

namespace chat {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

volatile std::sig_atomic_t stop_asked = 0;
void ask_to_stop(int) { stop_asked = 1; }

struct Flags {
  // A device that serves keeps the workspace's attachments too, in the app's own store.
  SharedWorkspace::Options network{.blobs = mirvane::blobstore::FsBlobStore::open_default()};
  bool invite = false;
  std::chrono::seconds wait{30};
};

std::optional<Flags> read_flags(const std::vector<std::string>& args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--invite") {
      f.invite = true;
    } else if (args[i] == "--host" && has_value) {
      f.network.host = args[++i];
    } else if ((args[i] == "--port" || args[i] == "--wait") && has_value) {
      const std::string& v = args[++i];
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      const int n = std::stoi(v);
      if (args[i - 1] == "--port") {
        if (n > 65535) return std::nullopt;
        f.network.port = static_cast<uint16_t>(n);
      } else {
        f.wait = std::chrono::seconds(n);
      }
    } else {
      return std::nullopt;
    }
  }
  return f;
}

void say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// Whether another process holds the file now (looking takes the lock for a moment).
bool held_elsewhere(const fs::path& file) {
  auto lock = ruvo_ui::persist::lock_document(file);
  const auto* why = std::get_if<base::Error>(&lock);
  return why && why->kind == base::ErrorKind::InUse;
}

// The workspace file, locked and kept saved; refused when it cannot be saved (another
// process holds it, or it cannot be read).
base::Result<ruvo_ui::persist::Handle> open_file(const fs::path& file) {
  // Another command holds the file for a moment while it writes one change: waited out,
  // for up to three seconds. It may take the file again between a look and the open, so an
  // open that found it taken is tried again as well.
  for (int tries = 0;; ++tries) {
    const bool may_wait = tries < 30;
    if (may_wait && held_elsewhere(file)) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    auto session = ruvo_ui::persist::open_migrating({"io.ruvo.chat"}, {}, file);
    auto notice = session->take_notice();
    if (session->path()) return session;
    if (!may_wait || !held_elsewhere(file)) return base::err(notice.value_or("the workspace cannot be saved"));
    std::this_thread::sleep_for(100ms);
  }
}

int failed(const std::string& why) {
  fmt::print(stderr, "ruvo-chat-doc: {}\n", why);
  return exit_failed;
}

// Pumps until asked to stop, saving what comes in, and says who comes and goes. With
// `until_joined`, gives up when the workspace has not let this device in by then. Answers
// the tool's commands on the workspace's socket meanwhile.
int run(const fs::path& file, ruvo_ui::persist::Session& session, SharedWorkspace& shared,
        std::optional<std::chrono::steady_clock::time_point> until_joined) {
  std::signal(SIGINT, ask_to_stop);
  std::signal(SIGTERM, ask_to_stop);
  // Between turns the loop sleeps until something arrives, or a tenth of a second passes
  // for the replicator's own timers.
  std::mutex mu;
  std::condition_variable arrived;
  bool woken = false;
  const auto wake = [&] {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    arrived.notify_one();
  };
  shared.on_arrival(wake);
  auto listening = control::Server::listen(file);
  if (!listening)
    fmt::print(stderr, "ruvo-chat-doc: the other commands cannot reach this one: {}\n", listening.error());
  const std::unique_ptr<control::Server> calls = listening ? std::move(*listening) : nullptr;
  if (calls) calls->set_waker(wake);
  struct Unhook {
    SharedWorkspace& s;
    control::Server* calls;
    ~Unhook() {
      s.on_arrival(nullptr);
      if (calls) calls->set_waker(nullptr);
    }
  } unhook{shared, calls.get()};
  const control::Holder holder{
      .doc = session.doc(),
      .file = file,
      .local_person = load_local_identity().id,
      .apply = [&](const ChatAction& action) -> base::Result<void> {
        auto tx = session.doc().transaction();
        apply_chat_action(action, tx);
        return {};
      },
      .invite = [&]() -> base::Result<std::string> {
        auto invite = shared.invite(invite_lifetime);
        if (!invite) return invite.failure();
        return replica::serialize_invite(*invite);
      },
      .remove_device = [&](const p2p::PublicKey& device) { return shared.remove_device(device); },
      .keep = [&] {
        session.note_changes();
        session.flush();
      }};
  std::set<std::string> connected;
  bool was_joined = shared.joined();
  // A device that serves keeps every attachment: what it lacks is asked for when the
  // workspace has changed, at most every few seconds (reading all messages is not free).
  std::vector<crdt::ChangeHash> blobs_read_at;
  auto blobs_due = std::chrono::steady_clock::now();
  uint64_t refusals_said = 0;
  while (!stop_asked) {
    if (calls) calls->answer([&](const std::vector<std::string>& args) { return control::answer(holder, args); });
    shared.pump();
    session.note_changes();
    if (const auto now = std::chrono::steady_clock::now(); shared.joined() && now >= blobs_due) {
      if (auto heads = session.doc().heads(); heads != blobs_read_at) {
        for (const std::string& blob : blobs_in_use(session.doc())) shared.want_blob(blob);
        blobs_read_at = std::move(heads);
      }
      blobs_due = now + 5s;
    }
    if (!was_joined && shared.joined()) {
      was_joined = true;
      say("joined");
    }
    if (until_joined && !was_joined && std::chrono::steady_clock::now() > *until_joined) {
      fmt::print(stderr, "ruvo-chat-doc: the inviter did not let this device in (the invite may be used, expired "
                         "or not the workspace's, or the inviter is not running)\n");
      session.flush();
      return exit_failed;
    }
    for (const auto& peer : shared.peers()) {
      const std::string key = p2p::to_text(peer.key);
      if (peer.connected && connected.insert(key).second) say("connected " + key);
      if (!peer.connected && connected.erase(key)) say("disconnected " + key);
    }
    // The newest refusals, as many as are kept, each said once.
    const replica::Replicator& r = shared.replicator();
    const std::vector<std::string>& kept = r.refused_invitations();
    for (; refusals_said < r.refused_invitations_in_all(); ++refusals_said) {
      const uint64_t back = r.refused_invitations_in_all() - refusals_said;
      if (back <= kept.size()) say("refused a join: " + kept[kept.size() - back]);
    }
    std::unique_lock lock(mu);
    arrived.wait_for(lock, 100ms, [&] { return woken; });
    woken = false;
  }
  session.note_changes();
  session.flush();
  return 0;
}

// The workspace file opened and shared from this device (founding the share if it was not).
struct Shared {
  ruvo_ui::persist::Handle session;
  std::unique_ptr<SharedWorkspace> workspace;
};
base::Result<Shared> open_shared(const fs::path& file, const Flags& flags) {
  auto session = open_file(file);
  if (!session) return session.failure();
  auto shared = SharedWorkspace::open((*session)->doc(), data_dir_of(file), load_local_identity().id, flags.network);
  if (!shared) return shared.failure();
  return Shared{std::move(*session), std::move(*shared)};
}

}  // namespace

int invite_command(const fs::path& file, const std::vector<std::string>& args) {
  const auto flags = read_flags(args);
  if (!flags || flags->invite) {
    fmt::print(stderr, "ruvo-chat-doc: invite FILE [--host H] [--port P]\n");
    return exit_usage;
  }
  // Shared from here if it was not yet, at the address the device has (or gets) for it.
  auto shared = open_shared(file, *flags);
  if (!shared) return failed(shared.error());
  auto invite = shared->workspace->invite(invite_lifetime);
  if (!invite) return failed(invite.error());
  shared->session->note_changes();
  shared->session->flush();
  say(replica::serialize_invite(*invite));
  return 0;
}

int remove_device_command(const fs::path& file, const std::string& key_text) {
  const auto key = p2p::public_key_from_text(key_text);
  if (!key) {
    fmt::print(stderr, "ruvo-chat-doc: remove-device FILE DEVICE: DEVICE is a device's key as devices prints it\n");
    return exit_usage;
  }
  auto session = open_file(file);
  if (!session) return failed(session.error());
  crdt::Document& doc = (*session)->doc();
  const auto recorded = replica::devices(doc);
  if (std::none_of(recorded.begin(), recorded.end(), [&](const auto& d) { return d.key == *key; })) {
    return failed("no such device in this workspace");
  }
  if (auto signing = sign_as_this_device(doc, data_dir_of(file)); !signing || !*signing) {
    return failed(signing ? "this device is not a member of the workspace, so it cannot remove one" : signing.error());
  }
  {
    auto tx = doc.transaction();
    if (auto removed = replica::remove_device(tx, *key); !removed) return failed(removed.error());
  }
  (*session)->note_changes();
  (*session)->flush();
  say("removed " + key_text + "; the others refuse it once this change reaches them");
  return 0;
}

int serve_command(const fs::path& file, const std::vector<std::string>& args) {
  const auto flags = read_flags(args);
  if (!flags) {
    fmt::print(stderr, "ruvo-chat-doc: serve FILE [--host H] [--port P] [--invite]\n");
    return exit_usage;
  }
  auto shared = open_shared(file, *flags);
  if (!shared) return failed(shared.error());
  say("ticket " + p2p::serialize_ticket(shared->workspace->ticket()));
  if (flags->invite) {
    auto invite = shared->workspace->invite(invite_lifetime);
    if (!invite) return failed(invite.error());
    say("invite " + replica::serialize_invite(*invite));
  }
  shared->session->note_changes();
  return run(file, *shared->session, *shared->workspace, std::nullopt);
}

int join_command(const fs::path& dir, const std::string& invite_text, const std::vector<std::string>& args) {
  const auto flags = read_flags(args);
  const auto invite = replica::parse_invite(invite_text);
  if (!flags || !invite) {
    fmt::print(stderr, "ruvo-chat-doc: join DIR INVITE [--host H] [--port P] [--wait SECONDS]{}\n",
               invite ? "" : ": " + invite.error());
    return exit_usage;
  }
  const fs::path file = dir / document_file_name;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    fmt::print(stderr, "ruvo-chat-doc: {} holds a workspace already; join into a directory of its own\n", dir.string());
    return exit_usage;
  }
  auto session = open_file(file);
  if (!session) return failed(session.error());
  auto shared = SharedWorkspace::join((*session)->doc(), dir, load_local_identity().id, *invite, flags->network);
  if (!shared) return failed(shared.error());
  const int status = run(file, **session, **shared, std::chrono::steady_clock::now() + flags->wait);
  if (status != 0) {
    // Nothing came: the empty workspace made for the join goes, so that it can be tried again.
    shared->reset();
    session->reset();
    for (const char* suffix : {"", ".actor", ".lock"}) fs::remove(file.string() + suffix, ec);
  }
  return status;
}

}  // namespace chat
