// The body of a settings save and how it is merged into the stored settings: masked secrets
// keep their stored values, absent or null members keep what is stored.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/settings.h"

namespace dovrik::server {

// The one message of a save that would leave no way to reach a model.
inline constexpr std::string_view kErrNoModelRoute =
    "API 키를 하나 넣거나 미렐 계정으로 로그인해 주세요";

struct settingsRequest {
  std::optional<std::string> deepseek_api_key;
  std::optional<std::string> repo_dir;
  std::optional<std::vector<config::MCPServer>> mcp_servers;
  std::optional<std::vector<config::Skill>> skills;
  std::optional<std::string> tavily_api_key;
  std::optional<std::vector<config::ProviderConfig>> providers;
  std::optional<std::map<std::string, bool>> enabled_models;
  std::optional<std::string> source_priority;
  std::optional<std::string> user_callname;
  std::optional<std::string> user_instructions;

  // The stored settings with this request applied, normalised.
  config::Settings merge(const config::Settings& stored) const;
  // Reads, merges and checks that a model can still be reached (reading once more before giving
  // up: a sign-in may have finished meanwhile); a key from the environment reaches one whatever is
  // stored. The refusal's text is kErrNoModelRoute; a read failure is "read settings: …".
  base::Result<config::Settings> loadForSave(
      const std::function<base::Result<config::Settings>()>& read,
      bool environment_key = false) const;
};

// Keys match regardless of ASCII case; unknown keys are ignored; a member of the wrong kind is
// an error.
base::Result<settingsRequest> DecodeSettingsRequest(std::string_view body);

// Same type, URL, command and set of env and header names: a stored server sent back with its
// values masked keeps its shape and is not validated again.
bool sameMCPShape(const config::MCPServer& stored, const config::MCPServer& requested);

}  // namespace dovrik::server
