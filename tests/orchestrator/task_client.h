// The page's side of a task, against the built orchestrator: the process with its own HOME and
// configuration, HTTP calls with the launch token, and the /ws event stream read on a thread of
// its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orchestrator_process.h"
#include "testkit/net.h"
#include "testkit/wait.h"
#include "testkit/ws_reader.h"

namespace dovrik::tasktest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using blackbox::kToken;
using blackbox::Reply;

// Tasks go through the program as the page drives them.
class Orchestrator : public blackbox::OrchestratorProcess {
 public:
  explicit Orchestrator(std::vector<std::string> extra)
      : OrchestratorProcess(std::move(extra), "dovrik-tasks-bb-") {}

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
};

// The environment in which the orchestrator drives the real coding agent at bin, its model the
// fake provider at base_url.
inline std::vector<std::string> AgentEnv(const std::string& key, const std::string& base_url,
                                         const std::string& bin) {
  return {"DEEPSEEK_API_KEY=" + key, "DEEPSEEK_BASE_URL=" + base_url, "OPENCODE_BIN=" + bin,
          "PATH=/usr/bin:/bin:" + fs::path(bin).parent_path().string()};
}

// Listening, and then its coding agent serving, which is slow to start on a loaded machine.
inline ::testing::AssertionResult WaitAgentReady(Orchestrator& orch) {
  if (!orch.WaitListening()) return ::testing::AssertionFailure() << orch.Stderr();
  if (!testkit::WaitUntil(
          [&] { return orch.Stderr().find("harness: spawned ") != std::string::npos; }, 90s,
          100ms)) {
    return ::testing::AssertionFailure() << "the coding agent is not serving\n" << orch.Stderr();
  }
  return ::testing::AssertionSuccess();
}

// The page's event stream: every frame as parsed JSON, collected by a reader thread.
class EventStream {
 public:
  explicit EventStream(const Orchestrator& o) {
    fd_ = testkit::DialLoopback(o.port());
    EXPECT_GE(fd_, 0);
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
    testkit::ReadWebSocket(
        fd_, [](std::string_view) {},
        [this](std::string_view payload) {
          json f = json::parse(payload, nullptr, false);
          std::lock_guard lock(mu_);
          frames_.push_back(std::move(f));
        });
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<json> frames_;
};

// Tool results after the last user message of a chat-completions body.
inline int ToolsSinceUser(const json& body) {
  int n = 0;
  for (const auto& m : body.value("messages", json::array())) {
    std::string role = m.value("role", "");
    if (role == "user") n = 0;
    if (role == "tool") ++n;
  }
  return n;
}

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
