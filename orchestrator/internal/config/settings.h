// The user's settings file, settings.json in the configuration folder: its record, the only two
// ways to read and change it (LoadSettings and UpdateSettings, under one process-wide lock), the
// migrations of older files, normalisation, the copy the page may see, and the merges that let the
// page send masked secrets back. Secret values are sealed on disk.
//
// Lock order across the program: install key, then settings, then secret store, then log file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dovrik::secretstore {
class Store;
}

namespace dovrik::config {

// A sealed value that could not be opened when the settings were read is empty in memory, and its
// sealed text travels with the record in a kept_sealed member (never written as such, never shown).
// Saving writes that text back unchanged while the value stays empty, so nothing the user stored is
// lost while the data key is unavailable; a non-empty value replaces it.

struct ProviderKey {
  std::string name;  // the user's label
  std::string key;   // sealed on disk
  std::string kept_sealed;

  bool operator==(const ProviderKey&) const = default;
};

struct ProviderConfig {
  std::string id;                 // a catalog provider id
  std::vector<ProviderKey> keys;  // the first is the primary key

  bool operator==(const ProviderConfig&) const = default;
};

struct MCPServer {
  std::string name;
  std::string type;  // "remote": reached by url; anything else: a local command
  std::vector<std::string> command;
  std::string url;
  std::map<std::string, std::string> env;      // values sealed on disk
  std::map<std::string, std::string> headers;  // values sealed on disk
  bool enabled = false;
  std::int64_t timeout = 0;
  std::map<std::string, std::string> kept_sealed_env;
  std::map<std::string, std::string> kept_sealed_headers;

  bool operator==(const MCPServer&) const = default;
};

// A skill kept in the settings by older versions; moved into the skill library at start.
struct Skill {
  std::string name;
  std::string description;
  std::string content;
  bool enabled = false;
  bool always_on = false;

  bool operator==(const Skill&) const = default;
};

// The user's switches of one skill, kept under skill_state by skill name.
struct SkillFlags {
  bool disabled = false;
  bool always_on = false;

  bool operator==(const SkillFlags&) const = default;
};

// The whole content of settings.json. Always handed around as a copy.
struct Settings {
  std::string deepseek_api_key;  // older files' DeepSeek key; mirrors the first "deepseek" key
  std::string repo_dir;          // empty: the default work folder
  std::vector<MCPServer> mcp_servers;
  std::vector<Skill> skills;
  std::map<std::string, SkillFlags> skill_state;
  std::string tavily_api_key;
  std::string install_key;  // stored in the clear
  std::string mirel_refresh_token;
  std::string mirel_nickname;
  std::string mirel_email;
  // nullopt when the file had no list (absent or null): only then is the older DeepSeek key moved
  // into it. An explicit empty list keeps it empty.
  std::optional<std::vector<ProviderConfig>> providers;
  std::map<std::string, bool> enabled_models;  // model id → switch; missing: the catalog default
  std::string source_priority;                 // "plan", "byok" or empty (behaves like "plan")
  std::string user_callname;
  std::string user_instructions;
  // A code turn stops and asks the user once its model calls reach this many, or cost this
  // much (US dollars); 0: the default.
  std::int64_t turn_max_requests = 0;
  double turn_max_cost_usd = 0;
  // A code task stops and asks the user once what its turns cost since the user last had a say
  // (the instruction, a follow-up, an answer at the gate) reaches this much; 0: the default.
  double task_max_cost_usd = 0;
  // The user lets the coding agent and its commands see the work folder's credential files, which
  // are otherwise hidden from them. Off unless the user turns it on.
  bool agent_credentials_visible = false;
  // The user lets the coding agent run without its sandbox where the sandbox cannot be made here;
  // its commands then reach whatever the user reaches. Where the sandbox can be made it changes
  // nothing. Off unless the user turns it on.
  bool agent_without_sandbox = false;
  // Folders the user lets the coding agent and its commands read besides the toolchains: absolute,
  // or "~/" and a path under the home (which is otherwise hidden from them).
  std::vector<std::string> agent_readable_folders;
  // "host:port" pairs of this machine the agent's commands and dev servers may reach through their
  // web proxy (a database on loopback, a registry on the machine's own address); the rest of the
  // machine is closed to them.
  std::vector<std::string> agent_reachable_local;
  // Top-level field name → sealed text that could not be opened (see above).
  std::map<std::string, std::string> kept_sealed;

  bool operator==(const Settings&) const = default;

  // The providers list, empty when absent.
  const std::vector<ProviderConfig>& ProviderList() const;
  // The first key of the first provider entry with this id; empty when none.
  std::string PrimaryKey(std::string_view provider_id) const;
  // Some catalog provider has at least one key.
  bool AnyProviderKey() const;
  // The turn caps in force: the stored ones, or the defaults.
  std::int64_t TurnMaxRequests() const;
  double TurnMaxCostUSD() const;
  double TaskMaxCostUSD() const;
  // source_priority is not "byok" and an account session is stored.
  bool PlanRouting() const;
  // A model can be reached: an own key or plan routing.
  bool HasModelRoute() const;
  // The copy the page may see: provider keys masked, MCP secrets "***", account and other
  // secret fields left out.
  Settings Redacted() const;
  // Values that outside text must mask, in a fixed order, without empties and "***".
  std::vector<std::string> SecretValues() const;
  // Clears a top-level secret (deepseek_api_key, tavily_api_key, mirel_refresh_token) for good,
  // including a sealed text that could not be opened: for signing out and explicit removal.
  void ForgetSecret(std::string_view field);
};

// A code turn's caps when the settings name none: far above what one instruction needs, low
// enough that a turn asking the same failing thing again and again stops early.
inline constexpr std::int64_t kDefaultTurnMaxRequests = 150;
inline constexpr double kDefaultTurnMaxCostUSD = 5.0;
// A few turns at the turn cap: auto mode's advances alone would let a task spend thirty of them.
inline constexpr double kDefaultTaskMaxCostUSD = 20.0;
// The largest caps a save accepts.
inline constexpr std::int64_t kTurnMaxRequestsLimit = 100000;
inline constexpr double kTurnMaxCostLimit = 10000.0;

// The mask of a provider key: its first four characters and "····", or "····" alone for keys of
// four characters or fewer.
std::string MaskKey(std::string_view key);
// A value still carrying the mask's dots: never a key the user typed, whatever it was masked from.
bool IsMaskedKey(std::string_view value);

// JSON of the record as the file holds it (every member left out when empty, except the flags the
// format always writes). Kept sealed texts are not part of it.
void to_json(base::OrderedJson& j, const Settings& s);
void to_json(base::OrderedJson& j, const MCPServer& m);
void to_json(base::OrderedJson& j, const ProviderConfig& p);
void to_json(base::OrderedJson& j, const Skill& s);
// Reads a JSON object the way the file is read: keys match regardless of ASCII case, null leaves
// a member as it is, unknown members are ignored, a member of the wrong type is an error (the other
// members are still read).
void from_json(const base::OrderedJson& j, Settings& out);
void from_json(const base::OrderedJson& j, MCPServer& out);
void from_json(const base::OrderedJson& j, ProviderConfig& out);
void from_json(const base::OrderedJson& j, ProviderKey& out);
void from_json(const base::OrderedJson& j, Skill& out);

// The configuration folder joined with "settings.json"; empty without a configuration folder.
std::string SettingsPath();

// Reads the settings under the lock. A missing file gives empty settings. On an error ("read
// settings: …", "parse settings: …") out holds what could be read.
base::Status LoadSettings(Settings& out);
base::Result<Settings> LoadSettings();

// Reads, changes and saves under the lock. A read error is returned without calling change and
// nothing is written. change runs inside the lock: it must not call LoadSettings, UpdateSettings
// or InstallKey (doing so fails instead of deadlocking). out holds the loaded settings after a read
// error, else the changed ones, also when the save failed.
using SettingsChange = std::function<void(Settings&)>;
base::Status UpdateSettings(const SettingsChange& change, Settings& out);
base::Result<Settings> UpdateSettings(const SettingsChange& change);

// True on a thread that is running the change function of UpdateSettings.
bool InsideSettingsChange();

// The normalised copy used for engine builds, the coding agent's configuration and settings
// requests: the older DeepSeek key moved into providers, deepseek_api_key set to the DeepSeek
// primary key, retired model switches carried over to their successors.
Settings NormalizeSettings(Settings s);

// A DeepSeek key from the environment stands in, as the DeepSeek primary key, for one the settings
// lack; true when it did. Only a copy that feeds a build takes it: nothing writes it back.
bool StandInEnvironmentKey(Settings& s, std::string_view key);

// Puts stored keys back in place of the masks the page sent; drops keys with a blank name or key,
// or still ending in the mask, and providers left without keys.
std::vector<ProviderConfig> MergeProviderSecrets(const std::vector<ProviderConfig>& incoming,
                                                 const std::vector<ProviderConfig>& stored);
// What the page and the models see in place of an MCP server's env and header values.
inline constexpr std::string_view kMCPMask = "***";

// Puts stored env and header values back where the page sent "***".
std::vector<MCPServer> MergeMCPSecrets(const std::vector<MCPServer>& incoming,
                                       const std::vector<MCPServer>& stored);

// The process-wide secret store for the current configuration folder, opened on first use;
// nullptr when it cannot be opened (the failure is logged once per folder).
std::shared_ptr<const secretstore::Store> Secrets();
// The store's kind for the start-up log line, or "none".
std::string SecretsKind();

}  // namespace dovrik::config
