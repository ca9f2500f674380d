// The fixed configuration of the orchestrator: environment variables, optionally written in .env
// files, read once at start. Nothing here is ever written anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"

namespace dovrik::config {

// The limits of a code task.
struct LoopPolicy {
  // Automatic advances within one run of a task.
  int64_t TaskHardCap = 30;
  // Edits per turn.
  int64_t PerTurnMaxEdits = 500;
  // Wall time per turn.
  base::Duration PerTurnMaxWall = std::chrono::hours(4);
  // Time without progress per turn.
  base::Duration PerTurnMaxIdle = std::chrono::minutes(10);
  // How long the coding agent itself waits for a provider's head and between its stream's pieces
  // before it gives the call up and asks again; zero: the agent's own default (five minutes).
  base::Duration AgentProviderTimeout{};
  // No variable sets this; it exists for tests and embedding callers.
  bool DisableRegressionGuard = false;
};

// One hard check: a name ("test", "typecheck", "lint") and its command line.
struct CheckSpec {
  std::string Name;
  std::string Cmd;
  bool operator==(const CheckSpec&) const = default;
};

// Built-in defaults.
inline constexpr std::string_view kDefaultDeepSeekBaseURL = "https://api.deepseek.com/v1";
inline constexpr std::string_view kDefaultProducerModelRef = "deepseek/deepseek-flash";
inline constexpr std::string_view kDefaultServerAddr = "127.0.0.1:43117";
inline constexpr std::string_view kDefaultMirelBaseURL = "https://api.dovrik.app";
inline constexpr std::string_view kProducerModel = "deepseek-flash";
inline constexpr std::string_view kEvaluatorModel = "deepseek-flash";

class Config {
 public:
  std::string DeepSeekBaseURL{kDefaultDeepSeekBaseURL};
  std::string ProducerModel{kProducerModel};
  std::string EvaluatorModel{kEvaluatorModel};
  std::string OpenCodeBin;
  std::string OpenCodeURL;
  std::string ProducerModelRef{kDefaultProducerModelRef};
  std::string ServerAddr{kDefaultServerAddr};
  std::string RepoDir;
  LoopPolicy Loop;
  std::vector<CheckSpec> Checks;
  bool SubBackground = true;
  std::string MirelBaseURL{kDefaultMirelBaseURL};
  // Model reference (or bare model id) → context window; empty when none was configured.
  std::map<std::string, int64_t> ContextLimits;

  // The private values. They are kept out of String() and every log line.
  const std::string& DeepSeekAPIKey() const { return deepseek_api_key_; }
  const std::string& GoogleClientID() const { return google_client_id_; }
  const std::string& GoogleClientSecret() const { return google_client_secret_; }
  void SetDeepSeekAPIKey(std::string v) { deepseek_api_key_ = std::move(v); }
  void SetGoogleClientID(std::string v) { google_client_id_ = std::move(v); }
  void SetGoogleClientSecret(std::string v) { google_client_secret_ = std::move(v); }

  // The context window for a model reference ("provider/model" or a bare id): the configured
  // limits first, then the catalog; 0 when unknown.
  int64_t ContextLimit(std::string_view ref) const;

  // "Config{deepseek_key:(redacted) base:... producer:... evaluator:... opencode:true addr:...
  // cap:30}" — never a key or secret.
  std::string String() const;

 private:
  std::string deepseek_api_key_;
  std::string google_client_id_;
  std::string google_client_secret_;
};

// Reads the configuration: the process environment first (a defined but empty variable still
// hides the files), then ".env" in current_dir, then ".env" in the configuration folder. The one in
// current_dir may set only the DeepSeek key and the Google client, and its key is dropped when it
// names a DeepSeek address of its own. The files' values are never put into the process
// environment. Fails only on a .env file that exists but
// cannot be inspected, read or parsed.
base::Result<Config> Load(const std::string& current_dir);

// Where Load looks; Load(current_dir) uses the real process environment and UserConfigDir().
struct LoadSources {
  std::string current_dir;
  std::string config_dir;  // empty: no configuration folder
  // Returns the variable's value, or nullopt when the environment does not define it.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};
base::Result<Config> LoadFrom(const LoadSources& sources);

// Printing a Config anywhere (test failures included) gives String(), never the private values.
std::ostream& operator<<(std::ostream& os, const Config& c);

}  // namespace dovrik::config

template <>
struct fmt::formatter<dovrik::config::Config> : fmt::formatter<std::string> {
  template <class FormatContext>
  auto format(const dovrik::config::Config& c, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(c.String(), ctx);
  }
};
