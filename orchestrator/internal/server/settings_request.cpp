/*
 * Turns the JSON body of a settings save into the settings to store. DecodeSettingsRequest fills
 * one optional per known key, where no value means "leave what is stored". merge lays those over a
 * copy of the stored settings, and loadForSave wraps it with the read and the check that a model
 * stays reachable. Nothing is written here: the caller gets the merged settings back and has to
 * save them.
 */
#include "server/settings_request.h"

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"

namespace dovrik::server {
namespace {

using base::OrderedJson;

// The application's own tool server; a user's server may not take its name.

base::Error Kind(std::string_view key, std::string_view want) {
  // The key comes first and in lower case, as the decoder passes it: {"Repo_Dir": 5} gives
  // "repo_dir: not a text".
  return base::Errorf("{}: not {}", key, want);
}

// Null leaves out without a value, the same as a missing key. An empty string is a value, and
// merge decides for each field what it means.
base::Status Text(const OrderedJson& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(Kind(key, "a text"));
  out = v.get<std::string>();
  return base::Ok();
}

// Builds the list aside and assigns it only when every element has decoded, so a failure leaves
// out unset. An empty array does set it, and then replaces the stored list.
template <class T>
base::Status List(const OrderedJson& v, std::string_view key, std::optional<std::vector<T>>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return base::Fail(Kind(key, "a list"));
  std::vector<T> items;
  for (const auto& e : v) {
    T item;
    // A null element is not skipped but becomes a default item: [null, {}] gives two items.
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

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// What a save gives a top-level secret. Blank keeps the stored value, and so does a masked one:
// the page may send back what the GET showed it, and the mask must never become the key.
std::optional<std::string> NewSecret(const std::optional<std::string>& sent) {
  if (!sent) return std::nullopt;
  std::string key = Trimmed(*sent);
  // The mask test runs on the trimmed text, so a masked key with stray spaces around it is still
  // recognised.
  if (key.empty() || config::IsMaskedKey(key)) return std::nullopt;
  return key;
}

// Map keys are unique, so equal sizes plus every stored name being found means equal sets. Without
// the size check {A} would match {A, B}.
bool SameNames(const std::map<std::string, std::string>& stored,
               const std::map<std::string, std::string>& requested) {
  if (stored.size() != requested.size()) return false;
  for (const auto& [name, _] : stored) {
    if (!requested.contains(name)) return false;
  }
  return true;
}

}  // namespace

base::Result<settingsRequest> DecodeSettingsRequest(std::string_view body) {
  auto parsed = base::ParseOrderedJson(body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::Error("the body is not a JSON object"));
  settingsRequest r;
  for (const auto& [raw_key, v] : parsed->items()) {
    std::string key = base::ToLowerASCII(raw_key);
    // Stays Ok when no branch matches, which is how unknown keys are ignored.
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
        // A null flag is left out: {"a":true,"b":null} yields only a. Since the map replaces the
        // stored one whole, b then has no entry. Model ids keep their case; only the top-level
        // keys are lowered.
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
    }
    if (!st) return base::Fail(st.error());
  }
  return r;
}

config::Settings settingsRequest::merge(const config::Settings& stored) const {
  config::Settings out = stored;
  // Must come before the DeepSeek key below, which is applied to the list this sets; the other way
  // round, the request's list would overwrite the new key.
  if (providers) out.providers = config::MergeProviderSecrets(*providers, stored.ProviderList());
  if (auto key = NewSecret(deepseek_api_key)) {
    if (!out.providers) out.providers.emplace();
    auto& list = *out.providers;
    auto it = std::find_if(list.begin(), list.end(),
                           [](const config::ProviderConfig& p) { return p.id == "deepseek"; });
    if (it == list.end()) {
      list.push_back({.id = "deepseek", .keys = {{.name = "기본 키", .key = *key}}});
    } else if (it->keys.empty()) {
      it->keys.push_back({.name = "기본 키", .key = *key});
    } else {
      // Only the value of the first key changes; its name and any further keys stay. kept_sealed
      // goes too, because it belonged to the value just replaced.
      it->keys.front().key = *key;
      it->keys.front().kept_sealed.clear();
    }
  }
  if (enabled_models) out.enabled_models = *enabled_models;
  // An exact match, so "PLAN" keeps the stored choice instead of failing the save.
  if (source_priority && (*source_priority == "plan" || *source_priority == "byok")) {
    out.source_priority = *source_priority;
  }
  if (user_callname) out.user_callname = Trimmed(*user_callname);
  if (user_instructions) out.user_instructions = Trimmed(*user_instructions);
  // Emptiness is tested before trimming: "" changes nothing, while "   " passes the test and trims
  // to an empty folder, which clears it.
  if (repo_dir && !repo_dir->empty()) out.repo_dir = Trimmed(*repo_dir);
  if (mcp_servers) out.mcp_servers = config::MergeMCPSecrets(*mcp_servers, stored.mcp_servers);
  if (skills) out.skills = *skills;
  if (auto key = NewSecret(tavily_api_key)) {
    out.tavily_api_key = *key;
    out.kept_sealed.erase("tavily_api_key");
  }
  return config::NormalizeSettings(std::move(out));
}

base::Result<config::Settings> settingsRequest::loadForSave(
    const std::function<base::Result<config::Settings>()>& read, bool environment_key) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto stored = read();
    // A failed read ends the save at once; the second attempt is only for a missing route.
    if (!stored) return base::Fail(base::Wrapf(stored.error(), "read settings"));
    // Merged afresh from each read, so the second attempt picks up whatever changed in between.
    config::Settings merged = merge(*stored);
    if (environment_key || merged.HasModelRoute()) return merged;
  }
  return base::Fail(base::Error(std::string(kErrNoModelRoute)));
}

// Command arguments count in order and by value, env and header values not at all. Name, enabled
// and timeout are left out, so renaming or switching a server keeps its shape.
bool sameMCPShape(const config::MCPServer& stored, const config::MCPServer& requested) {
  return stored.type == requested.type && stored.url == requested.url &&
         stored.command == requested.command && SameNames(stored.env, requested.env) &&
         SameNames(stored.headers, requested.headers);
}

}  // namespace dovrik::server
