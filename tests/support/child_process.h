#pragma once
// A program a test starts, with its standard output on a pipe the test reads.

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output; -1 when it did not start
};

// `args[0]` is the program: a path, or a name looked up on PATH.
inline Child spawn_child(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  const bool started = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return {};
  }
  child.out = out[0];
  return child;
}
