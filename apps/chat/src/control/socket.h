#pragma once
// The local socket through which the document tool reaches the process that holds a
// workspace open (a window, or a device serving it), instead of failing on its lock.
//
// One socket a workspace file, named by a hash of the file's path, in a directory only its
// user may enter ("$XDG_RUNTIME_DIR/ruvo-chat", or "/tmp/ruvo-chat-UID" where that is not
// set); a caller of another user is hung up on. A call is the tool's command line, a reply
// what the tool would have printed and its exit status: each a 4-byte big-endian length and
// a JSON body.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace chat::control {

struct Reply {
  int status = 0;  // the tool's exit status
  std::string out;
  std::string err;
  bool operator==(const Reply&) const = default;
};

// Bounds on what crosses the socket: a call is a command line, a reply may be a whole
// document's dump.
inline constexpr uint32_t max_call_bytes = 1u << 20;
inline constexpr uint32_t max_reply_bytes = 1u << 30;

// Where the socket for the workspace in `document` is.
std::filesystem::path socket_path(const std::filesystem::path& document);

// The wire form, for the server, the caller and the fuzzer. A body that is not one is refused.
std::string encode_call(const std::vector<std::string>& args);
base::Result<std::vector<std::string>> decode_call(std::string_view body);
std::string encode_reply(const Reply& reply);
base::Result<Reply> decode_reply(std::string_view body);

// Listens on a background thread; the calls are answered on the owner's thread, which is
// woken for them. At most `max_callers` are connected at once and `max_waiting` calls wait;
// a caller that does not finish its call within seconds is hung up on, and one whose call
// is not answered within a minute is told so.
class Server {
 public:
  static constexpr size_t max_callers = 16;
  static constexpr size_t max_waiting = 32;

  using Handler = std::function<Reply(const std::vector<std::string>& args)>;

  // Fails when the socket cannot be made, or another process answers for the workspace.
  static base::Result<std::unique_ptr<Server>> listen(const std::filesystem::path& document);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Called from the server's thread whenever a call comes to wait; null for none.
  void set_waker(std::function<void()> wake);
  // Answers the calls waiting now, on this thread. True when there were some.
  bool answer(const Handler& handler);
  const std::filesystem::path& path() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The reply of the process that holds the workspace open; nothing when no process does (no
// socket, or nobody listening on it); an error when one does but the call failed.
base::Result<std::optional<Reply>> call(const std::filesystem::path& document, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = std::chrono::minutes(2));

}  // namespace chat::control
