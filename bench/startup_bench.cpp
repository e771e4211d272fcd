// Whole-process start-up: from exec to the first frame drawn in a window, and to a
// screenshot PNG written offscreen. Each iteration starts a fresh process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Declared here so run() can copy the current environment into the explicit envp that posix_spawn
// takes.
extern char** environ;

namespace {

// Starts args[0] as a path (posix_spawn does no PATH search) with the inherited environment plus
// extra_env, sends the child's stdout and stderr to /dev/null, and waits for it. Returns the exit
// status, or -1 when spawning fails or the child did not exit normally.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs non-const char* pointers, so they point into these copies, which live until the
  // child has been spawned.
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creates one temporary directory on the first call and returns the same path afterwards. All
// three benchmarks and both data variables share it, and mkdtemp fills in the XXXXXX in place.
std::string scratch() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruvo-bench-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  return dir;
}

// With a display (DISPLAY or WAYLAND_DISPLAY) the real window is used; without one the
// offscreen platform still creates, paints and flushes a window.
void BM_StartToFirstFrame(benchmark::State& state) {
  // Quitting after the first frame makes the child's exit time the figure measured. Both data
  // locations point at the scratch directory rather than the user's.
  std::vector<std::string> env{"RUVO_UI_QUIT_AFTER_FIRST_FRAME=1", "RUVO_CHAT_DATA=" + scratch(),
                               "XDG_DATA_HOME=" + scratch()};
  // The offscreen platform is used only when neither display variable is set.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) env.push_back("QT_QPA_PLATFORM=offscreen");
  for (auto _ : state) {
    if (run({RUVO_CHAT_BIN}, env) != 0) state.SkipWithError("ruvo-chat failed");
  }
}
// Real time is used because the work happens in the child process, not this one. MinTime keeps
// iterations going for at least two seconds.
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StartToScreenshotPng(benchmark::State& state) {
  // Every iteration writes over the same file.
  const std::string out = scratch() + "/shot.png";
  const std::vector<std::string> env{"RUVO_CHAT_DATA=" + scratch(), "XDG_DATA_HOME=" + scratch()};
  for (auto _ : state) {
    if (run({RUVO_CHAT_BIN, "--screenshot", out}, env) != 0) state.SkipWithError("ruvo-chat failed");
  }
}
BENCHMARK(BM_StartToScreenshotPng)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Every scene, one process each, as `make shots` renders them.
void BM_AllScreenshotScenes(benchmark::State& state) {
  const std::vector<std::string> env{"RUVO_CHAT_DATA=" + scratch(), "XDG_DATA_HOME=" + scratch()};
  // 21 scenes, so each iteration starts 21 processes.
  const char* scenes[] = {"narrow", "history", "compact", "starter", "people", "thread-narrow", "collaboration",
                          "context", "msgmenu", "attach", "attach-loading", "attach-error", "edit", "composer",
                          "call", "share", "floating-call-attached", "floating-call", "floating-call-hover",
                          "floating-call-returning", "floating-call-returned"};
  for (auto _ : state) {
    for (const char* scene : scenes) {
      const std::string out = scratch() + "/" + scene + ".png";
      // The scene's name becomes the error text, and the remaining scenes of that iteration still
      // run.
      if (run({RUVO_CHAT_BIN, "--screenshot", out, "--scene", scene}, env) != 0) state.SkipWithError(scene);
    }
  }
}
// A fixed three iterations are used, since one iteration is already 21 starts.
BENCHMARK(BM_AllScreenshotScenes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
