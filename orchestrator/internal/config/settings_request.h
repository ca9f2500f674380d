// The body of a settings save and how it is merged into the stored settings: masked secrets
// keep their stored values, absent or null members keep what is stored. The merge and the write
// are one step under the settings lock (ApplySettingsChange), so overlapping saves of different
// fields all stay.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/settings.h"

namespace dovrik::config {

// Reading the settings file (LoadSettings, UpdateSettings) moves a damaged one aside instead of
// refusing every later save: a file that is not JSON goes to settings.json.broken-<UTC time> and
// the settings start empty; one with a member of the wrong type goes aside too and what could be
// read is written in its place. Something that is no file (a link to nothing, a FIFO, a folder)
// goes aside the same way. All are logged, and the user is told through SettingsRecoveryNotice,
// which also names the stored keys and sign-ins the last read could not open.

// What the user is told about a settings file this process moved aside and about stored secrets
// that could not be opened (in Korean); "" when neither.
std::string SettingsRecoveryNotice();
// What of s's stored keys and sign-ins could not be opened, told as SettingsRecoveryNotice tells
// it; "" when everything opened.
std::string UnopenedSecretsText(const Settings& s);

// As UpdateSettings, but the change may refuse: its error is returned and nothing is written.
// A failed write is "save settings: …".
using CheckedSettingsChange = std::function<base::Status(Settings&)>;
base::Status UpdateSettingsChecked(const CheckedSettingsChange& change, Settings& out);

// The one message of a save that would leave no way to reach a model.
inline constexpr std::string_view kErrNoModelRoute =
    "API 키를 하나 넣거나 미렐 계정으로 로그인해 주세요";

struct settingsRequest {
  std::optional<std::string> deepseek_api_key;
  std::optional<std::string> repo_dir;
  std::optional<std::vector<MCPServer>> mcp_servers;
  std::optional<std::vector<Skill>> skills;
  std::optional<std::string> tavily_api_key;
  std::optional<std::vector<ProviderConfig>> providers;
  std::optional<std::map<std::string, bool>> enabled_models;
  std::optional<std::string> source_priority;
  std::optional<std::string> user_callname;
  std::optional<std::string> user_instructions;
  std::optional<std::int64_t> turn_max_requests;
  std::optional<double> turn_max_cost_usd;
  std::optional<double> task_max_cost_usd;
  std::optional<bool> agent_credentials_visible;
  std::optional<bool> agent_without_sandbox;
  std::optional<std::vector<std::string>> agent_readable_folders;
  std::optional<std::vector<std::string>> agent_reachable_local;

  // The stored settings with this request applied, normalised. The account's fields are the
  // stored ones.
  Settings merge(const Settings& stored) const;
};

// What a save changed.
struct SettingsApplied {
  Settings before;  // as stored when the save began
  Settings after;   // as written
  // A setting an engine build reads changed (everything but the call name and the instructions,
  // which the engine reads from the file when it needs them).
  bool engine_changed = false;
  // The call name or the instructions changed.
  bool profile_changed = false;
};

// Reads, merges and writes under the settings lock, so a save made meanwhile is merged into, never
// written over. Refused with nothing written when the result reaches no model (kErrNoModelRoute);
// a key from the environment reaches one whatever is stored. Errors: that refusal, the settings
// read's ("read settings: …") and the write's ("save settings: …").
base::Result<SettingsApplied> ApplySettingsChange(const settingsRequest& change,
                                                  bool environment_key = false);

// A work folder as it is judged and stored: trimmed, lexically normal ("a/b/.." is "a"), without a
// trailing "/"; "" for a blank one.
std::string CleanRepoDir(std::string_view dir);

// Keys match regardless of ASCII case; unknown keys are ignored; a member of the wrong kind is
// an error.
base::Result<settingsRequest> DecodeSettingsRequest(std::string_view body);

// Same type, URL, command and set of env and header names: a stored server sent back with its
// values masked keeps its shape and is not validated again.
bool sameMCPShape(const MCPServer& stored, const MCPServer& requested);

}  // namespace dovrik::config
