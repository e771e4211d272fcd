// Two devices on one machine sharing a workspace through the tool, as two real processes
// on 127.0.0.1: an invite, a join, edits made apart that meet when both serve again, and
// invites that let nobody in.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A running `ruvo-chat-doc`, its output read line by line.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    args.insert(args.begin(), RUVO_CHAT_DOC_BIN);
    const Child child = spawn_child(std::move(args));
    EXPECT_GE(child.out, 0) << "the tool did not start";
    pid_ = child.pid;
    fd_ = child.out;
  }
  ~Process() {
    if (pid_ > 0) stop();
    ::close(fd_);
  }
  // The first line that starts with `prefix`, waiting up to `limit`; empty if none came.
  std::string line_starting(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Ends it at once, as a crash or a power cut would.
  void kill_outright() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Asks it to stop, as a person would with Ctrl-C, and returns its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

int run(std::vector<std::string> args) {
  Process p(std::move(args));
  return p.wait();
}

std::string output_of(std::vector<std::string> args) {
  Process p(std::move(args));
  std::string all, line;
  while (!(line = p.line_starting("", 5s)).empty()) all += line + "\n";
  p.wait();
  return all;
}

std::string message(const std::string& id, const std::string& text) {
  return R"({"SendMessage":{"channel":"c_general","id":")" + id + R"(","author":"u_me","ts":1,"text":")" + text + R"("}})";
}

bool holds(const fs::path& file, const std::vector<std::string>& texts) {
  const std::string out = output_of({"view", file.string(), "messages", "c_general"});
  for (const auto& t : texts) {
    if (out.find("\"text\":\"" + t + "\"") == std::string::npos) return false;
  }
  return true;
}

// Ada's workspace, seeded, and where bo's will be.
struct TwoDevices {
  ScratchDir dir;
  const fs::path ada = dir.path() / "ada" / "workspace.automerge";
  const fs::path bo_dir = dir.path() / "bo";
  const fs::path bo = bo_dir / "workspace.automerge";
  TwoDevices() {
    fs::create_directories(ada.parent_path());
    EXPECT_EQ(run({"seed", ada.string(), "demo"}), 0);
  }
};

TEST(Sharing, TwoDevicesShareAWorkspaceAndEditsMadeApartMeet) {
  TwoDevices t;
  const auto& [dir, ada, bo_dir, bo] = t;
  ASSERT_EQ(run({"apply", ada.string(), message("m_first", "before anyone joined")}), 0);
  {
    Process serving({"serve", ada.string(), "--invite"});
    const std::string invite = serving.line_starting("invite ");
    ASSERT_FALSE(invite.empty());
    Process joining({"join", bo_dir.string(), invite.substr(7)});
    EXPECT_FALSE(joining.line_starting("joined").empty());
    EXPECT_EQ(joining.stop(), 0);
    EXPECT_EQ(serving.stop(), 0);
  }
  EXPECT_TRUE(holds(bo, {"before anyone joined"}));
  EXPECT_EQ(::access((bo_dir / "device.key").c_str(), F_OK), 0);

  // Apart, each writes (the tool signs as its device); serving again, they meet.
  ASSERT_EQ(run({"apply", ada.string(), message("m_ada", "written by ada while apart")}), 0);
  ASSERT_EQ(run({"apply", bo.string(), message("m_bo", "written by bo while apart")}), 0);
  Process serving_ada({"serve", ada.string()});
  Process serving_bo({"serve", bo.string()});
  const std::vector<std::string> both{"written by ada while apart", "written by bo while apart"};
  const auto until = Clock::now() + 15s;
  while (!(holds(ada, both) && holds(bo, both)) && Clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(holds(ada, both));
  EXPECT_TRUE(holds(bo, both));
  EXPECT_EQ(serving_ada.stop(), 0);
  EXPECT_EQ(serving_bo.stop(), 0);

  // An invite changed by one digit lets nobody in, and leaves nothing behind.
  Process serving({"serve", ada.string(), "--invite"});
  std::string invite = serving.line_starting("invite ").substr(7);
  ASSERT_FALSE(invite.empty());
  const size_t digit = invite.find("\"secret\":\"") + 10;
  invite[digit] = invite[digit] == '0' ? '1' : '0';
  const fs::path cy_dir = dir.path() / "cy";
  EXPECT_EQ(run({"join", cy_dir.string(), invite, "--wait", "2"}), 1);
  EXPECT_FALSE(serving.line_starting("refused a join: the invite is not one of this workspace's").empty());
  EXPECT_FALSE(fs::exists(cy_dir / "workspace.automerge"));
  EXPECT_EQ(serving.stop(), 0);
}

// The device's key in a ticket or an invite: …"id":"…"….
std::string key_in_ticket(const std::string& line) {
  const size_t at = line.find("\"id\":\"");
  return at == std::string::npos ? std::string() : line.substr(at + 6, 64);
}

// invite prints an invite without serving; a device removed from the command line is listed
// as removed and its writes no longer reach the others.
TEST(Sharing, InvitingAndRemovingADeviceFromTheCommandLine) {
  TwoDevices t;
  const auto& [dir, ada, bo_dir, bo] = t;
  const std::string invite = output_of({"invite", ada.string(), "--host", "127.0.0.1"});
  ASSERT_TRUE(invite.starts_with("{\"inviter\"")) << invite;
  const std::string ada_key = key_in_ticket(invite);
  {
    Process serving({"serve", ada.string()});
    Process joining({"join", bo_dir.string(), invite.substr(0, invite.size() - 1)});
    EXPECT_FALSE(joining.line_starting("joined").empty());
    EXPECT_EQ(joining.stop(), 0);
    EXPECT_EQ(serving.stop(), 0);
  }
  // Both devices are listed, each line starting with its key.
  std::string bo_key;
  std::istringstream devices(output_of({"devices", ada.string()}));
  for (std::string line; std::getline(devices, line);) {
    if (!line.starts_with(ada_key)) bo_key = line.substr(0, 64);
  }
  ASSERT_EQ(bo_key.size(), 64u);
  ASSERT_EQ(ada_key.size(), 64u);

  EXPECT_EQ(run({"remove-device", ada.string(), "00"}), 2);
  ASSERT_EQ(run({"remove-device", ada.string(), bo_key}), 0);
  EXPECT_NE(output_of({"devices", ada.string()}).find(bo_key + " "), std::string::npos);
  const std::string listed = output_of({"devices", ada.string()});
  EXPECT_NE(listed.find(" removed"), std::string::npos) << listed;

  ASSERT_EQ(run({"apply", bo.string(), message("m_bo", "written by a removed device")}), 0);
  Process serving_ada({"serve", ada.string()});
  Process serving_bo({"serve", bo.string()});
  std::this_thread::sleep_for(2s);  // time enough for a member to have taken it (see above)
  EXPECT_FALSE(holds(ada, {"written by a removed device"}));
  EXPECT_EQ(serving_ada.stop(), 0);
  EXPECT_EQ(serving_bo.stop(), 0);
}

// Either device killed outright at any moment, even while a change is being made through it:
// every change the tool said was made reaches both devices once they serve again.
TEST(Sharing, NoChangeReportedMadeIsLostWhenADeviceIsKilled) {
  TwoDevices t;
  const auto& [dir, ada, bo_dir, bo] = t;
  std::unique_ptr<Process> serving_ada =
      std::make_unique<Process>(std::vector<std::string>{"serve", ada.string(), "--invite"});
  const std::string invite = serving_ada->line_starting("invite ");
  ASSERT_FALSE(invite.empty());
  std::unique_ptr<Process> serving_bo =
      std::make_unique<Process>(std::vector<std::string>{"join", bo_dir.string(), invite.substr(7)});
  ASSERT_FALSE(serving_bo->line_starting("joined").empty());

  std::vector<std::string> made;
  for (int i = 0; i < 24; ++i) {
    const bool at_ada = i % 2 == 0;
    const fs::path& file = at_ada ? ada : bo;
    const std::string text = "change " + std::to_string(i);
    Process applying({"apply", file.string(), message("m_" + std::to_string(i), text)});
    if (i % 3 == 2) {  // the device it goes through dies meanwhile, and starts again
      std::unique_ptr<Process>& victim = at_ada ? serving_ada : serving_bo;
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
      victim->kill_outright();
      victim = std::make_unique<Process>(std::vector<std::string>{"serve", file.string()});
      ASSERT_FALSE(victim->line_starting("ticket ").empty());
    }
    if (applying.wait() == 0) made.push_back(text);
  }
  EXPECT_GE(made.size(), 16u) << "most changes go through";
  const auto until = Clock::now() + 20s;
  while (!(holds(ada, made) && holds(bo, made)) && Clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(holds(ada, made));
  EXPECT_TRUE(holds(bo, made));
  EXPECT_EQ(serving_ada->stop(), 0);
  EXPECT_EQ(serving_bo->stop(), 0);
}

// While a device serves the workspace (holding its lock), the tool's commands on the file go
// through it: what they change is in the workspace served, and saved when it stops. Killed
// outright, it leaves its socket behind; the tool then works on the file, and the next
// serve takes the socket over.
TEST(Sharing, TheToolGoesThroughTheProcessServingTheWorkspace) {
  TwoDevices t;
  const fs::path& ada = t.ada;
  {
    Process serving({"serve", ada.string()});
    ASSERT_FALSE(serving.line_starting("ticket ").empty());
    EXPECT_EQ(run({"apply", ada.string(), message("m_through", "through the serving process")}), 0);
    EXPECT_TRUE(holds(ada, {"through the serving process"}));
    const std::string renamed = output_of({"invoke", ada.string(), "chat.channel:c_random", "rename", "banter"});
    EXPECT_TRUE(renamed.starts_with("chat.action ")) << renamed;
    EXPECT_NE(output_of({"view", ada.string(), "channels"}).find("\"name\":\"banter\""), std::string::npos);
    EXPECT_NE(output_of({"search", ada.string(), "serving"}).find("chat.message:m_through"), std::string::npos);
    // Invites are made at the serving process's own address, so flags for another are refused.
    const std::string invite = output_of({"invite", ada.string()});
    EXPECT_TRUE(invite.starts_with("{\"inviter\"")) << invite;
    EXPECT_EQ(run({"invite", ada.string(), "--port", "9"}), 2);
    // The workspace's own "Invite people" answers the same way.
    const std::string from_resource = output_of({"invoke", ada.string(), "chat.workspace:ws_acme", "invite"});
    EXPECT_TRUE(from_resource.starts_with("{\"inviter\"")) << from_resource;
    EXPECT_EQ(run({"remove-device", ada.string(), "00"}), 2);
    EXPECT_EQ(run({"apply", ada.string(), "{}"}), 2);
    EXPECT_EQ(serving.stop(), 0);
  }
  EXPECT_TRUE(holds(ada, {"through the serving process"})) << "saved by the process that took it";

  {
    Process serving({"serve", ada.string()});
    ASSERT_FALSE(serving.line_starting("ticket ").empty());
    ASSERT_EQ(run({"apply", ada.string(), message("m_before_crash", "made just before a crash")}), 0);
    serving.kill_outright();
  }
  EXPECT_TRUE(holds(ada, {"made just before a crash"})) << "stored when it was said to be made";
  EXPECT_EQ(run({"apply", ada.string(), message("m_after", "after a crash")}), 0);
  Process serving({"serve", ada.string()});
  ASSERT_FALSE(serving.line_starting("ticket ").empty());
  EXPECT_TRUE(holds(ada, {"through the serving process", "after a crash"}));
  EXPECT_EQ(serving.stop(), 0);
}

}  // namespace
