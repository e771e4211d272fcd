// The local socket through which the tool reaches the process holding a workspace: calls
// answered on the owner's thread, callers who misbehave hung up on without holding up the
// others, a socket left by a dead process replaced, and nothing reachable by anyone else.

#include "control/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "scratch_dir.h"

namespace chat::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ControlSocket : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path document = scratch.path() / "workspace.automerge";
  void SetUp() override {
    fs::create_directory(scratch.path() / "run", ec);
    fs::permissions(scratch.path() / "run", fs::perms::owner_all, ec);
    ::setenv("XDG_RUNTIME_DIR", (scratch.path() / "run").c_str(), 1);
  }
  std::error_code ec;
};

// Answers calls as they come until `done`, the way a window's ticks do.
struct Owner {
  Server& server;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread thread{[this] {
    while (!done) {
      server.answer([&](const std::vector<std::string>& args) {
        ++answered;
        std::string joined;
        for (const auto& a : args) joined += "[" + a + "]";
        return Reply{args[0] == "fail" ? 1 : 0, joined, args[0] == "fail" ? "no\n" : ""};
      });
      std::this_thread::sleep_for(1ms);
    }
  }};
  ~Owner() {
    done = true;
    thread.join();
  }
};

int raw_connect(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST_F(ControlSocket, CallsAreAnsweredByTheOwnerWhileMisbehavingCallersAreHungUpOn) {
  EXPECT_FALSE(*call(document, {"view"})) << "nobody holds the workspace";

  auto server = Server::listen(document);
  ASSERT_TRUE(server) << server.error();
  std::atomic<int> woken{0};
  (*server)->set_waker([&] { ++woken; });
  Owner owner{**server};

  // Private: the directory is the user's alone, the socket too.
  struct stat st {};
  ASSERT_EQ(::stat((*server)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((*server)->path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A caller that connects and says nothing, and one that announces a call of 4 GiB, hold
  // nobody up; the second is hung up on at once.
  const int silent = raw_connect((*server)->path());
  const int greedy = raw_connect((*server)->path());
  const unsigned char huge[4] = {0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(::write(greedy, huge, 4), 4);
  pollfd hung_up{greedy, POLLIN, 0};
  EXPECT_EQ(::poll(&hung_up, 1, 1000), 1) << "not left to its deadline";
  char byte;
  EXPECT_EQ(::read(greedy, &byte, 1), 0);

  const std::string big(300'000, 'x');  // more than one read's worth each way
  const auto replies = [&](std::vector<std::string> args) {
    return std::async(std::launch::async, [&, args] { return call(document, args); });
  };
  auto a = replies({"view", "messages", "c_general"});
  auto b = replies({"fail"});
  auto c = replies({"apply", big});
  const auto ra = a.get(), rb = b.get(), rc = c.get();
  ASSERT_TRUE(ra && *ra) << (ra ? "" : ra.error());
  EXPECT_EQ(**ra, (Reply{0, "[view][messages][c_general]", ""}));
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(**rb, (Reply{1, "[fail]", "no\n"}));
  ASSERT_TRUE(rc && *rc);
  EXPECT_EQ((*rc)->out, "[apply][" + big + "]");
  EXPECT_EQ(owner.answered, 3);
  EXPECT_GE(woken, 3);
  ::close(silent);
  ::close(greedy);

  // Not a command line: told so, without the owner being asked.
  const int odd = raw_connect((*server)->path());
  const std::string body = R"({"args":"view"})";
  const unsigned char len[4] = {0, 0, 0, static_cast<unsigned char>(body.size())};
  ASSERT_EQ(::write(odd, len, 4), 4);
  ASSERT_EQ(::write(odd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  char reply[512];
  const ssize_t n = ::read(odd, reply, sizeof reply);
  ASSERT_GT(n, 4);
  const auto told = decode_reply(std::string_view(reply + 4, static_cast<size_t>(n - 4)));
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(told->status, 2);
  EXPECT_NE(told->err.find("a list of strings"), std::string::npos) << told->err;
  ::close(odd);
  EXPECT_EQ(owner.answered, 3);
}

TEST_F(ControlSocket, OneHolderAtATimeAndASocketLeftBehindIsReplaced) {
  fs::path path;
  {
    auto first = Server::listen(document);
    ASSERT_TRUE(first) << first.error();
    path = (*first)->path();
    const auto second = Server::listen(document);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error_kind(), base::ErrorKind::InUse);
  }
  EXPECT_FALSE(fs::exists(path)) << "a server takes its socket away";

  // A process killed outright leaves its socket: callers find nobody there, and the next
  // holder takes the name.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  const auto nobody = call(document, {"view"});
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_FALSE(*nobody);
  auto next = Server::listen(document);
  ASSERT_TRUE(next) << next.error();
  Owner owner{**next};
  const auto reply = call(document, {"dump"});
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->out, "[dump]");
  // The same workspace by another spelling of its path is the same socket.
  EXPECT_EQ(socket_path(scratch.path() / "." / "workspace.automerge"), (*next)->path());
}

TEST_F(ControlSocket, ADirectoryOthersMayEnterIsRefused) {
  const fs::path dir = scratch.path() / "run" / "ruvo-chat";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto server = Server::listen(document);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("not a directory of this user's alone"), std::string::npos) << server.error();
}

TEST(ControlCodec, OnlyCommandLinesAndWholeRepliesDecode) {
  for (const char* bad : {"", "[]", "{}", "[1]", R"(["a",2])", R"([["a"]])", "[\"a\"", R"("view")", "null"}) {
    EXPECT_FALSE(decode_call(bad)) << bad;
  }
  const auto args = decode_call(encode_call({"invoke", "chat.channel:c", "rename", "új név", "--as", "u"}));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"invoke", "chat.channel:c", "rename", "új név", "--as", "u"}));

  for (const char* bad : {"", "[]", R"({"status":0,"out":""})", R"({"status":0,"out":"","err":"","x":1})",
                          R"({"status":-1,"out":"","err":""})", R"({"status":256,"out":"","err":""})",
                          R"({"status":0.5,"out":"","err":""})", R"({"status":0,"out":1,"err":""})",
                          R"({"status":0,"out":"","err":"","status":1})"}) {
    EXPECT_FALSE(decode_reply(bad)) << bad;
  }
  const Reply r{2, "a\nb", "\x01 \"quoted\""};
  const auto back = decode_reply(encode_reply(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace chat::control
