/*
 * Turns the JSON body of a settings save into a request of optional fields, lays that over the
 * stored settings and saves the result. Decoding checks each member it knows with a helper for its
 * shape, and a null leaves the field unset, which the merge reads as "keep what is stored". The
 * merge works on a copy of the stored record, puts masked secrets back and ends with
 * normalisation. Applying a change runs that merge inside the settings update, can refuse the
 * result before it is saved, and then compares the records before and after to tell the caller
 * what changed.
 */
#include "config/settings_request.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"

namespace dovrik::config {
namespace {

using base::OrderedJson;

// The start shared by the type errors: for key "skills" and want "a list" the text is "skills: not
// a list".
base::Error Kind(std::string_view key, std::string_view want) {
  return base::Errorf("{}: not {}", key, want);
}

// An empty string does set out, unlike null; the merge decides field by field whether empty clears
// or keeps.
base::Status Text(const OrderedJson& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(Kind(key, "a text"));
  out = v.get<std::string>();
  return base::Ok();
}

// Items gather in a local list, so out is set only once every element has decoded. An empty array
// sets an empty list, which is different from leaving the field unset.
template <class T>
base::Status List(const OrderedJson& v, std::string_view key, std::optional<std::vector<T>>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return base::Fail(Kind(key, "a list"));
  std::vector<T> items;
  for (const auto& e : v) {
    T item;
    // A null element is not skipped: it adds a default-constructed item at its place.
    if (!e.is_null()) {
      if (!e.is_object()) return base::Fail(Kind(key, "a list of objects"));
      if (auto st = base::JsonDecode(e, item); !st)
        return base::Fail(base::Wrapf(st.error(), "{}", key));
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return base::Ok();
}

// Folders the agent may read: each absolute or under the home ("~/…"), at most 64 of them.
base::Status FolderList(const OrderedJson& v, std::string_view key,
                        std::optional<std::vector<std::string>>& out) {
  // The count limit applies to the array as sent, before blank entries are dropped.
  constexpr std::size_t kMostFolders = 64, kLongestFolder = 4096;
  if (v.is_null()) return base::Ok();
  if (!v.is_array() || v.size() > kMostFolders) return base::Fail(Kind(key, "a list of folders"));
  std::vector<std::string> folders;
  for (const auto& e : v) {
    if (!e.is_string()) return base::Fail(Kind(key, "a list of folders"));
    std::string folder(base::TrimSpace(e.get<std::string>()));
    if (folder.empty()) continue;
    // "~/data" and "/srv/data" pass; "~", "~name/data" and "data" are refused, and one bad entry
    // refuses the whole list.
    if (folder.size() > kLongestFolder || !(folder.starts_with('/') || folder.starts_with("~/"))) {
      return base::Fail(base::Errorf("{}: {}: not a folder from / or ~/", key, folder));
    }
    folders.push_back(std::move(folder));
  }
  out = std::move(folders);
  return base::Ok();
}

// Splits at the last colon, so "[::1]:8080" gives the host "[::1]" and the port "8080". A colon in
// first place means an empty host and is refused.
bool ValidHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // At most five digits, and digits only, keeps std::stoi below from throwing: the largest text it
  // can get is "99999", which the range check then refuses.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int number = std::stoi(std::string(port));
  if (number <= 0 || number > 65535) return false;
  if (host.starts_with('[')) {
    // Three characters is the least that leaves something between the brackets, so "[]" is
    // refused.
    if (!host.ends_with(']') || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
    return std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
  }
  // A colon is not accepted here, so an IPv6 address has to be in brackets: "::1:8080" splits into
  // the host "::1" and fails.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
  });
}

// "host:port" or "[v6]:port" entries: a host of letters, digits, dots, dashes and underscores.
base::Status HostPortList(const OrderedJson& v, std::string_view key,
                          std::optional<std::vector<std::string>>& out) {
  // As with the folders, the limit counts entries as sent, blank ones are dropped and the first
  // bad one fails the list.
  constexpr std::size_t kMostEntries = 64, kLongestEntry = 300;
  if (v.is_null()) return base::Ok();
  if (!v.is_array() || v.size() > kMostEntries) return base::Fail(Kind(key, "a list of host:port"));
  std::vector<std::string> entries;
  for (const auto& e : v) {
    if (!e.is_string()) return base::Fail(Kind(key, "a list of host:port"));
    std::string entry(base::TrimSpace(e.get<std::string>()));
    if (entry.empty()) continue;
    if (entry.size() > kLongestEntry || !ValidHostPort(entry)) {
      return base::Fail(base::Errorf("{}: {}: not a host:port", key, entry));
    }
    entries.push_back(std::move(entry));
  }
  out = std::move(entries);
  return base::Ok();
}

base::Status FlagField(const OrderedJson& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return base::Fail(Kind(key, "a flag"));
  out = v.get<bool>();
  return base::Ok();
}

// A cap: a number from 0 (the default) to limit.
template <class T>
base::Status TurnCap(const OrderedJson& v, std::string_view key, T limit, std::optional<T>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_number()) return base::Fail(Kind(key, "a number"));
  double n = v.get<double>();
  // Written as a negated "in range" test so that a NaN would fail too. It must come before the
  // cast, since converting a double that does not fit an integer type is undefined.
  if (!(n >= 0 && n <= static_cast<double>(limit))) {
    return base::Fail(base::Errorf("{}: out of range (0 to {})", key, limit));
  }
  // For a whole-number cap the fraction is cut off: 2.9 is taken as 2.
  out = static_cast<T>(n);
  return base::Ok();
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// What a save gives a top-level secret. Blank keeps the stored value, and so does a masked one:
// the page may send back what the GET showed it, and the mask must never become the key.
std::optional<std::string> NewSecret(const std::optional<std::string>& sent) {
  if (!sent) return std::nullopt;
  std::string key = Trimmed(*sent);
  if (key.empty() || IsMaskedKey(key)) return std::nullopt;
  return key;
}

// The call name, the instructions and the turn and task caps are read from the file whenever the
// engine needs them; everything else is an input of the engine build.
bool EngineInputsDiffer(Settings a, Settings b) {
  // The parameters are copies, so blanking these fields leaves the caller's records alone. The
  // loop goes over pointers because a braced list of values would hold further copies, and the
  // clearing would be lost.
  for (Settings* s : {&a, &b}) {
    s->user_callname.clear();
    s->user_instructions.clear();
    s->turn_max_requests = 0;
    s->turn_max_cost_usd = 0;
    s->task_max_cost_usd = 0;
  }
  return a != b;
}

bool SameNames(const std::map<std::string, std::string>& stored,
               const std::map<std::string, std::string>& requested) {
  // With equal sizes and unique map keys, finding each stored name among the requested ones proves
  // both sets equal; values are not compared.
  if (stored.size() != requested.size()) return false;
  for (const auto& [name, _] : stored) {
    if (!requested.contains(name)) return false;
  }
  return true;
}

}  // namespace

// Works on the text alone, without looking at the disk or resolving links: " /a/b/../c/ " becomes
// "/a/c". The root "/" keeps its slash, and blank input stays empty rather than becoming a path.
std::string CleanRepoDir(std::string_view dir) {
  std::string trimmed = Trimmed(dir);
  if (trimmed.empty()) return trimmed;
  std::string clean = std::filesystem::path(trimmed).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

base::Result<settingsRequest> DecodeSettingsRequest(std::string_view body) {
  auto parsed = base::ParseOrderedJson(body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::Error("the body is not a JSON object"));
  settingsRequest r;
  for (const auto& [raw_key, v] : parsed->items()) {
    // Keys match regardless of ASCII case, and errors name the lowered form. If two spellings of
    // one key are sent, the later non-null one wins.
    std::string key = base::ToLowerASCII(raw_key);
    base::Status st = base::Ok();
    if (key == "deepseek_api_key") {
      st = Text(v, key, r.deepseek_api_key);
    } else if (key == "repo_dir") {
      st = Text(v, key, r.repo_dir);
    } else if (key == "mcp_servers") {
      st = List(v, key, r.mcp_servers);
    } else if (key == "skills") {
      st = List(v, key, r.skills);
    } else if (key == "tavily_api_key") {
      st = Text(v, key, r.tavily_api_key);
    } else if (key == "providers") {
      st = List(v, key, r.providers);
    } else if (key == "enabled_models") {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Fail(Kind(key, "an object"));
      std::map<std::string, bool> models;
      for (const auto& [id, on] : v.items()) {
        // A null switch is left out of the map. As the merge replaces the whole map, that model
        // then has no stored switch and falls back to the catalog default.
        if (on.is_null()) continue;
        if (!on.is_boolean()) return base::Fail(Kind(key, "a map of flags"));
        models[id] = on.get<bool>();
      }
      r.enabled_models = std::move(models);
    } else if (key == "source_priority") {
      st = Text(v, key, r.source_priority);
    } else if (key == "user_callname") {
      st = Text(v, key, r.user_callname);
    } else if (key == "user_instructions") {
      st = Text(v, key, r.user_instructions);
    } else if (key == "turn_max_requests") {
      st = TurnCap(v, key, kTurnMaxRequestsLimit, r.turn_max_requests);
    } else if (key == "turn_max_cost_usd") {
      st = TurnCap(v, key, kTurnMaxCostLimit, r.turn_max_cost_usd);
    } else if (key == "task_max_cost_usd") {
      st = TurnCap(v, key, kTurnMaxCostLimit, r.task_max_cost_usd);
    } else if (key == "agent_credentials_visible") {
      st = FlagField(v, key, r.agent_credentials_visible);
    } else if (key == "agent_without_sandbox") {
      st = FlagField(v, key, r.agent_without_sandbox);
    } else if (key == "agent_readable_folders") {
      st = FolderList(v, key, r.agent_readable_folders);
    } else if (key == "agent_reachable_local") {
      st = HostPortList(v, key, r.agent_reachable_local);
    }
    // One check serves the branches above. An unknown key matches none of them, leaves st at Ok
    // and is ignored.
    if (!st) return base::Fail(st.error());
  }
  return r;
}

// Order matters: the providers list is settled first, then a key sent in the older DeepSeek field
// is put on top of it, and normalisation comes last because it derives deepseek_api_key from the
// list.
Settings settingsRequest::merge(const Settings& stored) const {
  Settings out = stored;
  if (providers) out.providers = MergeProviderSecrets(*providers, stored.ProviderList());
  if (auto key = NewSecret(deepseek_api_key)) {
    if (!out.providers) out.providers.emplace();
    auto& list = *out.providers;
    // Takes the first "deepseek" entry, the same one PrimaryKey reads.
    auto it = std::find_if(list.begin(), list.end(),
                           [](const ProviderConfig& p) { return p.id == "deepseek"; });
    if (it == list.end()) {
      list.push_back({.id = "deepseek", .keys = {{.name = "기본 키", .key = *key}}});
    } else if (it->keys.empty()) {
      it->keys.push_back({.name = "기본 키", .key = *key});
    } else {
      // Only the primary key's value changes; its label and the keys after it stay.
      it->keys.front().key = *key;
      // The sealed text belonged to the replaced key. Left in place, it could be written back if
      // the value were ever empty again.
      it->keys.front().kept_sealed.clear();
    }
  }
  if (enabled_models) out.enabled_models = *enabled_models;
  // Any other text, the empty one included, is passed over without an error and the stored choice
  // stays.
  if (source_priority && (*source_priority == "plan" || *source_priority == "byok")) {
    out.source_priority = *source_priority;
  }
  // Here an empty text clears the stored value, while an empty repo_dir below keeps it.
  if (user_callname) out.user_callname = Trimmed(*user_callname);
  if (user_instructions) out.user_instructions = Trimmed(*user_instructions);
  if (turn_max_requests) out.turn_max_requests = *turn_max_requests;
  if (turn_max_cost_usd) out.turn_max_cost_usd = *turn_max_cost_usd;
  if (task_max_cost_usd) out.task_max_cost_usd = *task_max_cost_usd;
  if (agent_credentials_visible) out.agent_credentials_visible = *agent_credentials_visible;
  if (agent_without_sandbox) out.agent_without_sandbox = *agent_without_sandbox;
  if (agent_readable_folders) out.agent_readable_folders = *agent_readable_folders;
  if (agent_reachable_local) out.agent_reachable_local = *agent_reachable_local;
  if (repo_dir && !repo_dir->empty()) out.repo_dir = CleanRepoDir(*repo_dir);
  if (mcp_servers) out.mcp_servers = MergeMCPSecrets(*mcp_servers, stored.mcp_servers);
  if (skills) out.skills = *skills;
  if (auto key = NewSecret(tavily_api_key)) {
    out.tavily_api_key = *key;
    out.kept_sealed.erase("tavily_api_key");
  }
  return NormalizeSettings(std::move(out));
}

base::Result<SettingsApplied> ApplySettingsChange(const settingsRequest& change,
                                                  bool environment_key) {
  SettingsApplied applied;
  auto written = UpdateSettingsChecked(
      [&](Settings& s) -> base::Status {
        // Must be copied before s is overwritten; the comparisons after the save depend on it.
        applied.before = s;
        Settings merged = change.merge(s);
        // Refuses a save that would leave no way to reach a model, unless the caller says a key
        // comes from the environment. s is still untouched at this point.
        if (!environment_key && !merged.HasModelRoute()) {
          return base::Fail(base::Error(std::string(kErrNoModelRoute)));
        }
        s = std::move(merged);
        return base::Ok();
      },
      applied.after);
  if (!written) return base::Fail(written.error());
  // Skills sent in the older list form move into the skill library, which the build reads.
  applied.engine_changed =
      change.skills.has_value() || EngineInputsDiffer(applied.before, applied.after);
  // These two fields are blanked in EngineInputsDiffer, so changing only the call name sets this
  // flag and not engine_changed.
  applied.profile_changed = applied.before.user_callname != applied.after.user_callname ||
                            applied.before.user_instructions != applied.after.user_instructions;
  return applied;
}

// Compares how a server is reached or started, with env and headers by name only, so a new secret
// value under the same name still counts as the same shape. The command's order counts; name,
// enabled and timeout are not looked at.
bool sameMCPShape(const MCPServer& stored, const MCPServer& requested) {
  return stored.type == requested.type && stored.url == requested.url &&
         stored.command == requested.command && SameNames(stored.env, requested.env) &&
         SameNames(stored.headers, requested.headers);
}

}  // namespace dovrik::config
