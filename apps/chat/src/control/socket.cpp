/*
 * Carries a document-tool command line from a caller process to the process holding the workspace,
 * over one Unix socket per workspace file, and carries its reply back. Server::listen claims the
 * socket, clearing one left by a process that no longer listens, and starts a thread whose poll
 * loop accepts same-user callers and reads one length-prefixed JSON call from each. Each call is
 * queued under a mutex, and the owner's thread is woken through the waker. The owner then runs
 * Server::answer, which handles the queued calls, posts framed replies back and nudges the loop
 * through a pipe. The loop writes each reply and hangs up, with a deadline for every stage. call()
 * is the other end: it connects, sends one frame and reads one frame.
 */
#include "control/socket.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/strict_json.h"

namespace chat::control {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each stage of a caller has its own deadline, enforced in run(): still sending past call_deadline
// or still unread past reply_deadline means a hang-up, and unanswered past answer_deadline means a
// status-1 reply instead.
constexpr auto call_deadline = 5s;     // to send the whole call once connected
constexpr auto answer_deadline = 60s;  // for the owner to answer it
constexpr auto reply_deadline = 30s;   // for the caller to read the reply

// Reads errno, so it must come straight after the failing system call, before anything else can
// change it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns one descriptor and closes it on reset or destruction; a moved-from Fd is left at -1, so a
// descriptor is never closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// XDG_RUNTIME_DIR is used only when set to an absolute path; when it is unset, empty or relative
// the name falls back to a per-uid one under /tmp, e.g. uid 1000 gives /tmp/ruvo-chat-1000.
fs::path socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && runtime[0] == '/' ? fs::path(runtime) / "ruvo-chat"
                                      : fs::path("/tmp") / ("ruvo-chat-" + std::to_string(::getuid()));
}

// The sockets' directory, made if missing; refused unless this user alone may enter it.
base::Result<fs::path> private_dir() {
  const fs::path dir = socket_dir();
  // EEXIST is accepted because the checks below decide whether an existing entry may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::err(sys_error("cannot make " + dir.string()));
  struct stat st {};
  // lstat does not follow a link, so a symlink placed at this path fails S_ISDIR and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return base::err(sys_error("cannot read " + dir.string()));
  // Any group or other permission bit refuses the directory: mode 0750 gives 0750 & 077 = 050, not
  // zero.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::err(dir.string() + " is not a directory of this user's alone");
  }
  return dir;
}

// sun_path must hold the path and its terminating NUL, hence the >= test; the memcpy copies
// size()+1 bytes to bring that NUL along.
base::Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return base::err(path.string() + " is too long for a socket");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// SO_PEERCRED gives the peer's credentials as of its connect; both ends use it to refuse a peer
// running as another uid.
bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

// Appends n as 4 big-endian bytes, most significant first: 300 becomes 00 00 01 2C.
void put_length(std::string& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}
// Precondition: in holds at least 4 bytes, which whole_frame checks before calling.
uint32_t get_length(std::string_view in) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(in[i]);
  return n;
}
std::string framed(const std::string& body) {
  std::string out;
  out.reserve(body.size() + 4);
  put_length(out, body.size());
  return out + body;
}

// A frame's body once `buffer` holds all of it; nothing yet; or an error when its length
// passes `max`.
base::Result<std::optional<std::string_view>> whole_frame(const std::string& buffer, uint32_t max) {
  // With fewer than 4 bytes the length itself is incomplete, so this is "not yet", not an error.
  if (buffer.size() < 4) return std::optional<std::string_view>();
  const uint32_t n = get_length(buffer);
  // The length is checked as soon as the header is in, so an oversize frame is refused before its
  // body is buffered.
  if (n > max) return base::err("a message of " + std::to_string(n) + " bytes, over the bound");
  // The sum is in size_t, so a length near 2^32 cannot wrap. E.g. 10 buffered bytes with length 6
  // give 4 + 6 = 10 and the body is bytes 4 to 9; with length 7 it still waits.
  if (buffer.size() < 4 + size_t{n}) return std::optional<std::string_view>();
  // The view points into buffer and is valid only while buffer is unchanged.
  return std::optional<std::string_view>(std::string_view(buffer).substr(4, n));
}

}  // namespace

fs::path socket_path(const fs::path& document) {
  std::error_code ec;
  // absolute then weakly_canonical make different spellings of one file (relative, through "..",
  // through existing symlinked directories) give the same key; errors are swallowed in ec, so this
  // never fails.
  const std::string key = fs::weakly_canonical(fs::absolute(document, ec), ec).string();
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  // Only the first 16 of the 32 digest bytes are used, giving a 32-character hex name plus
  // ".sock".
  return socket_dir() / (base::to_hex(std::span(digest).first(16)) + ".sock");
}

// A call on the wire is a JSON array of the arguments, e.g. ["dump"].
std::string encode_call(const std::vector<std::string>& args) { return nlohmann::json(args).dump(); }

base::Result<std::vector<std::string>> decode_call(std::string_view body) {
  auto parsed = base::parse_strict_json(body, 2);
  auto* j = std::get_if<nlohmann::json>(&parsed);
  // A parse failure, a non-array and an empty array all give the same error as a non-string
  // element below.
  if (!j || !j->is_array() || j->empty()) return base::err("a call is a command line: a list of strings");
  std::vector<std::string> args;
  for (const auto& a : *j) {
    if (!a.is_string()) return base::err("a call is a command line: a list of strings");
    args.push_back(a.get<std::string>());
  }
  return args;
}

std::string encode_reply(const Reply& reply) {
  // The replace handler substitutes U+FFFD for invalid UTF-8 in out or err instead of throwing, so
  // whatever bytes a handler printed can still be encoded.
  return nlohmann::json{{"status", reply.status}, {"out", reply.out}, {"err", reply.err}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Reply> decode_reply(std::string_view body) {
  auto parsed = base::parse_strict_json(body, 2);
  auto* j = std::get_if<nlohmann::json>(&parsed);
  const auto bad = base::err("the reply is not one of this program's");
  // Exactly the three keys are required: an extra key or a missing one refuses the reply.
  if (!j || !j->is_object() || j->size() != 3) return bad;
  const auto status = j->find("status"), out = j->find("out"), err = j->find("err");
  if (status == j->end() || out == j->end() || err == j->end() || !status->is_number_integer() || !out->is_string() ||
      !err->is_string()) {
    return bad;
  }
  const auto code = status->get<int64_t>();
  // Statuses are bounded to 0..255, the range of a process exit status; -1 or 256 is refused.
  if (code < 0 || code > 255) return bad;
  return Reply{static_cast<int>(code), out->get<std::string>(), err->get<std::string>()};
}

// ---------------------------------------------------------------------------------------------
// The server.

struct Server::State {
  // Unlinked by the destructor only while the file there still has inode.
  fs::path path;
  // Recorded right after bind; 0 when that stat failed.
  ino_t inode = 0;
  Fd listener;
  Fd wake_read, wake_write;  // a pipe that wakes the thread: an answer is ready, or stop
  // Set by the destructor and read by run once per loop turn, after nudge has woken poll.
  std::atomic<bool> stopping{false};
  std::thread thread;

  // mu guards waker, waiting and answered, the fields below it that both the server thread and the
  // owner's thread change.
  std::mutex mu;
  std::function<void()> waker;
  // Calls read in full, with their caller's id, in arrival order, until answer takes them; at most
  // max_waiting long.
  std::deque<std::pair<uint64_t, std::vector<std::string>>> waiting;
  // Replies from answer, keyed by caller id, until run hands them to their callers.
  std::map<uint64_t, std::string> answered;  // framed

  // One connection. It moves Calling, then Waiting, then Replying, or goes straight from Calling
  // to Replying when its call is refused.
  struct Caller {
    Fd fd;
    // in gathers the call's bytes; out is the framed reply, and sent is how much of it has gone.
    std::string in, out;
    size_t sent = 0;
    uint64_t id = 0;
    enum class Stage { Calling, Waiting, Replying } stage = Stage::Calling;
    // When the current stage runs out, as run enforces.
    Clock::time_point deadline;
  };

  // The pipe is non-blocking, so a full pipe makes this write fail instead of block; unread bytes
  // already keep poll waking.
  void nudge() const {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(wake_write.fd, &c, 1);
  }

  // Hands a finished call to the owner, or replies at once when it is not one.
  void called(Caller& c, std::string_view body) {
    auto args = decode_call(body);
    // A malformed call gets status 2, the tool's usage exit, without reaching the owner.
    if (!args) return reply_now(c, Reply{2, "", "ruvo-chat-doc: " + args.error() + "\n"});
    std::function<void()> wake;
    {
      std::lock_guard lock(mu);
      // With max_waiting calls already queued, the caller gets status 1 at once instead of
      // queuing.
      if (waiting.size() >= max_waiting) {
        return reply_now(c, Reply{1, "", "ruvo-chat-doc: the workspace's process is busy; try again\n"});
      }
      waiting.emplace_back(c.id, std::move(*args));
      // The waker is copied under mu and called after releasing it, so a waker that itself takes
      // mu cannot deadlock here.
      wake = waker;
    }
    // The id queued with the call is what later links the owner's answer back to this caller.
    c.stage = Caller::Stage::Waiting;
    c.deadline = Clock::now() + answer_deadline;
    if (wake) wake();
  }

  // Replaces any output with the framed reply; it is sent once poll reports POLLOUT in a later
  // turn.
  static void reply_now(Caller& c, const Reply& r) {
    c.out = framed(encode_reply(r));
    c.stage = Caller::Stage::Replying;
    c.deadline = Clock::now() + reply_deadline;
  }

  // False when the caller is done with, or to be hung up on.
  bool serve(Caller& c, short revents) {
    // POLLERR and POLLNVAL are reported whatever events were asked for, so they end the caller in
    // any stage.
    if (revents & (POLLERR | POLLNVAL)) return false;
    if (c.stage == Caller::Stage::Calling && (revents & (POLLIN | POLLHUP))) {
      char buf[16384];
      const ssize_t n = ::read(c.fd.fd, buf, sizeof buf);
      // EAGAIN and EINTR leave the caller for the next turn; any other read error hangs up.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      c.in.append(buf, static_cast<size_t>(n));
      auto frame = whole_frame(c.in, max_call_bytes);
      // The call must be exactly one frame: bytes past it, or a length over max_call_bytes, hang
      // up without a reply. E.g. a header saying 10 followed by 12 bytes is refused.
      if (!frame || (*frame && c.in.size() != 4 + (*frame)->size())) return false;  // too long, or more than a call
      if (*frame) called(c, **frame);
    }
    // A waiting caller asks for no events, yet POLLHUP still arrives when it leaves; its call
    // stays queued, and the answer is later dropped in run because no caller has that id.
    if (c.stage == Caller::Stage::Waiting && (revents & POLLHUP)) return false;  // gone; the answer is dropped
    if (c.stage == Caller::Stage::Replying && (revents & POLLOUT)) {
      // MSG_NOSIGNAL makes a vanished reader give EPIPE instead of raising SIGPIPE.
      const ssize_t n = ::send(c.fd.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.sent += static_cast<size_t>(n);
      // Returns false once the last byte is sent, so run erases the caller and its Fd closes the
      // connection.
      return c.sent < c.out.size();
    }
    return true;
  }

  void run() {
    std::map<uint64_t, Caller> callers;
    uint64_t next_id = 1;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    // stopping is read only between turns; the destructor's nudge is what cuts a poll wait short.
    while (!stopping) {
      // Slots 0 and 1 are the listener and the wake pipe; callers follow from slot 2, in the order
      // kept in ids.
      fds.assign({{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}});
      ids.clear();
      auto soonest = Clock::now() + 1s;
      for (auto& [id, c] : callers) {
        const short events = c.stage == Caller::Stage::Calling    ? POLLIN
                             : c.stage == Caller::Stage::Replying ? POLLOUT
                                                                  : 0;
        fds.push_back({c.fd.fd, events, 0});
        ids.push_back(id);
        soonest = std::min(soonest, c.deadline);
      }
      // Sleeps until the nearest deadline, at most a second. The extra millisecond covers
      // truncation: 250.4 ms left gives 250 + 1 = 251, so poll wakes after the deadline. A passed
      // deadline gives 0 + 1.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
      // Only a poll error other than EINTR leaves the loop.
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0) + 1)) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char drain[256];
        // Reads until the non-blocking pipe is empty; a byte left in it would keep poll waking.
        while (::read(wake_read.fd, drain, sizeof drain) > 0) {
        }
        std::map<uint64_t, std::string> ready;
        {
          std::lock_guard lock(mu);
          // The swap takes every reply at once and releases mu before any caller is touched.
          ready.swap(answered);
        }
        for (auto& [id, framed_reply] : ready) {
          auto it = callers.find(id);
          // An answer is dropped when its caller is gone or no longer waiting, e.g. hung up, or
          // already told it timed out.
          if (it == callers.end() || it->second.stage != Caller::Stage::Waiting) continue;
          it->second.out = std::move(framed_reply);
          it->second.stage = Caller::Stage::Replying;
          it->second.deadline = Clock::now() + reply_deadline;
        }
      }
      // Walks ids so each revents is matched with the caller polled in that slot.
      for (size_t i = 0; i < ids.size(); ++i) {
        auto it = callers.find(ids[i]);
        if (it != callers.end() && fds[2 + i].revents && !serve(it->second, fds[2 + i].revents)) callers.erase(it);
      }
      const auto now = Clock::now();
      for (auto it = callers.begin(); it != callers.end();) {
        Caller& c = it->second;
        if (now < c.deadline) {
          ++it;
        } else if (c.stage == Caller::Stage::Waiting) {
          forget_waiting(c.id);
          reply_now(c, Reply{1, "", "ruvo-chat-doc: the workspace's process did not answer in time\n"});
          ++it;
        } else {
          it = callers.erase(it);
        }
      }
      // Accepting comes last, so a new caller joins the poll set only in the next turn; one
      // connection is accepted per turn.
      if (fds[0].revents & POLLIN) {
        Fd fd(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // A connection from another user, or one beyond max_callers, is closed at once by fd's
        // destructor, with no reply.
        if (fd.fd >= 0 && same_user(fd.fd) && callers.size() < max_callers) {
          // Ids only grow, so an answer cannot reach a later caller that took an earlier one's
          // place.
          const uint64_t id = next_id++;
          callers.emplace(id,
                          Caller{std::move(fd), {}, {}, 0, id, Caller::Stage::Calling, Clock::now() + call_deadline});
        }
      }
    }
  }

  // Runs on the server thread at a timeout; mu is needed because answer swaps waiting from the
  // owner's thread.
  void forget_waiting(uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(waiting, [&](const auto& w) { return w.first == id; });
  }
};

// The directory is made and checked before the socket path inside it is probed, removed or bound.
base::Result<std::unique_ptr<Server>> Server::listen(const fs::path& document) {
  if (auto dir = private_dir(); !dir) return dir.failure();
  const std::optional<fs::path> path = socket_path(document);
  auto addr = address_of(*path);
  if (!addr) return addr.failure();
  auto state = std::make_unique<State>();
  state->path = *path;
  // A socket left by a process that ended without taking it away answers nobody: it goes.
  // One that answers belongs to a process holding the workspace still.
  if (Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe.fd >= 0) {
    if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      return base::err("another process answers for this workspace already", base::ErrorKind::InUse);
    }
  }
  ::unlink(path->c_str());
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (state->listener.fd < 0) return base::err(sys_error("cannot make a socket"));
  // chmod narrows the socket file to 0600 inside the private directory; up to 16 connections may
  // wait to be accepted.
  if (::bind(state->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(path->c_str(), 0600) != 0 || ::listen(state->listener.fd, 16) != 0) {
    return base::err(sys_error("cannot listen on " + path->string()));
  }
  struct stat st {};
  // The inode lets the destructor tell its own socket from one another process bound later at the
  // same path.
  if (::stat(path->c_str(), &st) == 0) state->inode = st.st_ino;
  int pipe_fds[2];
  // Both ends are non-blocking: nudge never blocks, and run's drain loop stops once the pipe is
  // empty.
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) return base::err(sys_error("cannot make a pipe"));
  state->wake_read = Fd(pipe_fds[0]);
  state->wake_write = Fd(pipe_fds[1]);
  State* s = state.get();
  // The thread gets the raw State pointer; the State lives in the Server, whose destructor joins
  // the thread before freeing it.
  state->thread = std::thread([s] { s->run(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The thread ends first, and run's caller map goes with it, closing every connection still open.
Server::~Server() {
  state_->stopping = true;
  state_->nudge();
  state_->thread.join();
  // Only its own socket: never one a later holder of the workspace made in its place.
  struct stat st {};
  // A different inode means another process bound its own socket here, which is left in place.
  if (::stat(state_->path.c_str(), &st) == 0 && st.st_ino == state_->inode) ::unlink(state_->path.c_str());
}

// The waker is called on the server thread from called(), which copies it under mu.
void Server::set_waker(std::function<void()> wake) {
  std::lock_guard lock(state_->mu);
  state_->waker = std::move(wake);
}

// Takes every waiting call at once and runs handler on them in arrival order without holding mu,
// so the server thread keeps serving meanwhile.
bool Server::answer(const Handler& handler) {
  std::deque<std::pair<uint64_t, std::vector<std::string>>> calls;
  {
    std::lock_guard lock(state_->mu);
    calls.swap(state_->waiting);
  }
  if (calls.empty()) return false;
  for (auto& [id, args] : calls) {
    // Replies are framed here, so run only moves bytes.
    std::string reply = framed(encode_reply(handler(args)));
    std::lock_guard lock(state_->mu);
    state_->answered.emplace(id, std::move(reply));
  }
  // A single nudge after all the replies wakes run to hand them out; with nothing waiting, the
  // method returns false above without one.
  state_->nudge();
  return true;
}

const fs::path& Server::path() const { return state_->path; }

// ---------------------------------------------------------------------------------------------
// The caller.

base::Result<std::optional<Reply>> call(const fs::path& document, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  const std::optional<fs::path> path = socket_path(document);
  auto addr = address_of(*path);
  if (!addr) return addr.failure();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return base::err(sys_error("cannot make a socket"));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // ENOENT (no socket file) and ECONNREFUSED (a file with no listener) both mean no process
    // holds the workspace, reported as no reply instead of an error.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<Reply>();
    return base::err(sys_error("cannot reach the process holding the workspace"));
  }
  // A socket whose listener runs as another uid is refused before anything is sent.
  if (!same_user(fd.fd)) return base::err(path->string() + " is answered by another user");
  // One deadline covers sending the call and waiting for the reply.
  const auto deadline = Clock::now() + timeout;
  const auto wait_for = [&](short events) {
    pollfd p{fd.fd, events, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // False on timeout, on any poll error including EINTR, or once the deadline has passed.
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
  };
  const std::string request = framed(encode_call(args));
  // send may take only part of the frame; the loop continues from sent until it is all out.
  for (size_t sent = 0; sent < request.size();) {
    if (!wait_for(POLLOUT)) return base::err("the process holding the workspace does not take the call");
    const ssize_t n = ::send(fd.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR) return base::err(sys_error("the call to the workspace's process broke off"));
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string in;
  while (true) {
    // Checked before the first read too, where an empty buffer only means nothing yet; a header
    // over max_reply_bytes is an error at once.
    auto frame = whole_frame(in, max_reply_bytes);
    if (!frame) return base::err(frame.error());
    if (*frame) {
      auto reply = decode_reply(**frame);
      if (!reply) return reply.failure();
      // Bytes after the frame are ignored; fd closes the connection on return.
      return std::optional<Reply>(std::move(*reply));
    }
    if (!wait_for(POLLIN)) return base::err("the process holding the workspace did not reply in time");
    char buf[65536];
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // The server closes without a reply when it refuses the call's frame.
    if (n == 0) return base::err("the process holding the workspace hung up without a reply");
    if (n < 0 && errno != EINTR) return base::err(sys_error("the reply from the workspace's process broke off"));
    if (n > 0) in.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace chat::control
