// The document tool as outside callers meet it: whole processes of `ruvo-chat-doc` on the
// busy team's workspace (100,000 messages over 50 channels), timed from spawn to exit.
//
// Prints one figure a line: the median wall time of a few `apply` runs, of `search` with
// the index on disk current, right after an `apply`, and the first `search` of all (when
// it has no index to start from), each with the median processor time (user and system)
// and the largest resident size of those runs.
//
// `chat_doc_tool_bench --make FILE` only writes the workspace to FILE, for measuring the
// tool by hand; `--tool PATH` measures another build of the tool (an older one, to compare).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/durable_file.h"
#include "busy_workspace.h"
#include "crdt/storage.h"
#include "identity/atomic_file.h"

extern char** environ;

namespace chat {
namespace {

namespace fs = std::filesystem;

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // user and system time: what the machine's other work does not add to
  double max_rss_mb = 0;
  int status = -1;
};

Run run_program(std::string bin, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(bin.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  run.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  auto ms_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  run.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

std::string tool = RUVO_CHAT_DOC_BIN;

Run run_tool(const std::vector<std::string>& args) { return run_program(tool, args); }

bool write_workspace(const fs::path& file) {
  crdt::Document doc;
  add_channels(doc);
  post_all(doc);
  auto written = atomic_file::write_creating_parent(file, crdt::save(doc));
  if (!written) std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), written.error().c_str());
  return bool(written);
}

std::string send(int n) {
  return R"({"SendMessage":{"channel":"c_3","id":"m_tool_)" + std::to_string(n) +
         R"(","author":"u_1","ts":1782500000,"text":"posted from a script, number )" + std::to_string(n) + R"("}})";
}

void report(const char* name, std::vector<Run> runs) {
  bool failed = false;
  double rss = 0;
  for (const Run& r : runs) {
    failed |= r.status != 0;
    rss = std::max(rss, r.max_rss_mb);
  }
  if (failed) {
    std::printf("%s_failed 1\n", name);
    return;
  }
  auto median = [&](double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%s_ms %.1f\n", name, median(&Run::ms));
  std::printf("%s_cpu_ms %.1f\n", name, median(&Run::cpu_ms));
  std::printf("%s_max_rss_mb %.1f\n", name, rss);
  std::fflush(stdout);
}

int main_bench(const char* self) {
  const fs::path dir = fs::temp_directory_path() / ("chat-doc-tool-bench-" + base::durable::unique_suffix());
  fs::create_directories(dir);
  // The tool reads the local identity from the data directory: never the person's own.
  ::setenv("RUVO_CHAT_DATA", dir.c_str(), 1);
  const fs::path file = dir / "workspace.automerge";
  // In a process of its own: a child's peak size counts what it shared with its parent
  // before it started the tool, and the workspace takes a few hundred megabytes to build.
  if (run_program(self, {"--make", file.string()}).status != 0) return 1;

  int n = 0;
  std::vector<Run> first, applies, current, after_apply;
  first.push_back(run_tool({"search", file.string(), "overlay grid"}));
  for (int i = 0; i < 7; ++i) applies.push_back(run_tool({"apply", file.string(), send(++n)}));
  for (int i = 0; i < 3; ++i) {
    (void)run_tool({"apply", file.string(), send(++n)});
    after_apply.push_back(run_tool({"search", file.string(), "number " + std::to_string(n)}));
  }
  for (int i = 0; i < 7; ++i) current.push_back(run_tool({"search", file.string(), "motion tokens"}));
  report("tool_apply", applies);
  report("tool_search_current_index", current);
  report("tool_search_after_apply", after_apply);
  report("tool_search_first", first);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace chat

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make") return chat::write_workspace(argv[2]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--tool") chat::tool = argv[2];
  return chat::main_bench("/proc/self/exe");
}
