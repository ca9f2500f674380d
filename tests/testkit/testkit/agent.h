// For tests that run the real coding agent against the loopback fake model provider: where the
// pinned agent is, a free loopback port for it, its configuration pointing at the fake, and what
// the fake was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace dovrik::testkit {

// OPENCODE_BIN when set, else the agent scripts/install-deps pins inside the project.
inline std::string OpencodeBin() {
  if (const char* bin = std::getenv("OPENCODE_BIN"); bin != nullptr && *bin != '\0') return bin;
  return std::string(DOVRIK_SOURCE_DIR) +
         "/third_party/opencode/node_modules/opencode-linux-x64/bin/opencode";
}

// A loopback port that was free a moment ago; 0 when none could be had.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The agent's global configuration: one OpenAI-compatible provider "fake" at the fake provider,
// used for every model, no updates and no sharing.
inline nlohmann::json FakeProviderAgentConfig(const std::string& provider_base_url) {
  return {
      {"$schema", "https://opencode.ai/config.json"},
      {"provider",
       {{"fake",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Fake"},
          {"options", {{"baseURL", provider_base_url + "/v1"}, {"apiKey", "fake-key"}}},
          {"models", {{"fake-model", {{"name", "Fake Model"}}}}}}}}},
      {"model", "fake/fake-model"},
      {"small_model", "fake/fake-model"},
      {"autoupdate", false},
      {"share", "disabled"},
  };
}

// The text of the last user message of a chat-completions request body.
inline std::string LastUserText(const nlohmann::json& body) {
  std::string text;
  for (const auto& m : body.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") != "user") continue;
    text.clear();
    const auto& c = m["content"];
    if (c.is_string()) {
      text = c.get<std::string>();
    } else if (c.is_array()) {
      for (const auto& p : c) {
        if (p.is_object() && p.value("type", "") == "text") text += p.value("text", "");
      }
    }
  }
  return text;
}

}  // namespace dovrik::testkit
