// Bytes from a caller on the workspace's local socket: the server answers a whole call with
// one reply that reads back, hangs up on anything else, and keeps answering the next caller.
// With the first byte odd, the bodies alone: whatever decodes encodes to what decodes the same.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "control/socket.h"

namespace {

using chat::control::Reply;

struct World {
  std::filesystem::path dir;
  std::filesystem::path document;
  std::unique_ptr<chat::control::Server> server;
  std::atomic<bool> done{false};
  std::thread owner;

  World() {
    char pattern[] = "/tmp/ruvo-control-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    document = dir / "workspace.automerge";
    server = chat::control::Server::listen(document).value();
    owner = std::thread([this] {
      while (!done) {
        server->answer([](const std::vector<std::string>& args) { return Reply{0, std::to_string(args.size()), ""}; });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~World() {
    done = true;
    owner.join();
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

void send_raw(const World& w, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, w.server->path().c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string in;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) __builtin_trap();  // neither replied nor hung up
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (in.empty()) return;
  if (in.size() < 4) __builtin_trap();
  const uint32_t n =
      uint32_t(uint8_t(in[0])) << 24 | uint32_t(uint8_t(in[1])) << 16 | uint32_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
  if (in.size() != 4 + size_t{n} || !chat::control::decode_reply(std::string_view(in).substr(4))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    if (auto args = chat::control::decode_call(rest)) {
      auto again = chat::control::decode_call(chat::control::encode_call(*args));
      if (!again || *again != *args) __builtin_trap();
    }
    if (auto reply = chat::control::decode_reply(rest)) {
      auto again = chat::control::decode_reply(chat::control::encode_reply(*reply));
      if (!again || !(*again == *reply)) __builtin_trap();
    }
    return 0;
  }
  static World world;
  send_raw(world, rest);
  // A well-formed call is still answered.
  auto reply = chat::control::call(world.document, {"view", "people"});
  if (!reply || !*reply || (*reply)->out != "2") __builtin_trap();
  return 0;
}
