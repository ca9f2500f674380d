// The page's side of a task, against the built orchestrator: the process with its own HOME and
// configuration, HTTP calls with the launch token, and the /ws event stream read on a thread of
// its own.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

extern char** environ;

namespace dovrik::tasktest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kToken(64, 'c');

class Orchestrator {
 public:
  // extra: NAME=value entries added to a clean environment (no DOVRIK_, DEEPSEEK_, OPENCODE_).
  explicit Orchestrator(std::vector<std::string> extra) {
    fs::create_directories(home_.path / "config");
    fs::create_directories(home_.path / "run");
    port_ = testkit::FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_") ||
          kv.starts_with("DEEPSEEK_") || kv.starts_with("OPENCODE_") || kv.starts_with("PATH=")) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.path.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_.path / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home_.path / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home_.path / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (home_.path / "state").string());
    env.push_back("DOVRIK_ADDR=127.0.0.1:" + std::to_string(port_));
    bool has_path = false;
    for (auto& e : extra) {
      has_path = has_path || e.starts_with("PATH=");
      env.push_back(std::move(e));
    }
    // Only the system's programs: an agent installed for the user must not be found by chance.
    if (!has_path) env.push_back("PATH=/usr/bin:/bin");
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
    posix_spawn_file_actions_addchdir_np(&fa, (home_.path / "run").c_str());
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
  ~Orchestrator() {
    if (pid_ > 0) {
      // The whole group: the coding agent started by the program goes with it.
      ::kill(-pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(stdin_fd_);
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path home() const { return home_.path; }
  fs::path config_dir() const { return home_.path / "config" / "dovrik"; }
  fs::path history_dir() const { return config_dir() / "history"; }
  fs::path err_path() const { return home_.path / "stderr"; }
  std::string Stderr() const { return testkit::ReadFile(err_path()); }

  // False when the process ended first or took too long.
  bool WaitListening() {
    return testkit::WaitUntil(
               [&] {
                 int st = 0;
                 if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                   pid_ = -1;
                   return true;
                 }
                 // The program's own line: the coding agent it starts prints one of its own.
                 return Stderr().find("listening on " + host()) != std::string::npos;
               },
               90s, 20ms) &&
           pid_ > 0;
  }

  struct Reply {
    int status = 0;
    std::string body;
    json Json() const { return json::parse(body, nullptr, false); }
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    httplib::Headers h = {{"X-Dovrik-Token", kToken}, {"Host", host()}};
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return c.Get(path, h);
      if (method == "DELETE") return c.Delete(path, h);
      return c.Post(path, h, body, "application/json");
    };
    httplib::Result r = send();
    if (!r) return {};
    return {r->status, r->body};
  }

  // The task that holds the run slot: "" when none, nullopt when the state could not be read.
  std::optional<std::string> Running() {
    auto r = Call("GET", "/api/state");
    auto state = r.Json();
    if (r.status != 200 || !state.is_object()) return std::nullopt;
    return state.value("running_task", "");
  }
  bool WaitIdle(std::chrono::milliseconds limit = 120s) {
    return testkit::WaitUntil(
        [&] {
          auto running = Running();
          return running && running->empty();
        },
        limit, 50ms);
  }

 private:
  testkit::TempDir home_{"dovrik-tasks-bb-"};
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// The page's event stream: every frame as parsed JSON, collected by a reader thread.
class EventStream {
 public:
  explicit EventStream(const Orchestrator& o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + o.host() +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: dovrik.v1, " +
                      kToken + "\r\n\r\n";
    EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    reader_ = std::thread([this] { Read(); });
  }
  ~EventStream() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  std::vector<json> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until some frame satisfies pred.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 60s) {
    return testkit::WaitUntil(
        [&] {
          for (const auto& f : Frames()) {
            if (pred(f)) return true;
          }
          return false;
        },
        limit, 20ms);
  }

 private:
  void Read() {
    std::string buf;
    auto fill = [&] {
      char b[65536];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, static_cast<std::size_t>(n));
      return true;
    };
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return;
    }
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    for (;;) {
      while (buf.size() < 2) {
        if (!fill()) return;
      }
      std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7F, at = 2;
      if (len == 126 || len == 127) {
        at = len == 126 ? 4 : 10;
        while (buf.size() < at) {
          if (!fill()) return;
        }
        len = 0;
        for (std::size_t i = 2; i < at; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
      }
      while (buf.size() < at + len) {
        if (!fill()) return;
      }
      json f = json::parse(buf.substr(at, len), nullptr, false);
      buf.erase(0, at + len);
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<json> frames_;
};

// The types of a task's stored entries, markers as their kind, activities as "activity <kind>".
inline std::vector<std::string> EntryKinds(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string type = e.value("type", "");
    const json& p = e.contains("payload") ? e["payload"] : json();
    if (type == "engine-marker" && p.is_object()) {
      out.push_back(p.value("kind", ""));
    } else if (type == "activity" && p.is_object()) {
      out.push_back("activity " + p.value("kind", ""));
    } else {
      out.push_back(type);
    }
  }
  return out;
}

inline std::string Git(const fs::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace dovrik::tasktest
