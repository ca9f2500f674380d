// Asking each provider which models a key can list: one fetcher per provider, each reading that
// provider's own list format and paging, with the failure texts the settings screen shows.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpclient/httpclient.h"

namespace dovrik::discovery {

// Texts for people; a failed key check shows one of them.
inline constexpr std::string_view kErrBadAddress = "이 주소로는 모델 목록을 조회할 수 없어요";
inline constexpr std::string_view kErrCancelled = "확인이 중단됐어요";
inline constexpr std::string_view kErrTimeout = "응답이 없어요(8초 초과)";
inline constexpr std::string_view kErrConnect = "연결하지 못했어요";
inline constexpr std::string_view kErrUnreadable = "응답을 읽지 못했어요";

// A list answer is read up to this size; a longer one is refused.
inline constexpr std::size_t kMaxListBytes = 4u << 20;
// A refused answer is drained this far so that the connection can be reused.
inline constexpr std::size_t kDrainBytes = 64u << 10;
inline constexpr int kMaxPages = 10;

struct Model {
  std::string ID;
  std::string Label;
  std::int64_t ContextWindow = 0;
  bool Vision = false;
  bool Audio = false;
  bool Video = false;
  bool operator==(const Model&) const = default;
};

// {"id", "label", "context_window", "vision", "audio", "video"}, empty members left out.
base::OrderedJson ToJSON(const Model& m);
// Members of the wrong kind are an error.
base::Result<Model> ModelFromJSON(const base::Json& j);

struct entry {
  Model model;
  bool chat = false;  // usable as a chat model
};

struct Listing {
  std::vector<entry> entries;  // in the provider's order
  bool partial = false;        // the page limit cut the list
};

// An answer other than 200; found with As<statusError>().
struct statusError {
  int status = 0;
};
// A request that got no answer; found with As<transportError>().
struct transportError {
  bool isTimeout = false;
};

// The HTTP client of a check: 8 s a request, redirects handed back as answers.
httpclient::Limits ClientLimits();

using Fetcher =
    std::function<base::Result<Listing>(const base::Context& ctx, const httpclient::Limits& client,
                                        std::string_view base, std::string_view key)>;

// The fetcher of a provider, nullptr when the provider has none.
const Fetcher* FetcherFor(std::string_view provider);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One GET whose 200 answer is decoded as JSON.
base::Result<base::Json> getJSON(const base::Context& ctx, const httpclient::Limits& client,
                                 const std::string& address, const HeaderList& headers);
HeaderList bearer(std::string_view key);

// Loose readers of undecoded JSON.
std::vector<base::Json> list(const base::Json& j);
const base::Json* field(const base::Json& j, std::initializer_list<std::string_view> path);
std::int64_t count(const base::Json* j);
std::vector<std::string> strs(const base::Json* j);
void applyModalities(Model& m, const base::Json* kinds);

bool openAIChat(std::string_view id);
bool googleChat(std::string_view id, const std::vector<std::string>& methods);

}  // namespace dovrik::discovery
