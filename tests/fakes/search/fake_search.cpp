/*
 * Answers web-search POSTs on a loopback server, either with a step a test queued or with hits
 * made up from the request. Serve runs for each request: it records it, takes the front step if
 * there is one, checks the bearer key, and then answers. The test's threads and the server's
 * handlers share the key, the queue and the record, so these are touched only under the mutex.
 * Waiting and answering happen outside it.
 */
#include "fake_search.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <testkit/loopback_server.h>

namespace dovrik::fakes {
namespace {

using json = nlohmann::json;

// The unsigned char parameter is needed because std::tolower is undefined for negative char
// values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

json MadeUp(const json& req) {
  // Tolerates any body: a missing or non-string query becomes empty text, and a body that is not
  // an object gets the default of five hits.
  std::string query = req.is_object() && req.value("query", json()).is_string()
                          ? req["query"].get<std::string>()
                          : "";
  int n = 5;
  if (req.is_object() && req.contains("max_results") && req["max_results"].is_number_integer()) {
    n = req["max_results"].get<int>();
  }
  json results = json::array();
  // The count is held to 0..20, so max_results 50 gives 20 hits and -3 gives none. Scores fall by
  // 0.01 a hit, from 0.89 for the first.
  for (int i = 1; i <= std::clamp(n, 0, 20); ++i) {
    results.push_back({{"title", "Result " + std::to_string(i) + " for " + query},
                       {"url", "https://example.com/" + std::to_string(i)},
                       {"content", "Snippet " + std::to_string(i) + " about " + query},
                       {"score", 0.9 - 0.01 * i},
                       {"raw_content", nullptr}});
  }
  return {{"query", query},
          {"follow_up_questions", nullptr},
          {"answer", "Answer about " + query},
          {"images", json::array()},
          {"results", results},
          {"response_time", 0.42}};
}

}  // namespace

std::string SearchRequest::Header(const std::string& name) const {
  std::string n = Lower(name);
  // Stored names are already lower-case, so only the argument is folded. The first of several
  // equal headers wins.
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return "";
}

json SearchRequest::Json() const { return json::parse(body, nullptr, false); }

struct FakeSearch::Impl {
  testkit::LoopbackServer loop{16};
  mutable std::mutex mu;
  std::string key;
  std::deque<SearchStep> queue;
  std::vector<SearchRequest> requests;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    SearchRequest rr;
    rr.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these connection entries to the headers itself; the client never sent them,
      // so they stay out of the record.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rr.headers.emplace_back(Lower(k), v);
    }
    rr.body = req.body;
    std::optional<SearchStep> step;
    std::string want;
    {
      std::lock_guard lock(mu);
      // Recording and taking the step come before the key check, so a refused request also shows
      // up in Requests() and uses up a queued step.
      requests.push_back(rr);
      want = key;
      if (!queue.empty()) {
        step = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!want.empty() && rr.Header("authorization") != "Bearer " + want) {
      res.status = 401;
      res.set_content(R"({"detail":{"error":"Unauthorized: missing or invalid API key."}})",
                      "application/json");
      return;
    }
    if (!step) {
      json j = rr.Json();
      if (!j.is_object() || !j.contains("query")) {
        res.status = 400;
        res.set_content(R"({"detail":{"error":"Query is missing."}})", "application/json");
        return;
      }
      res.set_content(MadeUp(j).dump(), "application/json");
      return;
    }
    // Waits in short turns until Sleep returns false. The mutex is already released, so a hanging
    // request does not block Enqueue or Requests.
    if (step->hang) {
      while (loop.Sleep(std::chrono::milliseconds(50))) {
      }
      res.status = 503;
      return;
    }
    if (step->head_delay.count() > 0 && !loop.Sleep(step->head_delay)) {
      res.status = 503;
      return;
    }
    res.status = step->status;
    for (const auto& [name, value] : step->headers) res.set_header(name, value);
    // A step without a body keeps its own status and headers but carries the made-up answer.
    res.set_content(step->body ? *step->body : MadeUp(rr.Json()).dump(), step->content_type);
  }
};

FakeSearch::FakeSearch() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // The pattern takes any path ending in "/search", such as "/plan/search". The handler holds a
  // plain pointer to Impl, which stays valid when the server runs because Impl lives on the heap
  // and owns the loop.
  im->loop.http().Post(R"(.*/search)", [im](const httplib::Request& req, httplib::Response& res) {
    im->Serve(req, res);
  });
}

// Stops serving while impl_ still exists, since the handlers use its mutex, queue and record.
FakeSearch::~FakeSearch() { Stop(); }

bool FakeSearch::Start(int port) { return impl_->loop.Start(port); }
void FakeSearch::Stop() { impl_->loop.Stop(); }
std::string FakeSearch::BaseURL() const { return impl_->loop.BaseURL(); }

void FakeSearch::SetKey(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(key);
}

void FakeSearch::Enqueue(SearchStep s) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(s));
}

std::vector<SearchRequest> FakeSearch::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace dovrik::fakes
