// Processes in tests: running a helper program to its end, and whether a process the test cannot
// wait for has ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/wait.h"

extern char** environ;

namespace dovrik::testkit {

struct SpawnResult {
  bool started = false;
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Runs argv (looked up on PATH) with exactly the environment env, in dir (this program's current
// folder when empty); collects its output.
inline SpawnResult SpawnAndWaitWithEnv(const std::vector<std::string>& argv,
                                       std::vector<std::string> env,
                                       const std::filesystem::path& dir = {}) {
  SpawnResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.output = std::strerror(rc);
    return r;
  }
  r.started = true;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The same with this program's environment and the extra entries.
inline SpawnResult SpawnAndWait(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return SpawnAndWaitWithEnv(argv, std::move(env));
}

// True while pid exists and is not a zombie waiting for whoever adopted it.
inline bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// True once pid is gone. Waits long, so a kill delivered late on a loaded machine does not fail a
// test.
inline bool Dead(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return WaitUntil([&] { return !Alive(pid); }, limit, std::chrono::milliseconds(20));
}

}  // namespace dovrik::testkit
