// Web search for the chat lane and the coding agent: with the user's own Tavily key, through the
// account service's plan search, or through a chain of both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "redact/redact.h"

namespace dovrik::search {

// Which lane asked: "chat", "code" or "" (none said).
using Lane = std::string_view;
inline constexpr std::string_view kLaneChat = "chat";
inline constexpr std::string_view kLaneCode = "code";

inline constexpr std::string_view kTavilyBaseURL = "https://api.tavily.com";
// Replies are read this far; a longer one fails to decode.
inline constexpr std::size_t kMaxReplyBytes = 1u << 20;

struct Result {
  std::string Title;
  std::string URL;
  std::string Content;
  bool operator==(const Result&) const = default;
};

struct Response {
  std::string Answer;
  std::vector<Result> Results;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Response> Search(const base::Context& ctx, std::string_view query,
                                        int max_results, Lane lane) const = 0;
};

// The account session's access tokens.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};

// Every secret value known to the process (keys, tokens); masked out of error texts that carry
// a service's reply. May be empty.
using SecretsSource = redact::SecretsSource;

// 0 or less asks for 5, more than 10 for 10.
int ResultCount(int max_results);

class TavilyClient : public Client {
 public:
  TavilyClient(std::string api_key, std::string base_url, std::chrono::milliseconds timeout,
               SecretsSource secrets = {});
  base::Result<Response> Search(const base::Context& ctx, std::string_view query, int max_results,
                                Lane lane) const override;

 private:
  std::string apiKey_;
  std::string baseURL_;
  std::chrono::milliseconds timeout_;
  SecretsSource secrets_;
};

class PlanClient : public Client {
 public:
  // base_url is the account service's address; trailing "/" are removed.
  PlanClient(std::string base_url, std::shared_ptr<TokenSource> tokens,
             std::chrono::milliseconds timeout, SecretsSource secrets = {});
  base::Result<Response> Search(const base::Context& ctx, std::string_view query, int max_results,
                                Lane lane) const override;

 private:
  std::string baseURL_;
  std::shared_ptr<TokenSource> tokens_;
  std::chrono::milliseconds timeout_;
  SecretsSource secrets_;
};

// Tries each client in order: the first success wins; when all fail, the first failure is
// reported.
class chainClient : public Client {
 public:
  explicit chainClient(std::vector<std::shared_ptr<const Client>> clients)
      : clients_(std::move(clients)) {}
  base::Result<Response> Search(const base::Context& ctx, std::string_view query, int max_results,
                                Lane lane) const override;

 private:
  std::vector<std::shared_ptr<const Client>> clients_;
};

// The search an engine build uses: plan first and own key second, or the other way round when
// the source priority is "byok". Missing clients are left out; one is used as it is, two are
// chained; none gives a null client. source is that of the first client ("plan" or "byok").
struct Wired {
  std::shared_ptr<const Client> client;
  std::string source;
};
Wired Combine(std::shared_ptr<const Client> plan, std::shared_ptr<const Client> own,
              std::string_view source_priority);

}  // namespace dovrik::search
