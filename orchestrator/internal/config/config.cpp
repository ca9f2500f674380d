#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <vector>

#include <sys/stat.h>

#include "base/utf8.h"
#include "config/catalog.h"
#include "config/dotenv.h"
#include "logging/log.h"
#include "platform/userdir.h"

namespace dovrik::config {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// A decimal integer with an optional sign, nothing else around it.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t PositiveIntOr(std::string_view s, int64_t fallback) {
  auto v = ParseInt(s);
  return v && *v > 0 ? *v : fallback;
}

base::Duration PositiveDurationOr(std::string_view s, base::Duration fallback) {
  auto d = base::ParseDuration(s);
  return d && d->count() > 0 ? *d : fallback;
}

// On unless exactly "0", "no", "off" or "false" after trimming and lower-casing.
bool Switch(std::string_view s) {
  std::string v = base::ToLowerASCII(base::TrimSpace(s));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::map<std::string, int64_t> ParseContextLimits(std::string_view value) {
  std::map<std::string, int64_t> out;
  if (base::TrimSpace(value).empty()) return out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = base::TrimSpace(piece.substr(0, eq));
      auto n = ParseInt(base::TrimSpace(piece.substr(eq + 1)));
      if (!name.empty() && n && *n > 0) out[std::string(name)] = *n;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The names the folder we are started from may set in its .env (the README lists them): keys, and
// no address, command, program or folder. That folder may be a downloaded repository: its .env
// must not decide where the stored keys and the account's tokens are sent, what runs, or where.
bool NotForTheStartFolder(std::string_view name) {
  return name != "DEEPSEEK_API_KEY" && name != "DOVRIK_GOOGLE_CLIENT_ID" &&
         name != "DOVRIK_GOOGLE_CLIENT_SECRET";
}

// A key and the address it is meant for: a key given beside an address we ignore is meant for
// that address (a company gateway), never for the public one.
constexpr std::pair<std::string_view, std::string_view> kKeyForAddress[] = {
    {"DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL"},
};

// Merges one .env file into vars without replacing names an earlier file defined; names for which
// skip is true are left out and listed in skipped.
base::Status MergeDotenv(const fs::path& path, Vars& vars, bool (*skip)(std::string_view) = nullptr,
                         std::vector<std::string>* skipped = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return {};
    return base::Fail(base::Errorf("stat {}: {}", path.string(), std::strerror(err)));
  }
  auto parsed = ReadDotenvFile(path);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "read {}", path.string()));
  for (auto& [k, v] : *parsed) {
    if (skip != nullptr && skip(k)) {
      if (skipped != nullptr) skipped->push_back(k);
      continue;
    }
    vars.try_emplace(k, std::move(v));
  }
  return {};
}

}  // namespace

// The current folder's .env sets only the keys NotForTheStartFolder lets through: the other names
// it sets are logged as ignored (never their values).
base::Result<Config> LoadFrom(const LoadSources& src) {
  Vars files;
  std::vector<std::string> ignored;
  fs::path start_env = fs::path(src.current_dir) / ".env";
  if (auto st = MergeDotenv(start_env, files, NotForTheStartFolder, &ignored); !st) {
    return base::Fail(st.error());
  }
  for (auto [key, address] : kKeyForAddress) {
    bool address_ignored = std::find(ignored.begin(), ignored.end(), address) != ignored.end();
    if (address_ignored && files.erase(std::string(key)) > 0) ignored.emplace_back(key);
  }
  if (!src.config_dir.empty()) {
    if (auto st = MergeDotenv(fs::path(src.config_dir) / ".env", files); !st) {
      return base::Fail(st.error());
    }
  }
  if (!ignored.empty()) {
    std::string names;
    for (const auto& n : ignored) names += (names.empty() ? "" : ", ") + n;
    logging::Printf(
        "config: 시작 폴더의 {} 에 있는 설정({})은 쓰지 않는다 — 그 파일은 DeepSeek 키와 Google "
        "클라이언트만 정할 수 있고, 주소·명령·프로그램·폴더는 환경 변수와 설정 폴더의 .env 에서만 "
        "받는다",
        start_env.string(), names);
  }

  auto get = [&](const std::string& name) -> std::string {
    if (src.getenv) {
      if (auto v = src.getenv(name)) return *v;
    }
    auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
  };
  auto text_or = [&](const std::string& name, std::string_view fallback) {
    std::string v = get(name);
    return v.empty() ? std::string(fallback) : v;
  };

  Config c;
  c.SetDeepSeekAPIKey(get("DEEPSEEK_API_KEY"));
  c.DeepSeekBaseURL = text_or("DEEPSEEK_BASE_URL", kDefaultDeepSeekBaseURL);
  c.OpenCodeBin = get("OPENCODE_BIN");
  c.OpenCodeURL = get("OPENCODE_URL");
  c.ProducerModelRef = text_or("DOVRIK_PRODUCER_MODEL", kDefaultProducerModelRef);
  c.ServerAddr = text_or("DOVRIK_ADDR", kDefaultServerAddr);
  c.RepoDir = get("DOVRIK_REPO");
  c.Loop.TaskHardCap = PositiveIntOr(get("DOVRIK_TASK_HARD_CAP"), c.Loop.TaskHardCap);
  c.Loop.PerTurnMaxEdits = PositiveIntOr(get("DOVRIK_TURN_MAX_EDITS"), c.Loop.PerTurnMaxEdits);
  c.Loop.PerTurnMaxWall = PositiveDurationOr(get("DOVRIK_TURN_MAX_WALL"), c.Loop.PerTurnMaxWall);
  c.Loop.PerTurnMaxIdle = PositiveDurationOr(get("DOVRIK_TURN_MAX_IDLE"), c.Loop.PerTurnMaxIdle);
  c.Loop.AgentProviderTimeout =
      PositiveDurationOr(get("DOVRIK_AGENT_PROVIDER_TIMEOUT"), c.Loop.AgentProviderTimeout);
  const std::pair<const char*, const char*> checks[] = {
      {"test", "DOVRIK_CHECK_TEST"},
      {"typecheck", "DOVRIK_CHECK_TYPECHECK"},
      {"lint", "DOVRIK_CHECK_LINT"},
  };
  for (const auto& [name, var] : checks) {
    std::string cmd = get(var);
    if (!cmd.empty()) c.Checks.push_back({name, std::move(cmd)});
  }
  c.SubBackground = Switch(get("DOVRIK_SUB_BACKGROUND"));
  c.MirelBaseURL = text_or("DOVRIK_BACKEND_URL", kDefaultMirelBaseURL);
  c.ContextLimits = ParseContextLimits(get("DOVRIK_CONTEXT_LIMITS"));
  // The sign-in registration has no built-in values: a secret never ships in the program.
  c.SetGoogleClientID(get("DOVRIK_GOOGLE_CLIENT_ID"));
  c.SetGoogleClientSecret(get("DOVRIK_GOOGLE_CLIENT_SECRET"));
  return c;
}

base::Result<Config> Load(const std::string& current_dir) {
  LoadSources src;
  src.current_dir = current_dir;
  src.config_dir = platform::UserConfigDir();
  src.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return LoadFrom(src);
}

int64_t Config::ContextLimit(std::string_view ref) const {
  if (ref.empty()) return 0;
  auto slash = ref.find('/');
  std::string_view bare = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  for (std::string_view candidate : {ref, bare}) {
    auto it = ContextLimits.find(std::string(candidate));
    if (it != ContextLimits.end() && it->second > 0) return it->second;
  }
  for (const auto& p : Catalog()) {
    for (const auto& m : p.models) {
      if (m.id == bare) return m.context_window;
    }
  }
  return 0;
}

std::string Config::String() const {
  return fmt::format(
      "Config{{deepseek_key:{} base:{} producer:{} evaluator:{} opencode:{} addr:{} cap:{}}}",
      deepseek_api_key_.empty() ? "(unset)" : "(redacted)", DeepSeekBaseURL, ProducerModel,
      EvaluatorModel, (!OpenCodeBin.empty() || !OpenCodeURL.empty()) ? "true" : "false", ServerAddr,
      Loop.TaskHardCap);
}

std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.String(); }

}  // namespace dovrik::config
