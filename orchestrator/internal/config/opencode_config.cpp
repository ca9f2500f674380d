/*
 * Finds the coding agent's executable, builds the configuration and environment it starts with,
 * and takes this program's own entries out of files where they must not stay. The settings are
 * normalised first; the catalog is then walked for provider entries and again for sub-agents, with
 * the same filter: a code model that is enabled and reachable through a key or the plan. Tool
 * servers and permission rules join the same JSON object, which is written atomically for the
 * owner alone. The two cleaning functions recognise entries by marker, id prefix or a matching
 * key, and leave a file as it is when they found none.
 */
#include "config/opencode_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "agentbox/agentbox.h"
#include "base/apitoken.h"
#include "base/file.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "config/reasoning.h"
#include "credentials/credentials.h"
#include "logging/log.h"
#include "platform/process.h"
#include "workspace/agent_files.h"

namespace dovrik::config {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Bigger than any configuration a person keeps by hand; a larger file is not read whole.
constexpr std::size_t kMaxConfigBytes = 8u << 20;
// In milliseconds: 615 seconds, or ten minutes and a quarter. It becomes the timeout of our own
// tool server's entry in writeAgentOpenCodeConfig; the user's servers keep the timeout from the
// settings.
constexpr std::int64_t kOwnServerTimeoutMs = 615000;

// The orchestrator's tools as the agent names them: the work-plan and sub-session tools.
constexpr std::string_view kPlanTools[] = {"dovrik_plan_start", "dovrik_plan_edit",
                                           "dovrik_plan_report", "dovrik_plan_delete"};
constexpr std::string_view kSubTools[] = {"dovrik_sub_list", "dovrik_sub_send", "dovrik_sub_stop"};

// An unset variable and an empty one look the same to the callers, which treat both as absent.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// /proc/self/exe is Linux's link to the running program. When it cannot be read the result is "",
// and DetectOpenCode then drops this candidate; appending to "" would make it try "/opencode" in
// the root folder.
std::string SelfDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a folder usually passes access with X_OK too.
bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The plan relay the agent's model calls go through, or "" when they use own keys.
std::string RelayAddress(const Settings& normalised, std::string_view server_addr) {
  if (!normalised.PlanRouting() || server_addr.empty()) return "";
  return "http://" + std::string(server_addr) + "/plan/code";
}

// A provider with any other package goes to the own-key relay, even while plan routing is on.
bool Relayed(const CatalogProvider& p, const std::string& relay) {
  return !relay.empty() && p.OpenCodeNPM == "@ai-sdk/openai-compatible";
}

// An empty key string is no key. The search goes on past a match without a usable key, so a
// provider listed twice counts when either entry holds one.
bool HasKey(const Settings& s, std::string_view provider_id) {
  for (const auto& p : s.ProviderList()) {
    if (p.id != provider_id) continue;
    for (const auto& k : p.keys) {
      if (!k.key.empty()) return true;
    }
  }
  return false;
}

// The user's explicit choice, on or off, beats the catalog; the catalog's default decides for a
// model the settings do not mention.
bool Enabled(const Settings& s, const CatalogModel& m) {
  auto it = s.enabled_models.find(m.id);
  return it != s.enabled_models.end() ? it->second : m.default_on;
}

// The presence of the marker counts, not its value: {"_dovrik": false} is marked as well. With
// legacy_too a second marker name is accepted; the work folder cleaning asks for that. A value
// that is no object cannot carry a marker and is taken as the user's.
bool IsMarked(const Json& v, bool legacy_too) {
  if (!v.is_object()) return false;
  if (v.contains(kOwnMarker)) return true;
  return legacy_too && v.contains("_quillmoor");
}

// The plan code models count only with plan routing on and a server address to relay through.
std::set<std::string> PlanModels(const Settings& s, std::string_view server_addr,
                                 const std::vector<std::string>& ids) {
  // The set drops duplicate ids and answers the contains checks of the model loops.
  if (!s.PlanRouting() || server_addr.empty()) return {};
  return {ids.begin(), ids.end()};
}

// strict: the file is the user's, so only a missing one counts as empty; one we cannot read or
// decode is reported and left alone rather than replaced by our members alone.
base::Result<Json> ReadObject(const fs::path& path, bool strict) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link does not pass for a missing file.
  // It goes on to the read, whose failure a strict caller gets to see.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Json::object();
  auto text = base::ReadFileLimited(path, kMaxConfigBytes);
  if (!text) {
    if (!strict) return Json::object();
    return base::Fail(base::Wrapf(text.error(), "read {} (leaving it untouched)", path.string()));
  }
  auto parsed = base::ParseJson(*text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  if (!strict) return Json::object();
  // Valid JSON of another kind, such as [1,2], comes with no parse error to pass on, so it gets a
  // cause of its own.
  base::Error cause = parsed ? base::Error("not a JSON object") : parsed.error();
  return base::Fail(
      base::Error::WithCause(fmt::format("existing {} is not valid JSON (leaving it untouched): {}",
                                         path.string(), cause.message()),
                             cause));
}

// Three rule sets, each mapping a pattern to "ask", "allow" or "deny". writeAgentOpenCodeConfig
// puts them under the file's "permission" member.
Json DefaultPermission() {
  // A shell command that names a credential file (the one list the chat's readers and the
  // checkpoints use) is asked, as are database clients and environment dumps.
  Json bash = {{"*psql*", "ask"},    {"*mysql*", "ask"},    {"*sqlite3*", "ask"},
               {"*mongosh*", "ask"}, {"*printenv*", "ask"}, {"*dotenv*", "ask"}};
  for (const auto& pattern : credentials::CredentialCommandPatterns()) bash[pattern] = "ask";
  Json edit = {{"*.env", "ask"},
               {"*.env.*", "ask"},
               {"*.env.example", "allow"},
               {"**/*.db", "ask"},
               {"**/*.sqlite*", "ask"}};
  // The places an agent would take configuration and instructions from in a folder: this one
  // takes none from there, and writes none there either.
  for (const auto& place : workspace::kAgentLoadedPlaces) {
    std::string path(place.path);
    if (path.ends_with('/')) path += "*";
    edit[path] = "deny";
    edit["*/" + path] = "deny";
  }
  return Json{{"edit", std::move(edit)},
              {"read", {{"**/*.db", "ask"}, {"**/*.sqlite*", "ask"}}},
              {"bash", std::move(bash)}};
}

}  // namespace

// The order of the list is the order of preference, and the first executable candidate wins. tried
// holds every fixed candidate even when an early one matches, because the list is built in full
// before the first check.
OpenCodeLocation DetectOpenCode() {
  OpenCodeLocation loc;
  if (std::string self = SelfDir(); !self.empty()) loc.tried.push_back(self + "/opencode");
  if (std::string bin = EnvOr("OPENCODE_BIN"); !bin.empty()) loc.tried.push_back(bin);
  if (std::string home = EnvOr("HOME"); !home.empty()) {
    loc.tried.push_back(home + "/.opencode/bin/opencode");
  }
  loc.tried.push_back("/usr/local/bin/opencode");
  loc.tried.push_back("/usr/bin/opencode");
  for (const auto& c : loc.tried) {
    if (Executable(c)) {
      loc.path = c;
      return loc;
    }
  }
  // A label for people, not a path. It is added after the loop so that the loop never tests it as
  // a file, and it appears just when the fixed places gave nothing.
  loc.tried.push_back("opencode (PATH)");
  if (auto p = platform::LookPath("opencode")) loc.path = *p;
  return loc;
}

// An empty XDG_DATA_HOME counts as unset and falls back to the home folder. ClearOpenCodeAuth
// takes "" to mean that there is nothing to clean.
std::string openCodeDataDir() {
  if (std::string xdg = EnvOr("XDG_DATA_HOME"); !xdg.empty()) return xdg + "/opencode";
  std::string home = EnvOr("HOME");
  if (home.empty()) return "";
  return home + "/.local/share/opencode";
}

std::string OpenCodeProviderID(std::string_view catalog_id) {
  return std::string(kProviderPrefix) + std::string(catalog_id);
}

std::string OpenCodeModelRef(std::string_view ref) {
  auto [provider, model] = splitModelRef(ref);
  // splitModelRef hands out copies, so the default can be filled in here without touching ref.
  // "deepseek-flash" splits into "" and "deepseek-flash" and ends as
  // "dovrik-deepseek/deepseek-flash".
  if (provider.empty()) provider = "deepseek";
  if (CatalogProviderByID(provider) == nullptr) return std::string(base::TrimSpace(ref));
  return OpenCodeProviderID(provider) + "/" + model;
}

std::string KeyRelayAddress(std::string_view server_addr, std::string_view catalog_id) {
  return "http://" + std::string(server_addr) + std::string(kKeyRelayPrefix) +
         std::string(catalog_id);
}

base::Status ClearOpenCodeAuth(const Settings& settings) {
  std::string dir = openCodeDataDir();
  if (dir.empty()) return base::Ok();
  const fs::path path = fs::path(dir) / "auth.json";
  // The strict read matters: a lenient one would turn a broken file into an empty object and hide
  // the failure. The error is then dropped on purpose, so a file we cannot decode does not stop
  // the caller.
  auto read = ReadObject(path, true);
  if (!read) return base::Ok();
  Json auth = std::move(*read);
  // All keys go into one set, so a copy of any of them under a catalog id is recognised, even if
  // it belongs to another provider. Empty keys stay out; otherwise an entry with an empty "key"
  // would match.
  std::set<std::string> keys;
  for (const auto& p : settings.ProviderList()) {
    for (const auto& k : p.keys) {
      if (!k.key.empty()) keys.insert(k.key);
    }
  }
  if (!settings.deepseek_api_key.empty()) keys.insert(settings.deepseek_api_key);
  bool changed = false;
  for (const auto& p : Catalog()) {
    // An agent-side id is ours by its prefix, so that entry goes whatever key it holds. Under the
    // plain catalog id the user may have a login of their own: it goes just when its "key" is a
    // string found in the settings. An OAuth entry without "key" therefore stays.
    if (auth.erase(OpenCodeProviderID(p.id)) > 0) changed = true;
    auto it = auth.find(p.id);
    if (it == auth.end() || !it->is_object()) continue;
    auto key = it->find("key");
    if (key != it->end() && key->is_string() && keys.contains(key->get<std::string>())) {
      auth.erase(it);
      changed = true;
    }
  }
  // Without a removal nothing is written, so the user's file keeps its layout and mode, and a
  // missing file is not created.
  if (!changed) return base::Ok();
  return base::WriteFileAtomic(path, base::DumpIndent(auth), 0600);
}

// Splits at the first slash, so the model part may contain more of them: "a/b/c" gives {"a",
// "b/c"}. Spaces around the whole reference are trimmed before the search.
std::pair<std::string, std::string> splitModelRef(std::string_view ref) {
  std::string_view r = base::TrimSpace(ref);
  auto slash = r.find('/');
  if (slash == std::string_view::npos) return {"", std::string(r)};
  return {std::string(r.substr(0, slash)), std::string(r.substr(slash + 1))};
}

Json opencodeModelEntry(std::string_view name, std::string_view model_id) {
  Json entry = {{"name", std::string(name)}};
  // The member is left out when the model has no variants. The value goes through its text form,
  // so the entry holds a separate copy.
  if (auto variants = OpenCodeVariants(model_id)) {
    entry["variants"] = Json::parse(variants->dump());
  }
  return entry;
}

// Builds an object keyed by server name, so of two servers with one name the later replaces the
// earlier. writeAgentOpenCodeConfig relies on this by adding our own server last. Servers without
// a name are skipped.
Json mcpConfigBlock(const std::vector<MCPServer>& servers) {
  Json out = Json::object();
  for (const auto& s : servers) {
    if (s.name.empty()) continue;
    // Every type but "remote" is treated as a local command: a server of type "stdio" is written
    // as "local".
    bool remote = s.type == "remote";
    Json b = {{"type", remote ? "remote" : "local"}, {"enabled", s.enabled}, {"codemode", false}};
    // Zero or less means no timeout was set; the member is then left out and the agent's own
    // default applies.
    if (s.timeout > 0) b["timeout"] = s.timeout;
    if (remote) {
      b["url"] = s.url;
      if (!s.headers.empty()) b["headers"] = s.headers;
    } else {
      b["command"] = s.command;
      if (!s.env.empty()) b["environment"] = s.env;
    }
    out[s.name] = std::move(b);
  }
  return out;
}

// Lowercases ASCII letters, keeps digits and turns each run of other bytes into one dash. The dash
// is held back until the next kept character, so none appears at either end: "a..b" gives
// "dovrik-a-b" and "-x-" gives "dovrik-x". The bytes of a non-ASCII character count as separators.
// An id without letters or digits leaves the bare prefix, which subAgentsFor rejects.
std::string SubAgentName(std::string_view model_id) {
  std::string name;
  bool pending_dash = false;
  for (unsigned char c : model_id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !name.empty()) name += '-';
      pending_dash = false;
      name += static_cast<char>(c);
    } else {
      pending_dash = true;
    }
  }
  return std::string(kSubAgentPrefix) + name;
}

// Expects normalised settings and a plan list already filtered by PlanModels, since it checks
// neither itself. SubAgents does both first, and so does writeAgentOpenCodeConfig.
std::vector<SubAgent> subAgentsFor(const std::vector<std::string>& plan_code_models,
                                   const Settings& settings) {
  std::set<std::string> plan(plan_code_models.begin(), plan_code_models.end());
  std::vector<SubAgent> out;
  std::set<std::string> taken;
  for (const auto& p : Catalog()) {
    bool keyed = HasKey(settings, p.id);
    for (const auto& m : p.models) {
      if (!m.code || !Enabled(settings, m) || !(keyed || plan.contains(m.id))) continue;
      std::string name = SubAgentName(m.id);
      // Different ids can shorten to one name, as "a.b" and "a-b" both give "dovrik-a-b". The
      // names become JSON keys, so the first in catalog order is kept and later ones are dropped.
      if (name == kSubAgentPrefix || !taken.insert(name).second) continue;
      out.push_back({name, p.id, m.id, m.label, ResolveReasoning(m.id, "code", "")});
    }
  }
  return out;
}

std::vector<SubAgent> SubAgents(std::string_view server_addr,
                                const std::vector<std::string>& plan_code_models,
                                const Settings& settings) {
  Settings s = NormalizeSettings(settings);
  auto plan = PlanModels(s, server_addr, plan_code_models);
  return subAgentsFor({plan.begin(), plan.end()}, s);
}

void writeSubAgents(Json& root, const std::vector<SubAgent>& agents) {
  // An "agent" member of another type is not ours to interpret, so the whole function leaves root
  // alone.
  if (root.contains("agent") && !root["agent"].is_object()) return;
  Json agent = root.value("agent", Json::object());
  for (auto it = agent.begin(); it != agent.end();) {
    // erase returns the iterator after the removed entry; advancing the old one instead would use
    // an invalid iterator. Clearing by prefix first also removes sub-agents whose model is no
    // longer available.
    it = it.key().starts_with(kSubAgentPrefix) ? agent.erase(it) : std::next(it);
  }
  // A sub-agent gets none of the plan or sub-session tools and may not start a subagent, so
  // delegated work cannot delegate further.
  Json deny = Json::object();
  for (auto t : kPlanTools) deny[std::string(t)] = "deny";
  for (auto t : kSubTools) deny[std::string(t)] = "deny";
  deny["subagent"] = "deny";
  for (const auto& a : agents) {
    Json entry = {{"mode", "subagent"},
                  {"model", OpenCodeProviderID(a.Provider) + "/" + a.ModelID},
                  {"description", fmt::format("Sub-session on {}. Hand it a self-contained piece "
                                              "of the work: it runs in the same folder with a "
                                              "fresh context and returns one final report.",
                                              a.Label)},
                  {"permission", deny}};
    if (!a.Variant.empty()) entry["variant"] = a.Variant;
    agent[a.Name] = std::move(entry);
  }
  if (agent.empty()) {
    root.erase("agent");
  } else {
    root["agent"] = std::move(agent);
  }
}

std::string AgentConfigHome(const std::string& dovrik_config_dir) {
  if (dovrik_config_dir.empty()) return "";
  return (fs::path(dovrik_config_dir) / "agent").string();
}

std::string AgentConfigFile(const std::string& config_home) {
  return (fs::path(config_home) / "opencode" / "opencode.json").string();
}

// The order matters at the end: folders, then .gitignore, then the configuration. An error on the
// way returns before opencode.json is written, so an earlier file stays in place.
base::Status writeAgentOpenCodeConfig(const std::string& config_home, const Settings& settings,
                                      const OpenCodeConfigInput& in) {
  if (config_home.empty()) return base::Fail(base::Error("agent configuration: no folder"));
  // One normalised copy and one plan set serve both the providers and the sub-agents, so the two
  // parts of the file agree on which models exist.
  const Settings s = NormalizeSettings(settings);
  const auto plan = PlanModels(s, in.server_addr, in.plan_code_models);
  const std::string relay = RelayAddress(s, in.server_addr);
  const fs::path path = AgentConfigFile(config_home);
  // Built afresh: nothing of a work folder, or of an earlier file, carries over.
  Json root = Json::object();
  root["$schema"] = std::string(kOpenCodeSchema);

  Json providers =
      root.contains("provider") && root["provider"].is_object() ? root["provider"] : Json::object();
  for (const auto& p : Catalog()) {
    const std::string id = OpenCodeProviderID(p.id);
    // Entries we once wrote under the agent's built-in id: it ignores their address.
    if (providers.contains(p.id) && IsMarked(providers[p.id], false)) providers.erase(p.id);
    bool keyed = HasKey(s, p.id);
    bool has_plan_model = false;
    for (const auto& m : p.models) has_plan_model = has_plan_model || plan.contains(m.id);
    auto drop_marked = [&] {
      if (providers.contains(id) && IsMarked(providers[id], false)) providers.erase(id);
    };
    // DeepSeek passes even without a key or a plan model, because the producer and evaluator
    // references below may still name one of its models.
    if (!(p.id == "deepseek" || has_plan_model || keyed)) {
      drop_marked();
      continue;
    }
    Json models = Json::object();
    for (const auto& m : p.models) {
      // This is the filter of subAgentsFor. Change both together: a sub-agent refers to its model
      // as "dovrik-<provider>/<model>", and that model has to be listed in the provider's entry.
      if (!m.code || !Enabled(s, m) || !(keyed || plan.contains(m.id))) continue;
      models[m.id] = opencodeModelEntry(m.label, m.id);
    }
    if (p.id == "deepseek") {
      // The models the engine is told to use are added even when they are disabled or not in the
      // catalog, with the id as their name. "deepseek/deepseek-flash" and "deepseek-flash" split
      // to the same model, so the second is skipped by the contains test. References to other
      // providers are ignored here.
      for (const auto& ref : {in.producer_model_ref, in.evaluator_model}) {
        auto [prov, model] = splitModelRef(ref);
        if (model.empty() || !(prov.empty() || prov == "deepseek") || models.contains(model)) {
          continue;
        }
        models[model] = opencodeModelEntry(model, model);
      }
    }
    if (models.empty()) {
      drop_marked();
      continue;
    }
    Json entry = {{"npm", p.OpenCodeNPM},
                  {"name", p.label},
                  {"models", std::move(models)},
                  {std::string(kOwnMarker), true}};
    // The agent holds no key: its shell commands, and whoever steers them, could read it. Its
    // calls go to one of our relays, which adds the key: the plan relay, or the own-key relay of
    // this provider.
    Json options = Json::object();
    if (Relayed(p, relay)) {
      options["baseURL"] = relay;
    } else if (!in.server_addr.empty()) {
      options["baseURL"] = KeyRelayAddress(in.server_addr, p.id);
      options["apiKey"] = std::string(kKeyRelayPlaceholder);
    } else if (p.OpenCodeNPM == "@ai-sdk/openai-compatible") {
      // No server to relay through (only tests build this): the entry names the provider alone.
      options["baseURL"] = p.id == "deepseek" && !in.deepseek_base_url.empty()
                               ? in.deepseek_base_url
                               : p.ChatBaseURL;
    }
    // The token identifies the agent to our server, so it is sent just when a server address is
    // set. It goes along with either relay.
    if (!in.server_addr.empty() && !in.code_token.empty()) {
      options["headers"] = {{std::string(base::kAPITokenHeader), in.code_token}};
    }
    if (in.provider_timeout_ms > 0) {
      options["headerTimeout"] = in.provider_timeout_ms;
      options["chunkTimeout"] = in.provider_timeout_ms;
    }
    if (!options.empty()) entry["options"] = std::move(options);
    providers[id] = std::move(entry);
  }
  root["provider"] = std::move(providers);

  // Comes after the providers because the sub-agents' model references point into them.
  writeSubAgents(root, subAgentsFor({plan.begin(), plan.end()}, s));

  Json mcp = root.contains("mcp") && root["mcp"].is_object() ? root["mcp"] : Json::object();
  for (auto it = mcp.begin(); it != mcp.end();) {
    it = IsMarked(it.value(), true) ? mcp.erase(it) : std::next(it);
  }
  std::vector<MCPServer> servers = s.mcp_servers;
  MCPServer own;
  // Our own server goes in last, so it replaces a user's server that is also called "dovrik".
  own.name = "dovrik";
  own.type = "remote";
  own.url = "http://" + in.server_addr + "/mcp";
  own.enabled = true;
  own.timeout = kOwnServerTimeoutMs;
  if (!in.code_token.empty()) own.headers[std::string(base::kAPITokenHeader)] = in.code_token;
  servers.push_back(std::move(own));
  // Kept in a local, like the defaults further down: items() refers to the object it is called on,
  // and a temporary could be gone before the loop starts.
  Json blocks = mcpConfigBlock(servers);
  for (auto& [name, block] : blocks.items()) {
    block[std::string(kOwnMarker)] = true;
    mcp[name] = block;
  }
  if (mcp.empty()) {
    root.erase("mcp");
  } else {
    root["mcp"] = std::move(mcp);
  }

  if (!root.contains("permission") || root["permission"].is_object()) {
    Json perm = root.value("permission", Json::object());
    const Json defaults = DefaultPermission();
    for (const auto& [set, rules] : defaults.items()) {
      if (!perm.contains(set)) {
        perm[set] = rules;
      } else if (perm[set].is_object()) {
        // A file written before a rule was added gets the rule; the user's own rules stay.
        for (const auto& [pattern, action] : rules.items()) {
          if (!perm[set].contains(pattern)) perm[set][pattern] = action;
        }
      }
    }
    if (perm.empty()) {
      root.erase("permission");
    } else {
      root["permission"] = std::move(perm);
    }
  }

  // Private: it carries the code-lane token and the user's MCP secrets.
  for (const fs::path& dir : {fs::path(config_home), path.parent_path()}) {
    if (auto made = base::EnsureDir(dir.string(), 0700); !made) {
      return base::Fail(base::Wrapf(made.error(), "agent configuration folder"));
    }
  }
  // The folder is read-only for the agent, which would write this into it first.
  if (auto w = base::WriteFileAtomic(path.parent_path() / ".gitignore",
                                     agentbox::kAgentFolderGitignore, 0600);
      !w) {
    return w;
  }
  return base::WriteFileAtomic(path, base::DumpIndent(root), 0600);
}

base::Status removeOwnWorkFolderMembers(const std::string& work_folder) {
  const fs::path path = fs::path(work_folder) / "opencode.json";
  struct stat st;
  // lstat keeps this to a regular file in the folder itself. Through a symbolic link the steps
  // below would read the target, yet remove or replace the link.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Ok();
  // A file that cannot be read as an object holds nothing of ours that we could take out.
  auto read = ReadObject(path, true);
  if (!read) return base::Ok();
  Json root = std::move(*read);
  bool ours = false;
  for (const char* member : {"provider", "mcp"}) {
    if (!root.contains(member) || !root[member].is_object()) continue;
    Json& set = root[member];
    for (auto it = set.begin(); it != set.end();) {
      const bool marked = IsMarked(it.value(), true);
      ours = ours || marked;
      // Marked entries go and unmarked ones stay, even side by side in one set: {"mine":…,
      // "dovrik-openai":{"_dovrik":true}} keeps "mine".
      it = marked ? set.erase(it) : std::next(it);
    }
    if (set.empty()) root.erase(member);
  }
  if (root.contains("agent") && root["agent"].is_object()) {
    Json& agents = root["agent"];
    for (auto it = agents.begin(); it != agents.end();) {
      // Sub-agent entries carry no marker, so their name prefix tells them apart.
      const bool own = it.key().starts_with(kSubAgentPrefix);
      ours = ours || own;
      it = own ? agents.erase(it) : std::next(it);
    }
    if (agents.empty()) root.erase("agent");
  }
  // Empty sets may have been dropped from root by now, but without an entry of ours the file on
  // disk is not rewritten.
  if (!ours) return base::Ok();
  // What is left is the user's; a file that held only what this program wrote goes.
  bool user_content = false;
  for (const auto& [key, value] : root.items()) {
    // "$schema" and "permission" do not count as the user's. A file left with just these two is
    // removed; one more member, such as "theme", keeps it, and "permission" then stays in it.
    user_content = user_content || (key != "$schema" && key != "permission");
  }
  if (!user_content) {
    // A file that has vanished in the meantime is the wanted outcome, so ENOENT is no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Errorf("remove {}: {}", path.string(), std::strerror(errno)));
    }
    return base::Ok();
  }
  return base::WriteFileAtomic(path, base::DumpIndent(root), 0600);
}

std::vector<std::string> AgentEnv(const std::string& config_home, bool sandboxed) {
  std::vector<std::string> out = {"OPENCODE_DISABLE_PROJECT_CONFIG=1",
                                  "OPENCODE_DISABLE_CLAUDE_CODE=1",
                                  "OPENCODE_DISABLE_AUTOUPDATE=1"};
  // In the sandbox the variable is left out, as it is when there is no configuration home to point
  // at.
  if (!sandboxed && !config_home.empty()) out.push_back("XDG_CONFIG_HOME=" + config_home);
  return out;
}

std::string OpenCodeConfigEnv(const Json& skills_config, std::string_view shell) {
  // Anything but an object, null included, starts from an empty one.
  Json root = skills_config.is_object() ? skills_config : Json::object();
  if (!shell.empty()) root["shell"] = std::string(shell);
  Json p = Json::object();
  for (auto t : kPlanTools) p[std::string(t)] = "deny";
  for (auto t : kSubTools) p[std::string(t)] = "deny";
  // Replaces an "agent" member from the skills' configuration as a whole. Both agents get the same
  // seven denials, four plan tools and three sub-session tools.
  root["agent"] = {{"general", {{"permission", p}}}, {"explore", {{"permission", p}}}};
  Json perm = root.contains("permission") && root["permission"].is_object() ? root["permission"]
                                                                            : Json::object();
  // Written over the copied permissions, so a skill configuration that allows one of these tools
  // is overruled, while its other rules stay.
  for (const char* k : {"execute", "question", "generate_image", "generate_video", "opencode_*"}) {
    perm[k] = "deny";
  }
  // Merged entry by entry: {"hidden":"deny"} from the skills survives next to the three names
  // added here. A "skill" rule that is not an object is replaced.
  Json skill = perm.contains("skill") && perm["skill"].is_object() ? perm["skill"] : Json::object();
  for (const char* k : {"browser", "opencode", "report"}) skill[k] = "deny";
  perm["skill"] = std::move(skill);
  root["permission"] = std::move(perm);
  root["websearch"] = false;
  root["automations"] = false;
  return "OPENCODE_CONFIG_CONTENT=" + base::DumpPlain(root);
}

}  // namespace dovrik::config
