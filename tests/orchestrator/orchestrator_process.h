// The built orchestrator as a child of a black-box test: private HOME, configuration and data
// folders, a clean environment plus chosen entries, the launch token on its standard input, its
// standard error in a file, and HTTP calls with the token.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

extern char** environ;

namespace dovrik::blackbox {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kToken(64, 'c');

struct Reply {
  int status = 0;  // 0 when no answer came
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class OrchestratorProcess {
 public:
  // extra: NAME=value entries added to an environment without the test's own HOME, XDG_,
  // DOVRIK_, DEEPSEEK_, OPENCODE_ and PATH entries.
  explicit OrchestratorProcess(std::vector<std::string> extra,
                               const char* temp_prefix = "dovrik-bb-")
      : home_(temp_prefix) {
    fs::create_directories(home_.path / "config");
    fs::create_directories(home_.path / "work");
    port_ = testkit::FreePort();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_") ||
          kv.starts_with("DEEPSEEK_") || kv.starts_with("OPENCODE_") || kv.starts_with("PATH=")) {
        continue;
      }
      env_.push_back(kv);
    }
    env_.push_back("HOME=" + home_.path.string());
    env_.push_back("XDG_CONFIG_HOME=" + (home_.path / "config").string());
    env_.push_back("XDG_DATA_HOME=" + (home_.path / "data").string());
    env_.push_back("XDG_CACHE_HOME=" + (home_.path / "cache").string());
    env_.push_back("XDG_STATE_HOME=" + (home_.path / "state").string());
    env_.push_back("DOVRIK_ADDR=" + host());
    bool has_path = false;
    for (auto& e : extra) {
      has_path = has_path || e.starts_with("PATH=");
      env_.push_back(std::move(e));
    }
    // Only the system's programs: an agent installed for the user must not be found by chance.
    if (!has_path) env_.push_back("PATH=/usr/bin:/bin");
    Spawn();
  }
  ~OrchestratorProcess() { Kill(); }
  OrchestratorProcess(const OrchestratorProcess&) = delete;
  OrchestratorProcess& operator=(const OrchestratorProcess&) = delete;

  // Ends the process as a power cut would (SIGKILL to its whole group: the coding agent started
  // by the program goes with it) and waits for it.
  void Kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      if (!exit_code_) {
        int st;
        ::waitpid(pid_, &st, 0);
        exit_code_ = 128 + SIGKILL;
      }
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Starts the program again on the same folders, address and environment, with a fresh log.
  void Restart() {
    Kill();
    exit_code_.reset();
    Spawn();
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const fs::path& home() const { return home_.path; }
  fs::path config_dir() const { return home_.path / "config" / "dovrik"; }
  fs::path history_dir() const { return config_dir() / "history"; }
  fs::path err_path() const { return home_.path / "stderr"; }
  std::string Stderr() const { return testkit::ReadFile(err_path()); }

  // Waits for text in standard error; false when the process ended first or the wait ran out.
  bool WaitLogged(const std::string& text, std::chrono::milliseconds limit = 90s) {
    return testkit::WaitUntil([&] { return Exited() || Stderr().find(text) != std::string::npos; },
                              limit, 20ms) &&
           !exit_code_;
  }
  // The program's own line: the coding agent it starts prints one of its own.
  bool WaitListening() { return WaitLogged("listening on " + host()); }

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

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = kToken) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    httplib::Headers h = {{"X-Dovrik-Token", token}, {"Host", host()}};
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return c.Get(path, h);
      if (method == "DELETE") return c.Delete(path, h);
      return c.Post(path, h, body, "application/json");
    };
    httplib::Result r = send();
    if (!r) return {};
    return {r->status, r->body};
  }

 private:
  void Spawn() {
    std::vector<char*> envp;
    for (auto& s : env_) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, (home_.path / "work").c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string bin = ORCHESTRATOR_BIN;
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[0]);
    stdin_fd_ = pipefd[1];
    std::string line = kToken + "\n";
    EXPECT_EQ(::write(stdin_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  testkit::TempDir home_;
  std::vector<std::string> env_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace dovrik::blackbox
