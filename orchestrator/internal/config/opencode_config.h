// What the coding agent finds when it starts: its executable, its provider keys (auth.json in its
// data folder), the work folder's opencode.json (providers, models, tool servers, sub-agents and
// permission rules, merged into what the user keeps there), the OPENCODE_CONFIG_CONTENT entry of
// its environment, and the sub-agents the engine may hand work to.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"

namespace dovrik::config {

struct SubAgent {
  std::string Name;
  std::string Provider;
  std::string ModelID;
  std::string Label;
  std::string Variant;  // the default reasoning level for the code lane; may be empty

  bool operator==(const SubAgent&) const = default;
};

// The address of the agent's published configuration schema.
inline constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";
// The member marking what this program wrote under "provider" and "mcp".
inline constexpr std::string_view kOwnMarker = "_dovrik";
inline constexpr std::string_view kSubAgentPrefix = "dovrik-";

// The agent only honours a configured base address and key for provider ids it does not know
// itself: under a built-in id ("deepseek", "openai", …) it reads the key from its own environment
// only and sends every call to its built-in address. Catalog providers therefore appear to it
// under ids of our own, "dovrik-" + the catalog id, in opencode.json, auth.json and model
// references.
inline constexpr std::string_view kProviderPrefix = "dovrik-";
std::string OpenCodeProviderID(std::string_view catalog_id);
// "deepseek/deepseek-flash" → "dovrik-deepseek/deepseek-flash"; a reference without a provider
// part is a DeepSeek model. References to ids outside the catalog stay as they are.
std::string OpenCodeModelRef(std::string_view ref);

// The agent's executable ("" when none is found) and every place tried, in order.
struct OpenCodeLocation {
  std::string path;
  std::vector<std::string> tried;
};
OpenCodeLocation DetectOpenCode();

// The agent's data folder: $XDG_DATA_HOME/opencode or ~/.local/share/opencode; "" without a home.
std::string openCodeDataDir();

// Sets the entry of the catalog provider (under its agent-side id) in auth.json; the file is 0600
// in a 0700 folder.
base::Status WriteOpenCodeAuth(std::string_view provider_id, std::string_view key);
// Removes the entries of catalog providers in `removed`: a key the user deleted must not stay on
// disk in the clear. Other entries stay.
base::Status PruneOpenCodeAuth(const std::vector<std::string>& removed);

// Everything the opencode.json merge depends on besides the settings.
struct OpenCodeConfigInput {
  std::string deepseek_base_url;
  std::string evaluator_model;
  std::string producer_model_ref;
  std::string server_addr;
  std::vector<std::string> plan_code_models;
  // The code-lane token; "" when the orchestrator received no launch token.
  std::string code_token;
};

// Merges the orchestrator's members into <work folder>/opencode.json (see the file's comment).
base::Status writeWorkspaceOpenCodeConfig(const std::string& work_folder, const Settings& settings,
                                          const OpenCodeConfigInput& in);

// The variable of the agent's environment that carries a catalog provider's key
// ("DOVRIK_DEEPSEEK_API_KEY"). opencode.json names it in the provider's "env" list instead of
// holding the key: the work folder is the user's to zip, sync or share, and the agent reads a key
// neither from auth.json nor from its configuration variables.
std::string OpenCodeKeyVar(std::string_view catalog_id);
// "<OpenCodeKeyVar>=<key>" for every catalog provider opencode.json names a key variable for: its
// primary key is set and its calls are not relayed through the plan.
std::vector<std::string> OpenCodeKeyEnv(const Settings& settings, std::string_view server_addr);

// "OPENCODE_CONFIG_CONTENT=" + compact JSON built on the skills' configuration (an object with
// "skills" and "permission" members, or null), or "" when it cannot be encoded.
std::string OpenCodeConfigEnv(const base::Json& skills_config);

std::vector<SubAgent> SubAgents(std::string_view server_addr,
                                const std::vector<std::string>& plan_code_models,
                                const Settings& settings);
std::string SubAgentName(std::string_view model_id);

// Helpers, visible for tests.
base::Json mcpConfigBlock(const std::vector<MCPServer>& servers);
std::vector<SubAgent> subAgentsFor(const std::vector<std::string>& plan_code_models,
                                   const Settings& settings);
void writeSubAgents(base::Json& root, const std::vector<SubAgent>& agents);
// "provider/model" → {"provider", "model"}; a reference without "/" is all model.
std::pair<std::string, std::string> splitModelRef(std::string_view ref);
base::Json opencodeModelEntry(std::string_view name, std::string_view model_id);

}  // namespace dovrik::config
