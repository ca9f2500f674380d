// The model discovery store: per provider, what the user's key could list, kept in
// model-discovery.json in the configuration folder, and what the settings screen and the engine
// builds derive from it (views per key, extra chat models on offer, catalog models missing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/gotext.h"
#include "base/json.h"
#include "discovery/fetch.h"
#include "httpclient/httpclient.h"

namespace dovrik::discovery {

inline constexpr std::string_view kCacheFile = "model-discovery.json";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusUnsupported = "unsupported";
inline constexpr std::string_view kErrEmptyList = "이 키로 받은 모델 목록이 비어 있어요";
inline constexpr std::size_t kMaxIDs = 2000;
inline constexpr std::size_t kMaxModels = 300;

struct Result {
  std::string Status;
  std::optional<base::SystemTime> CheckedAt;  // unset only in hand-made or damaged records
  std::string Error;
  std::vector<std::string> IDs;
  std::vector<Model> Models;
  bool Partial = false;
};
base::OrderedJson ToJSON(const Result& r);
base::Result<Result> ResultFromJSON(const base::Json& j);

struct View {
  std::string Status;
  std::string CheckedAt;  // "2006-01-02T15:04:05Z" or ""
  std::string Error;
  std::int64_t Count = 0;
  std::vector<Model> Extra;
  std::vector<std::string> Missing;
};
base::OrderedJson ToJSON(const View& v);

struct Offer {
  std::string Provider;
  Model model;
};
// The provider followed by the model's members.
base::OrderedJson ToJSON(const Offer& o);

using Results = std::map<std::string, Result>;
using Keyed = std::set<std::string, std::less<>>;

class Store {
 public:
  using Clock = std::function<base::SystemTime()>;

  // config_dir "" makes a store without a file.
  explicit Store(const std::filesystem::path& config_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Load();
  Results Snapshot() const;
  bool Stale(std::string_view provider) const;
  void Prune(const Keyed& keyed);
  Result Refresh(const base::Context& ctx, const std::string& provider, std::string_view base,
                 std::string_view key);
  void RefreshAll(const base::Context& ctx, const std::vector<std::string>& providers,
                  const std::function<std::string(const std::string&)>& key_of,
                  const std::function<std::string(const std::string&)>& base_of);

  const std::filesystem::path& path() const { return path_; }

  // For tests: the clock, the per-request client and the time a whole check may take.
  void SetClockForTests(Clock now) { now_ = std::move(now); }
  void SetTimeoutsForTests(std::chrono::milliseconds request, std::chrono::milliseconds check) {
    client_.timeout = request;
    check_timeout_ = check;
  }

 private:
  void save();

  std::filesystem::path path_;
  httpclient::Limits client_;
  Clock now_;
  std::chrono::milliseconds check_timeout_{8000};
  mutable std::mutex mu_;
  Results results_;
  std::map<std::string, std::uint64_t> generations_;
  std::mutex saveMu_;
};

// One check of a provider, without the store.
Result check(const base::Context& ctx, const httpclient::Limits& client,
             std::chrono::milliseconds timeout, std::string_view provider, std::string_view base,
             std::string_view key);
Result fold(const std::vector<entry>& entries, bool partial);
std::string cleanLabel(std::string_view label);
std::string snapshotBase(std::string_view id);
bool realMonthDay(std::string_view month, std::string_view day);
std::vector<std::string> missing(const std::vector<std::string>& listed, std::string_view provider);

std::vector<Offer> Offered(const Results& results, const Keyed& keyed);
std::map<std::string, View> Views(const Results& results, const Keyed& keyed);

// "2006-01-02T15:04:05Z".
std::string FormatCheckedAt(base::SystemTime t);

}  // namespace dovrik::discovery
