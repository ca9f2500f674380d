// The built orchestrator as a child of the test, for the engine's black-box checks: private HOME,
// configuration and data folders, chosen environment entries, the launch token on its standard
// input, its standard error in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

extern char** environ;

namespace dovrik::enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kToken(64, 'c');

class Orchestrator {
 public:
  // env: extra NAME=value entries; variables that would reach a key or an agent from the test's
  // own environment are left out first.
  explicit Orchestrator(std::vector<std::string> extra) {
    fs::create_directories(home_.path / "work");
    port_ = testkit::FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_") ||
          kv.starts_with("DEEPSEEK_") || kv.starts_with("OPENCODE_")) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.path.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_.path / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home_.path / "data").string());
    env.push_back("DOVRIK_ADDR=127.0.0.1:" + std::to_string(port_));
    for (auto& kv : extra) env.push_back(std::move(kv));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, (home_.path / "work").c_str());
    std::string bin = ORCHESTRATOR_BIN;
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[0]);
    stdin_fd_ = pipefd[1];
    std::string line = kToken + "\n";
    EXPECT_EQ(::write(stdin_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  ~Orchestrator() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(stdin_fd_);
  }
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& home() const { return home_.path; }
  fs::path err_path() const { return home_.path / "stderr"; }
  std::string Stderr() const { return testkit::ReadFile(err_path()); }

  // Waits for text in standard error; false when the process ended first or the wait ran out.
  bool WaitLogged(const std::string& text, std::chrono::milliseconds limit = 90s) {
    return testkit::WaitUntil([&] { return Exited() || Stderr().find(text) != std::string::npos; },
                              limit, 20ms) &&
           !exit_code_;
  }

  // The exit code once the process has ended.
  std::optional<int> Exited() {
    if (exit_code_) return exit_code_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exit_code_;
  }
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 30s) {
    testkit::WaitUntil([&] { return Exited().has_value(); }, limit, 10ms);
    return exit_code_;
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c.Get(path,
                 {{"X-Dovrik-Token", kToken}, {"Host", "127.0.0.1:" + std::to_string(port_)}});
  }

 private:
  testkit::TempDir home_{"dovrik-engine-bb-"};
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
};

// The processes whose parent is pid, from /proc.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

inline std::string CmdLine(pid_t pid) {
  std::string s = testkit::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

}  // namespace dovrik::enginetest
