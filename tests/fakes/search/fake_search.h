// A loopback stand-in for the web-search services: Tavily's POST /search and the account
// service's POST /plan/search, which answer in the same shape:
//   {"query", "answer", "results": [{"title", "url", "content", "score"}], "response_time"}
// Unless a test queues its own answer, a search answers with max_results made-up hits (5 when
// the request gives none). With a key set, a request without "Authorization: Bearer <key>" is
// refused with Tavily's 401 {"detail": {"error": ...}}.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrik::fakes {

struct SearchStep {
  int status = 200;
  std::optional<std::string> body;  // raw body as given; else the made-up answer
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::chrono::milliseconds head_delay{0};
  bool hang = false;  // never answer (until Stop)
};

struct SearchRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  std::string Header(const std::string& name) const;  // "" when absent
  nlohmann::json Json() const;                        // null when not JSON
};

class FakeSearch {
 public:
  FakeSearch();
  ~FakeSearch();
  FakeSearch(const FakeSearch&) = delete;
  FakeSearch& operator=(const FakeSearch&) = delete;

  bool Start(int port = 0);
  void Stop();
  std::string BaseURL() const;

  // Only requests bearing this key are served ("" accepts any).
  void SetKey(std::string key);
  void Enqueue(SearchStep s);
  std::vector<SearchRequest> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrik::fakes
