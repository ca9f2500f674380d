#include "config/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "config/settings_request.h"
#include "config/settings_seal.h"
#include "logging/log.h"
#include "platform/userdir.h"

namespace dovrik::config {
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::OrderedJson;

namespace {

constexpr std::string_view kMask = "····";
constexpr std::string_view kDeepSeek = "deepseek";
constexpr std::string_view kLegacyKeyName = "기본 키";
// Far above any real settings file (legacy skills included), low enough to refuse a runaway one.
constexpr std::size_t kMaxSettingsFile = 32 * 1024 * 1024;

// An array of objects read with read_one; null empties the list. False when the member is absent
// or null.
template <class T>
bool ObjectList(base::JsonIn& f, std::string_view key, std::vector<T>& out) {
  const OrderedJson* v = f.Find(key);
  if (v == nullptr) return false;
  if (v->is_null()) {
    out.clear();
    return false;
  }
  if (!v->is_array()) {
    f.TypeError(*v, key, "array");
    return false;
  }
  std::vector<T> items;
  for (const auto& item : *v) {
    T one;
    from_json(item, one);
    items.push_back(std::move(one));
  }
  out = std::move(items);
  return true;
}

template <class V, class Read>
void ObjectMap(base::JsonIn& f, std::string_view key, std::map<std::string, V>& out,
               std::string_view want, Read read) {
  const OrderedJson* v = f.Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) {
    f.TypeError(*v, key, "object");
    return;
  }
  std::map<std::string, V> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    V one{};
    if (!it.value().is_null() && !read(it.value(), one)) {
      f.TypeError(it.value(), key, want);
      continue;
    }
    items[it.key()] = std::move(one);
  }
  out = std::move(items);
}

void StringMap(base::JsonIn& f, std::string_view key, std::map<std::string, std::string>& out) {
  ObjectMap<std::string>(f, key, out, "map[string]string",
                         [](const OrderedJson& j, std::string& o) {
                           if (!j.is_string()) return false;
                           o = j.get<std::string>();
                           return true;
                         });
}

OrderedJson StringMapJSON(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

bool Inspectable(const std::string& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Work folders under the former product name move with the folder when it was renamed.
void FixLegacyRepoDir(Settings& s) {
  if (s.repo_dir.empty()) return;
  std::string home = HomeDir();
  if (home.empty()) return;
  std::string legacy = (fs::path(home) / "Quillmoor").lexically_normal().string();
  if (s.repo_dir != legacy && !s.repo_dir.starts_with(legacy + "/")) return;
  std::string candidate =
      (fs::path(home) / "Dovrik").lexically_normal().string() + s.repo_dir.substr(legacy.size());
  if (!Inspectable(s.repo_dir) && Inspectable(candidate)) s.repo_dir = candidate;
}

// The older single DeepSeek key becomes a provider entry when the file has no provider list, and
// deepseek_api_key always mirrors the DeepSeek primary key afterwards.
void ApplyLegacyKey(Settings& s) {
  if (!s.providers && !s.deepseek_api_key.empty()) {
    s.providers = std::vector<ProviderConfig>{
        ProviderConfig{std::string(kDeepSeek),
                       {ProviderKey{std::string(kLegacyKeyName), s.deepseek_api_key, ""}}}};
  }
  const ProviderKey* primary = nullptr;
  for (const auto& p : s.ProviderList()) {
    if (p.id == kDeepSeek) {
      if (!p.keys.empty()) primary = &p.keys.front();
      break;
    }
  }
  if (primary != nullptr) {
    s.deepseek_api_key = primary->key;
    // The field's own unopened text stays only while the key it mirrors is unopened too.
    if (!primary->key.empty() || primary->kept_sealed.empty())
      s.kept_sealed.erase("deepseek_api_key");
  } else {
    s.deepseek_api_key.clear();
    // Without a provider list the unopened older key is all there is; keep it for when it opens.
    if (s.providers) s.kept_sealed.erase("deepseek_api_key");
  }
}

}  // namespace

bool StandInEnvironmentKey(Settings& s, std::string_view key) {
  // Without a provider list the older single key field is the user's DeepSeek key.
  if (key.empty() || !s.PrimaryKey(kDeepSeek).empty() ||
      (!s.providers && !s.deepseek_api_key.empty())) {
    return false;
  }
  if (!s.providers) s.providers.emplace();
  auto it = std::find_if(s.providers->begin(), s.providers->end(),
                         [](const ProviderConfig& p) { return p.id == kDeepSeek; });
  if (it == s.providers->end()) {
    s.providers->push_back({std::string(kDeepSeek), {}});
    it = std::prev(s.providers->end());
  }
  if (it->keys.empty()) it->keys.push_back({std::string(kLegacyKeyName), "", ""});
  it->keys.front().key = std::string(key);
  s.deepseek_api_key = std::string(key);
  return true;
}

namespace {

void MoveRetiredModelSwitches(std::map<std::string, bool>& models) {
  std::vector<std::pair<std::string, bool>> retired;
  for (const auto& [id, on] : models) {
    if (id.find('/') != std::string::npos) continue;
    std::string current = CanonicalModelID(id);
    if (current != id) retired.emplace_back(id, on);
  }
  for (const auto& [id, on] : retired) {
    std::string current = CanonicalModelID(id);
    models.erase(id);
    if (on && !models.contains(current)) models[current] = true;
  }
}

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

thread_local bool tl_inside_change = false;

Error ReentryError() { return Error("settings: read or changed from inside a settings change"); }

std::string& RecoveryNotice() {
  static std::string notice;  // under SettingsMutex
  return notice;
}

// The stored secrets the last read could not open (sealed under a data key this installation no
// longer has): the user is told what to enter again, not only the log.
std::string& LostSecretsNotice() {
  static std::string notice;  // under SettingsMutex
  return notice;
}

bool LostKey(const ProviderKey& k) { return k.key.empty() && !k.kept_sealed.empty(); }

std::string LostSecretsText(const Settings& s) {
  std::vector<std::string> lost;
  for (const auto& p : s.ProviderList()) {
    const CatalogProvider* cp = CatalogProviderByID(p.id);
    std::string provider = cp != nullptr ? cp->label : p.id;
    for (const auto& k : p.keys) {
      if (LostKey(k)) lost.push_back(fmt::format("{} 키 '{}'", provider, k.name));
    }
  }
  // The older single DeepSeek field mirrors the first DeepSeek key of the list: that key is
  // counted already.
  bool mirrored =
      std::any_of(s.ProviderList().begin(), s.ProviderList().end(),
                  [](const ProviderConfig& p) { return p.id == kDeepSeek && !p.keys.empty(); });
  if (s.kept_sealed.contains("deepseek_api_key") && !mirrored) lost.emplace_back("DeepSeek 키");
  if (s.kept_sealed.contains("tavily_api_key")) lost.emplace_back("Tavily API 키");
  for (const auto& m : s.mcp_servers) {
    std::size_t n = m.kept_sealed_env.size() + m.kept_sealed_headers.size();
    if (n > 0) lost.push_back(fmt::format("MCP 서버 '{}'의 비밀 값 {}개", m.name, n));
  }
  if (s.kept_sealed.contains("mirel_refresh_token")) lost.emplace_back("미렐 계정 로그인");
  if (lost.empty()) return "";
  return fmt::format(
      "저장된 자격증명 {}건을 풀 수 없어 비웠어요(데이터 키 secret.key가 바뀌었거나 손상됐어요) — "
      "다시 넣거나 로그인해 주세요: {}.",
      lost.size(), fmt::join(lost, ", "));
}

base::Status SaveLocked(const Settings& s);

// An unreadable file would otherwise refuse every save with no way to mend it from the program:
// it is kept aside for the user and the settings go on from what could be read.
base::Status RecoverLocked(const std::string& path, const base::Error& why, Settings& out,
                           bool partly_read) {
  auto aside = base::SetAside(path, "broken");
  if (!aside) return Fail(base::Wrapf(why, "parse settings"));
  std::string name = fs::path(*aside).filename().string();
  logging::Printf("settings: settings.json 을 읽을 수 없어 {}(으)로 옮겼다 — {}: {}", name,
                  partly_read ? "읽은 설정만 이어 쓴다" : "빈 설정으로 시작한다", why.message());
  RecoveryNotice() =
      partly_read
          ? fmt::format(
                "설정 파일(settings.json)의 일부를 읽을 수 없어서 원래 파일은 {}(으)로 옮겨 "
                "두고, 읽은 설정만 이어서 써요 — 빠진 설정은 다시 넣어 주세요.",
                name)
          : fmt::format(
                "설정 파일(settings.json)이 손상돼 읽을 수 없어서 {}(으)로 옮겨 두고 빈 "
                "설정으로 시작했어요 — API 키와 설정을 다시 넣어 주세요.",
                name);
  if (partly_read) return SaveLocked(out);
  out = Settings{};
  return {};
}

// What stands where settings.json should be when it is no file to read ("" for a plain file, a
// link to one, and anything that cannot be told, which the read then reports).
std::string OddSettingsEntry(const std::string& path, const fs::file_status& own) {
  std::error_code ec;
  fs::file_status target = fs::status(path, ec);
  switch (target.type()) {
    case fs::file_type::not_found:
      return own.type() == fs::file_type::symlink ? "가리키는 곳이 없는 링크" : "";
    case fs::file_type::directory:
      return "폴더";
    case fs::file_type::fifo:
      return "FIFO(파이프)";
    case fs::file_type::socket:
    case fs::file_type::block:
    case fs::file_type::character:
      return "특수 파일";
    default:
      return "";
  }
}

// A link to nothing, a FIFO or a folder in the file's place would refuse every save (and a FIFO
// would hang the read): it is moved aside, as damaged text is, and the settings start empty.
// A plain file that cannot be read (unreadable) is told as such rather than as no plain file.
base::Status SetAsideOddLocked(const std::string& path, const std::string& what, Settings& out,
                               bool unreadable = false) {
  auto aside = base::SetAside(path, "broken");
  if (!aside) return Fail(base::Wrapf(aside.error(), "read settings"));
  std::string name = fs::path(*aside).filename().string();
  logging::Printf(
      "settings: settings.json 을 읽을 수 없어({}) {}(으)로 옮겼다 — 빈 설정으로 "
      "시작한다",
      what, name);
  RecoveryNotice() =
      unreadable
          ? fmt::format(
                "설정 파일(settings.json)을 읽을 수 없어서({}) {}(으)로 옮겨 두고 빈 설정으로 "
                "시작했어요 — API 키와 설정을 다시 넣어 주세요.",
                what, name)
          : fmt::format(
                "설정 파일(settings.json)이 보통 파일이 아니라({}) 읽을 수 없어서 {}(으)로 옮겨 "
                "두고 빈 설정으로 시작했어요 — API 키와 설정을 다시 넣어 주세요.",
                what, name);
  out = Settings{};
  return {};
}

// A file in the settings' place that cannot be read at all (no permission, a link that leads to
// itself, more than the bound) would refuse every save: what it is, for the notice; "" for a file
// that opens, and for a failure that may pass (no descriptors left), which the read reports.
std::string UnreadableSettingsEntry(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EACCES:
      case EPERM:
        return "읽을 권한이 없는 파일";
      case ELOOP:
        return "자기 자신으로 이어지는 링크";
      default:
        return "";
    }
  }
  struct stat st {};
  bool too_large =
      ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFile;
  ::close(fd);
  return too_large ? fmt::format("{} MiB가 넘는 파일", kMaxSettingsFile >> 20) : "";
}

base::Status ReadLocked(Settings& out);

base::Status LoadLocked(Settings& out) {
  base::Status st = ReadLocked(out);
  LostSecretsNotice() = LostSecretsText(out);
  return st;
}

base::Status ReadLocked(Settings& out) {
  out = Settings{};
  std::string path = SettingsPath();
  if (path.empty()) return {};
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (std::string what = OddSettingsEntry(path, st); !what.empty()) {
    return SetAsideOddLocked(path, what, out);
  }
  if (std::string what = UnreadableSettingsEntry(path); !what.empty()) {
    return SetAsideOddLocked(path, what, out, true);
  }
  auto text = base::ReadFileLimited(path, kMaxSettingsFile);
  if (!text) return Fail(base::Wrapf(text.error(), "read settings"));
  auto parsed = base::ParseOrderedJson(*text);
  if (!parsed) return RecoverLocked(path, parsed.error(), out, false);
  auto decoded = base::JsonDecode(*parsed, out);
  // Whatever was read is opened before it leaves here, also when the file had a bad member: a
  // sealed text must never pass for a key.
  UnsealSettings(out);
  FixLegacyRepoDir(out);
  ApplyLegacyKey(out);
  if (!decoded) return RecoverLocked(path, decoded.error(), out, true);
  return {};
}

base::Status SaveLocked(const Settings& s) {
  std::string path = SettingsPath();
  if (path.empty()) return Fail(Error("no user config dir available"));
  if (auto st = base::EnsureDir(fs::path(path).parent_path(), 0700); !st) {
    return Fail(base::Wrapf(st.error(), "create config dir"));
  }
  auto sealed = SealSettings(s);
  if (!sealed) return Fail(sealed.error());
  return base::WriteFileAtomic(path, base::DumpIndent(OrderedJson(*sealed)), 0600);
}

}  // namespace

// ---- the record ----

const std::vector<ProviderConfig>& Settings::ProviderList() const {
  static const std::vector<ProviderConfig> kEmpty;
  return providers ? *providers : kEmpty;
}

std::string Settings::PrimaryKey(std::string_view provider_id) const {
  for (const auto& p : ProviderList()) {
    if (p.id == provider_id) return p.keys.empty() ? std::string() : p.keys.front().key;
  }
  return "";
}

bool Settings::AnyProviderKey() const {
  for (const auto& p : ProviderList()) {
    if (CatalogProviderByID(p.id) == nullptr) continue;
    // A key that could not be opened reaches no provider.
    for (const auto& k : p.keys) {
      if (!k.key.empty()) return true;
    }
  }
  return false;
}

bool Settings::PlanRouting() const {
  return source_priority != "byok" && !mirel_refresh_token.empty();
}

bool Settings::HasModelRoute() const { return AnyProviderKey() || PlanRouting(); }

// Counted in characters, not bytes: a cut inside a character would reach the page as U+FFFD, come
// back unequal to the mask and lose the stored key.
std::string MaskKey(std::string_view key) {
  if (base::RuneCount(key) > 4) return std::string(base::CutRunes(key, 4)) + std::string(kMask);
  return std::string(kMask);
}

bool IsMaskedKey(std::string_view value) { return value.ends_with(kMask); }

std::int64_t Settings::TurnMaxRequests() const {
  return turn_max_requests > 0 ? turn_max_requests : kDefaultTurnMaxRequests;
}

double Settings::TurnMaxCostUSD() const {
  return turn_max_cost_usd > 0 ? turn_max_cost_usd : kDefaultTurnMaxCostUSD;
}

double Settings::TaskMaxCostUSD() const {
  return task_max_cost_usd > 0 ? task_max_cost_usd : kDefaultTaskMaxCostUSD;
}

Settings Settings::Redacted() const {
  Settings r;
  // The page shows the caps in force, defaults included.
  r.turn_max_requests = TurnMaxRequests();
  r.turn_max_cost_usd = TurnMaxCostUSD();
  r.task_max_cost_usd = TaskMaxCostUSD();
  r.repo_dir = repo_dir;
  r.skills = skills;
  r.enabled_models = enabled_models;
  r.source_priority = source_priority;
  r.user_callname = user_callname;
  r.user_instructions = user_instructions;
  r.agent_credentials_visible = agent_credentials_visible;
  r.agent_without_sandbox = agent_without_sandbox;
  r.agent_readable_folders = agent_readable_folders;
  r.agent_reachable_local = agent_reachable_local;
  if (providers) {
    std::vector<ProviderConfig> list;
    for (const auto& p : *providers) {
      ProviderConfig rp{p.id, {}};
      // A key that could not be opened is gone for the user (the notice names it): a row would
      // pass for a working key.
      for (const auto& k : p.keys) {
        if (!LostKey(k)) rp.keys.push_back(ProviderKey{k.name, MaskKey(k.key), ""});
      }
      if (!rp.keys.empty() || p.keys.empty()) list.push_back(std::move(rp));
    }
    r.providers = std::move(list);
  }
  for (const auto& m : mcp_servers) {
    MCPServer rm;
    rm.name = m.name;
    rm.type = m.type;
    rm.command = m.command;
    rm.url = m.url;
    rm.enabled = m.enabled;
    // A value that could not be opened is empty for the user (the notice names the server): the
    // mask would pass for a value that is set.
    auto shown = [](const std::map<std::string, std::string>& values,
                    const std::map<std::string, std::string>& lost) {
      std::map<std::string, std::string> out;
      for (const auto& [k, v] : values) {
        out[k] = v.empty() && lost.contains(k) ? std::string() : std::string(kMCPMask);
      }
      return out;
    };
    rm.env = shown(m.env, m.kept_sealed_env);
    rm.headers = shown(m.headers, m.kept_sealed_headers);
    r.mcp_servers.push_back(std::move(rm));
  }
  return r;
}

std::vector<std::string> Settings::SecretValues() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& v) {
    if (!v.empty() && v != kMCPMask) out.push_back(v);
  };
  add(deepseek_api_key);
  add(tavily_api_key);
  add(install_key);
  add(mirel_refresh_token);
  for (const auto& p : ProviderList()) {
    for (const auto& k : p.keys) add(k.key);
  }
  for (const auto& m : mcp_servers) {
    for (const auto& [k, v] : m.env) add(v);
    for (const auto& [k, v] : m.headers) add(v);
  }
  return out;
}

void Settings::ForgetSecret(std::string_view field) {
  if (field == "deepseek_api_key") deepseek_api_key.clear();
  if (field == "tavily_api_key") tavily_api_key.clear();
  if (field == "mirel_refresh_token") mirel_refresh_token.clear();
  kept_sealed.erase(std::string(field));
}

// ---- JSON ----

void to_json(OrderedJson& o, const ProviderConfig& p) {
  o = OrderedJson::object();
  o["id"] = p.id;
  OrderedJson keys = OrderedJson::array();
  for (const auto& k : p.keys) {
    OrderedJson kj = OrderedJson::object();
    kj["name"] = k.name;
    kj["key"] = k.key;
    keys.push_back(std::move(kj));
  }
  o["keys"] = std::move(keys);
}

void to_json(OrderedJson& o, const MCPServer& m) {
  o = OrderedJson::object();
  o["name"] = m.name;
  o["type"] = m.type;
  if (!m.command.empty()) o["command"] = m.command;
  if (!m.url.empty()) o["url"] = m.url;
  if (!m.env.empty()) o["env"] = StringMapJSON(m.env);
  if (!m.headers.empty()) o["headers"] = StringMapJSON(m.headers);
  o["enabled"] = m.enabled;
  if (m.timeout != 0) o["timeout"] = m.timeout;
}

void to_json(OrderedJson& o, const Skill& s) {
  o = OrderedJson::object();
  o["name"] = s.name;
  o["description"] = s.description;
  o["content"] = s.content;
  o["enabled"] = s.enabled;
  o["always_on"] = s.always_on;
}

void to_json(OrderedJson& o, const Settings& s) {
  o = OrderedJson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("deepseek_api_key", s.deepseek_api_key);
  text("repo_dir", s.repo_dir);
  if (!s.mcp_servers.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& m : s.mcp_servers) list.push_back(OrderedJson(m));
    o["mcp_servers"] = std::move(list);
  }
  if (!s.skills.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& sk : s.skills) list.push_back(OrderedJson(sk));
    o["skills"] = std::move(list);
  }
  if (!s.skill_state.empty()) {
    OrderedJson states = OrderedJson::object();
    for (const auto& [name, f] : s.skill_state) {
      OrderedJson fj = OrderedJson::object();
      if (f.disabled) fj["disabled"] = true;
      if (f.always_on) fj["always_on"] = true;
      states[name] = std::move(fj);
    }
    o["skill_state"] = std::move(states);
  }
  text("tavily_api_key", s.tavily_api_key);
  text("install_key", s.install_key);
  text("mirel_refresh_token", s.mirel_refresh_token);
  text("mirel_nickname", s.mirel_nickname);
  text("mirel_email", s.mirel_email);
  if (!s.ProviderList().empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : *s.providers) list.push_back(OrderedJson(p));
    o["providers"] = std::move(list);
  }
  if (!s.enabled_models.empty()) {
    OrderedJson models = OrderedJson::object();
    for (const auto& [id, on] : s.enabled_models) models[id] = on;
    o["enabled_models"] = std::move(models);
  }
  text("source_priority", s.source_priority);
  text("user_callname", s.user_callname);
  text("user_instructions", s.user_instructions);
  if (s.turn_max_requests > 0) o["turn_max_requests"] = s.turn_max_requests;
  if (s.turn_max_cost_usd > 0) o["turn_max_cost_usd"] = s.turn_max_cost_usd;
  if (s.task_max_cost_usd > 0) o["task_max_cost_usd"] = s.task_max_cost_usd;
  if (s.agent_credentials_visible) o["agent_credentials_visible"] = true;
  if (s.agent_without_sandbox) o["agent_without_sandbox"] = true;
  if (!s.agent_readable_folders.empty()) o["agent_readable_folders"] = s.agent_readable_folders;
  if (!s.agent_reachable_local.empty()) o["agent_reachable_local"] = s.agent_reachable_local;
}

void from_json(const OrderedJson& j, ProviderConfig& out) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("id", out.id);
  ObjectList(f, "keys", out.keys);
}

void from_json(const OrderedJson& j, ProviderKey& out) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("name", out.name)("key", out.key);
}

void from_json(const OrderedJson& j, MCPServer& out) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("name", out.name)("type", out.type)("command", out.command)("url", out.url);
  StringMap(f, "env", out.env);
  StringMap(f, "headers", out.headers);
  f("enabled", out.enabled)("timeout", out.timeout);
}

void from_json(const OrderedJson& j, Skill& out) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("name", out.name)("description", out.description)("content", out.content);
  f("enabled", out.enabled)("always_on", out.always_on);
}

void from_json(const OrderedJson& j, Settings& out) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("deepseek_api_key", out.deepseek_api_key)("repo_dir", out.repo_dir);
  ObjectList(f, "mcp_servers", out.mcp_servers);
  ObjectList(f, "skills", out.skills);
  ObjectMap<SkillFlags>(f, "skill_state", out.skill_state, "Flags",
                        [](const OrderedJson& v, SkillFlags& o) {
                          if (!v.is_object()) return false;
                          base::JsonIn ff(v, "", base::JsonKeys::kFold);
                          ff("disabled", o.disabled)("always_on", o.always_on);
                          return ff.Result().has_value();
                        });
  f("tavily_api_key", out.tavily_api_key)("install_key", out.install_key);
  f("mirel_refresh_token", out.mirel_refresh_token)("mirel_nickname", out.mirel_nickname);
  f("mirel_email", out.mirel_email);
  if (const OrderedJson* p = f.Find("providers"); p != nullptr && p->is_null()) {
    out.providers.reset();
  } else if (p != nullptr) {
    std::vector<ProviderConfig> list;
    if (ObjectList(f, "providers", list)) out.providers = std::move(list);
  }
  ObjectMap<bool>(f, "enabled_models", out.enabled_models, "bool",
                  [](const OrderedJson& v, bool& o) {
                    if (!v.is_boolean()) return false;
                    o = v.get<bool>();
                    return true;
                  });
  f("source_priority", out.source_priority)("user_callname", out.user_callname);
  f("user_instructions", out.user_instructions);
  f("turn_max_requests", out.turn_max_requests)("turn_max_cost_usd", out.turn_max_cost_usd);
  f("task_max_cost_usd", out.task_max_cost_usd);
  f("agent_credentials_visible", out.agent_credentials_visible);
  f("agent_without_sandbox", out.agent_without_sandbox);
  f("agent_readable_folders", out.agent_readable_folders);
  f("agent_reachable_local", out.agent_reachable_local);
}

// ---- reading and writing the file ----

std::string SettingsPath() {
  std::string dir = platform::UserConfigDir();
  if (dir.empty()) return "";
  return (fs::path(dir) / "settings.json").string();
}

bool InsideSettingsChange() { return tl_inside_change; }

base::Status LoadSettings(Settings& out) {
  if (tl_inside_change) return Fail(ReentryError());
  std::lock_guard lock(SettingsMutex());
  return LoadLocked(out);
}

base::Result<Settings> LoadSettings() {
  Settings s;
  if (auto st = LoadSettings(s); !st) return Fail(st.error());
  return s;
}

base::Status UpdateSettings(const SettingsChange& change, Settings& out) {
  if (tl_inside_change) return Fail(ReentryError());
  std::lock_guard lock(SettingsMutex());
  if (auto st = LoadLocked(out); !st) return st;
  if (change) {
    tl_inside_change = true;
    struct Reset {
      ~Reset() { tl_inside_change = false; }
    } reset;
    change(out);
  }
  return SaveLocked(out);
}

base::Status UpdateSettingsChecked(const CheckedSettingsChange& change, Settings& out) {
  if (tl_inside_change) return Fail(ReentryError());
  std::lock_guard lock(SettingsMutex());
  if (auto st = LoadLocked(out); !st) return st;
  {
    tl_inside_change = true;
    struct Reset {
      ~Reset() { tl_inside_change = false; }
    } reset;
    if (auto st = change(out); !st) return st;
  }
  if (auto st = SaveLocked(out); !st) return Fail(base::Wrapf(st.error(), "save settings"));
  return {};
}

std::string UnopenedSecretsText(const Settings& s) { return LostSecretsText(s); }

std::string SettingsRecoveryNotice() {
  std::lock_guard lock(SettingsMutex());
  const std::string& moved = RecoveryNotice();
  const std::string& lost = LostSecretsNotice();
  if (moved.empty() || lost.empty()) return moved + lost;
  return moved + " " + lost;
}

base::Result<Settings> UpdateSettings(const SettingsChange& change) {
  Settings s;
  if (auto st = UpdateSettings(change, s); !st) return Fail(st.error());
  return s;
}

// ---- derived copies ----

Settings NormalizeSettings(Settings s) {
  ApplyLegacyKey(s);
  MoveRetiredModelSwitches(s.enabled_models);
  return s;
}

std::vector<ProviderConfig> MergeProviderSecrets(const std::vector<ProviderConfig>& incoming,
                                                 const std::vector<ProviderConfig>& stored) {
  std::map<std::pair<std::string, std::string>, const ProviderKey*> index;
  for (const auto& p : stored) {
    for (const auto& k : p.keys) index[{p.id, k.name}] = &k;
  }
  std::vector<ProviderConfig> out;
  for (const auto& p : incoming) {
    ProviderConfig merged{p.id, {}};
    for (const auto& k : p.keys) {
      ProviderKey key = k;
      if (auto it = index.find({p.id, k.name});
          it != index.end() && k.key == MaskKey(it->second->key)) {
        key = *it->second;
      }
      bool named = !base::TrimSpace(key.name).empty();
      bool usable = !base::TrimSpace(key.key).empty() && !IsMaskedKey(key.key);
      // A stored key that could not be opened comes back as its mask; it stays, sealed as it was.
      bool kept = key.key.empty() && !key.kept_sealed.empty();
      if (named && (usable || kept)) merged.keys.push_back(std::move(key));
    }
    if (!merged.keys.empty()) out.push_back(std::move(merged));
  }
  // The page never sees keys that could not be opened: their sealed text stays, as long as the
  // provider has no working key sent in their place.
  for (const auto& p : stored) {
    std::vector<ProviderKey> lost;
    std::copy_if(p.keys.begin(), p.keys.end(), std::back_inserter(lost), LostKey);
    if (lost.empty()) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const ProviderConfig& o) { return o.id == p.id; });
    if (it == out.end()) {
      out.push_back(ProviderConfig{p.id, std::move(lost)});
      continue;
    }
    if (std::any_of(it->keys.begin(), it->keys.end(),
                    [](const ProviderKey& k) { return !k.key.empty(); })) {
      continue;
    }
    for (auto& k : lost) {
      bool sent = std::any_of(it->keys.begin(), it->keys.end(),
                              [&](const ProviderKey& o) { return o.name == k.name; });
      if (!sent) it->keys.push_back(std::move(k));
    }
  }
  return out;
}

std::vector<MCPServer> MergeMCPSecrets(const std::vector<MCPServer>& incoming,
                                       const std::vector<MCPServer>& stored) {
  std::map<std::string, const MCPServer*> index;
  for (const auto& m : stored) index[m.name] = &m;
  std::vector<MCPServer> out;
  for (const auto& m : incoming) {
    MCPServer merged = m;
    auto it = index.find(m.name);
    if (it != index.end()) {
      auto restore = [](std::map<std::string, std::string>& values,
                        std::map<std::string, std::string>& kept,
                        const std::map<std::string, std::string>& stored_values,
                        const std::map<std::string, std::string>& stored_kept) {
        for (auto& [name, value] : values) {
          // The mask stands for the stored value; an empty one, for a stored value that could not
          // be opened (shown empty), which keeps its sealed text until the user enters another.
          auto sk = stored_kept.find(name);
          bool lost = sk != stored_kept.end();
          if (value != kMCPMask && !(value.empty() && lost)) continue;
          auto sv = stored_values.find(name);
          if (sv == stored_values.end()) continue;
          value = sv->second;
          if (lost) kept[name] = sk->second;
        }
      };
      restore(merged.env, merged.kept_sealed_env, it->second->env, it->second->kept_sealed_env);
      restore(merged.headers, merged.kept_sealed_headers, it->second->headers,
              it->second->kept_sealed_headers);
    }
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace dovrik::config
