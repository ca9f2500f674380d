// For tests that run the real coding agent against the loopback fake model provider: where the
// pinned agent is, its configuration pointing at the fake, and what the fake was asked
// (testkit/net.h gives it a free port).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testkit/net.h"

namespace dovrik::testkit {

// OPENCODE_BIN when set, else the agent scripts/install-deps pins inside the project.
inline std::string OpencodeBin() {
  if (const char* bin = std::getenv("OPENCODE_BIN"); bin != nullptr && *bin != '\0') return bin;
  return std::string(DOVRIK_SOURCE_DIR) +
         "/third_party/opencode/node_modules/opencode-linux-x64/bin/opencode";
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

// The name the offered tool gives its file parameter ("filePath" or "path"), "" when the tool is
// not offered: the agent's prompt pipelines describe their file tools differently, and a scripted
// model, like a real one, writes the call the description asks for.
inline std::string FileParam(const nlohmann::json& body, std::string_view tool) {
  for (const auto& t : body.value("tools", nlohmann::json::array())) {
    if (!t.contains("function") || t["function"].value("name", "") != tool) continue;
    const auto& props = t["function"]
                            .value("parameters", nlohmann::json::object())
                            .value("properties", nlohmann::json::object());
    for (const char* key : {"filePath", "path"}) {
      if (props.contains(key)) return key;
    }
  }
  return "";
}

}  // namespace dovrik::testkit
