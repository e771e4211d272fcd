// Presenting a real screen: a PipeWire daemon and session manager of the test's own, a
// pipeline offering pictures as a desktop offers a screen, the portal played on a private bus
// handing that stream over, and two media threads: what one presents, the other sees.

#include "app/screen_share.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <thread>

#include "call/call_video.h"
#include "call/wire.h"
#include "child_process.h"
#include "fake_portal.h"
#include "media/media_pipeline.h"
#include "private_bus.h"

namespace chat {
namespace {

using namespace std::chrono_literals;

// A PipeWire daemon and WirePlumber on a runtime directory and bus of their own.
class PipeWireSession {
 public:
  explicit PipeWireSession(const std::string& bus_address) {
    char dir[] = "/tmp/ruvo-pipewire-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    const std::vector<std::string> env{"env", "PIPEWIRE_RUNTIME_DIR=" + dir_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                                       "PIPEWIRE_DEBUG=0", "WIREPLUMBER_DEBUG=0"};
    auto run = [&](const char* program) {
      auto args = env;
      args.push_back(program);
      return spawn_child(args);
    };
    daemon_ = run("pipewire");
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/pipewire-0"); ++i) std::this_thread::sleep_for(10ms);
    manager_ = run("wireplumber");
  }
  ~PipeWireSession() {
    for (Child* c : {&manager_, &daemon_}) {
      if (c->pid <= 0) continue;
      ::kill(c->pid, SIGTERM);
      ::waitpid(c->pid, nullptr, 0);
      ::close(c->out);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool up() const { return daemon_.pid > 0 && manager_.pid > 0 && std::filesystem::exists(dir_ + "/pipewire-0"); }

  // A connection to the daemon, as the portal hands one over; -1 when it cannot be made.
  int connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string path = dir_ + "/pipewire-0";
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // The id of the node of this name, once the daemon lists it.
  std::optional<uint32_t> node(const std::string& name) const {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const Child ls = spawn_child({"env", "PIPEWIRE_RUNTIME_DIR=" + dir_, "pw-cli", "ls", "Node"});
      std::string out;
      char buf[4096];
      for (ssize_t n; ls.out >= 0 && (n = ::read(ls.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      if (ls.out >= 0) ::close(ls.out);
      if (ls.pid > 0) ::waitpid(ls.pid, nullptr, 0);
      // Each object starts "\tid N, type …", its properties follow.
      std::optional<uint32_t> id;
      for (size_t at = 0; at < out.size();) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if (const size_t k = line.find("id "); k != std::string::npos && line.find(", type ") != std::string::npos) {
          id = static_cast<uint32_t>(std::stoul(line.substr(k + 3)));
        }
        if (line.find("node.name = \"" + name + "\"") != std::string::npos && id) return id;
        at = end + 1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  std::string dir_;
  Child daemon_, manager_;
};

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ruvo_ui::pump(10);
  }
  return true;
}

TEST(PresentingAScreen, ThePortalsPipeWireStreamReachesTheOthersInItsShape) {
  ruvo_ui::PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  PipeWireSession pipewire(bus.address);
  ASSERT_TRUE(pipewire.up()) << "PipeWire and WirePlumber are needed";

  // A desktop's 1920 × 1080 screen, offered as a video source.
  const int screen_fd = pipewire.connect();
  ASSERT_GE(screen_fd, 0);
  auto screen = MediaPipeline::launch(
      "videotestsrc is-live=true pattern=smpte ! videoconvert ! "
      "video/x-raw,format=BGRx,width=1920,height=1080,framerate=10/1 ! "
      "pipewiresink mode=provide fd=" + std::to_string(screen_fd) +
      " stream-properties=\"p,media.class=Video/Source,node.name=ruvo-test-screen\"");
  ASSERT_TRUE(screen.ok()) << screen.error();
  const auto node = pipewire.node("ruvo-test-screen");
  ASSERT_TRUE(node);

  ruvo_ui::FakePortal portal(bus.address, ruvo_ui::Answer::Ok, *node, [&] { return pipewire.connect(); });
  std::optional<std::optional<std::string>> answer;
  PortalScreenSource source([&](std::optional<std::string> refusal) { answer = refusal; },
                            ruvo_ui::screencast_portal(bus.address, 5s));
  ASSERT_TRUE(source.start());
  ASSERT_TRUE(within(5s, [&] { return answer.has_value(); }));
  ASSERT_EQ(*answer, std::nullopt);
  const auto capture = source.capture();
  ASSERT_TRUE(capture);

  Wire wire;
  CallVideo::Options options;
  options.take_media = [&wire] { return wire.a.drain(); };
  CallVideo ada(wire.a, options);
  options.take_media = [&wire] { return wire.b.drain(); };
  CallVideo bo(wire.b, options);
  CallVideo::Wanted presenting{.in_call = true, .screen = *capture, .self = {"u_ada", {}}, .people = {"u_bo"}};
  ada.want(presenting);
  bo.want({.in_call = true, .self = {"u_bo", {}}, .people = {"u_ada"}});
  ASSERT_TRUE(within(10s, [&] { return bo.pictures().screens.count("u_ada") > 0; })) << ada.status().value_or("");

  // 16:9 in 4:3: the bars of the test picture between black bands, none of it squeezed.
  const Picture seen = bo.pictures().screens.at("u_ada");
  ASSERT_EQ(seen->width, screen_width);
  ASSERT_EQ(seen->height, screen_height);
  auto pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &seen->rgba[(size_t{y} * seen->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  for (const uint32_t y : {40u, 920u}) EXPECT_LT(pixel(640, y)[0] + pixel(640, y)[1] + pixel(640, y)[2], 40) << y;
  const auto grey = pixel(40, 300), blue = pixel(1240, 300);
  EXPECT_GT(grey[0], 150);
  EXPECT_GT(grey[2], 150);
  EXPECT_LT(blue[0], 60);
  EXPECT_GT(blue[2], 150);

  // Stopping closes the portal's session.
  ada.want({.in_call = true, .self = {"u_ada", {}}, .people = {"u_bo"}});
  source.stop();
  EXPECT_TRUE(within(5s, [&] { return portal.closed == 1; }));
}

}  // namespace
}  // namespace chat
