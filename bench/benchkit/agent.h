// The pinned coding agent for start-up benchmarks: where it is, private folders for it, and its
// own start measured alone.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "sidecar/sidecar.h"

namespace dovrik::benchkit {

inline std::string AgentBin() {
  if (const char* bin = std::getenv("OPENCODE_BIN"); bin != nullptr && *bin != '\0') return bin;
  return std::string(DOVRIK_SOURCE_DIR) +
         "/third_party/opencode/node_modules/opencode-linux-x64/bin/opencode";
}

// Makes private home, config, data, cache and state folders under root; the environment pointing
// there, with the agent's network and update habits off, then extra.
inline std::vector<std::string> AgentEnv(const std::filesystem::path& root,
                                         std::vector<std::string> extra = {}) {
  for (const char* d : {"home", "config", "data", "cache", "state"}) {
    std::filesystem::create_directories(root / d);
  }
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "OPENCODE_DISABLE_AUTOUPDATE=1",
      "OPENCODE_DISABLE_MODELS_FETCH=1",
      "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
      "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
  };
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

// The agent started directly in work; seconds until it answers its health route with the
// password, or -1.
inline double AgentServeSeconds(std::vector<std::string> env, const std::filesystem::path& work) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto port = sidecar::pickFreePort();
  if (!port) return -1;
  std::string pw = *sidecar::newSidecarPassword();
  env.push_back("OPENCODE_SERVER_PASSWORD=" + pw);
  auto began = Clock::now();
  auto child = platform::Child::Start(platform::Command{
      {AgentBin(), "serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"},
      std::move(env),
      work.string(),
      platform::Output::kDiscard});
  if (!child) return -1;
  std::string auth = "Basic " + base::Base64Encode(std::string_view("opencode:" + pw));
  double secs = -1;
  while (Clock::now() - began < 30s) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/api/health";
    req.headers.emplace_back("Authorization", auth);
    // The agent takes connections before it serves and leaves those requests unanswered: short
    // attempts keep the measure close to the moment it starts answering.
    req.limits.timeout = 50ms;
    auto resp = httpclient::Open(base::Context::Background(), std::move(req));
    if (resp && (*resp)->status() / 100 == 2) {
      secs = std::chrono::duration<double>(Clock::now() - began).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  (*child)->Kill();
  (*child)->Wait(30s);
  return secs;
}

}  // namespace dovrik::benchkit
