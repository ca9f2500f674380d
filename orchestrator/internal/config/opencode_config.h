// What the coding agent finds when it starts: its executable, its configuration file (providers,
// models, tool servers, sub-agents and permission rules) in a folder of Dovrik's own, the
// OPENCODE_CONFIG_CONTENT entry of its environment, and the sub-agents the engine may hand work
// to. It is given no provider key: every provider entry points at one of the orchestrator's
// relays, which adds the key to the call. Nothing in the work folder configures it: the agent
// runs with its project configuration off (AgentEnv), so a file there cannot add a plugin, a
// tool server or an instruction, nor change a permission rule.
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

// The agent only honours a configured base address for provider ids it does not know itself:
// under a built-in id ("deepseek", "openai", …) it sends every call to its built-in address.
// Catalog providers therefore appear to it under ids of our own, "dovrik-" + the catalog id, in
// opencode.json and model references.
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

// Takes out of the agent's auth.json the keys earlier versions wrote there: the entries under
// the agent-side ids of catalog providers, and entries under a catalog id that hold one of the
// settings' keys. The agent's shell commands can read that file. Other entries stay; a missing or
// undecodable file is left alone.
base::Status ClearOpenCodeAuth(const Settings& settings);

// The own-key relay: the agent's calls for a catalog provider go to "/byok/" + the catalog id on
// our server with the code-lane token; the relay adds the user's key and passes them on.
inline constexpr std::string_view kKeyRelayPrefix = "/byok/";
// What the agent's provider packages send as their key to the relay, which never passes it on.
inline constexpr std::string_view kKeyRelayPlaceholder = "dovrik-relay";
// "http://" + server address + "/byok/" + catalog id.
std::string KeyRelayAddress(std::string_view server_addr, std::string_view catalog_id);

// Everything the opencode.json merge depends on besides the settings.
struct OpenCodeConfigInput {
  std::string deepseek_base_url;
  std::string evaluator_model;
  std::string producer_model_ref;
  std::string server_addr;
  std::vector<std::string> plan_code_models;
  // The code-lane token; "" when the orchestrator received no launch token.
  std::string code_token;
  // Where the configuration is written (AgentConfigHome); "" writes none.
  std::string config_home;
  // The agent's own wait for a provider's head and between a stream's pieces, in milliseconds;
  // 0: its default.
  std::int64_t provider_timeout_ms = 0;
};

// The agent's configuration home (its XDG_CONFIG_HOME): "agent" in Dovrik's configuration
// folder, out of the work folder and of the user's own agent configuration; "" without one.
std::string AgentConfigHome(const std::string& dovrik_config_dir);
// <config home>/opencode/opencode.json.
std::string AgentConfigFile(const std::string& config_home);

// Writes the agent's configuration afresh into <config home>/opencode/opencode.json (0600, its
// folders 0700).
base::Status writeAgentOpenCodeConfig(const std::string& config_home, const Settings& settings,
                                      const OpenCodeConfigInput& in);

// Earlier versions merged their members into <work folder>/opencode.json, the code-lane token and
// MCP secrets among them: takes them out again, and removes a file that held nothing else. A
// file without them is left as it is.
base::Status removeOwnWorkFolderMembers(const std::string& work_folder);

// The environment entries that keep the agent to the configuration it is given: no project
// configuration, instructions or plugins of the folders it works in. In its sandbox Dovrik's
// configuration is seen where the agent looks for its own; without one (which the user allowed)
// the agent is pointed at config_home instead, and its commands inherit that.
std::vector<std::string> AgentEnv(const std::string& config_home, bool sandboxed);

// "OPENCODE_CONFIG_CONTENT=" + compact JSON built on the skills' configuration (an object with
// "skills" and "permission" members, or null), or "" when it cannot be encoded. A shell, when
// given, is the one the agent runs its commands with; this configuration outranks the work
// folder's, so a file there cannot choose another.
std::string OpenCodeConfigEnv(const base::Json& skills_config, std::string_view shell = {});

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
