/*
 * Sends a web search as a JSON POST to one of two services and turns the reply into a Response.
 * Both clients take the same path: build the body, open the request, read at most kMaxReplyBytes,
 * check the status, decode. A refused reply is quoted in the error, and its text passes through
 * SafeBody first. The secrets source and the token source are asked anew during a search, so a
 * client keeps nothing from one call to the next. Combine picks and orders the clients, and
 * chainClient falls back from one to the next on failure.
 */
#include "search/search.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "config/installkey.h"
#include "httpclient/httpclient.h"
#include "model/run_error.h"
#include "redact/redact.h"

namespace dovrik::search {
namespace {

// How much of a refused reply an error text keeps.
constexpr std::size_t kErrorBodyBytes = 300;
// Secrets shorter than this are not searched for: masking two letters would garble the text.
constexpr std::size_t kMinSecret = 8;

// A service's reply text made fit for an error: every known secret masked, the usual credential
// shapes cleaned, then cut at a character boundary.
std::string SafeBody(std::string_view body, const std::vector<std::string>& secrets) {
  // Masking has to come before the cut: a key lying across byte 300 would otherwise lose its end,
  // no longer match, and leave its first bytes showing.
  std::string text = redact::Redact(body, redact::PrepareSecrets(secrets, kMinSecret, true));
  text = model::CleanErrorMessage(text);
  if (text.size() <= kErrorBodyBytes) return text;
  // The ellipsis comes on top of the limit, so the result can reach 303 bytes.
  return std::string(base::CutBytes(text, kErrorBodyBytes)) + "…";
}

// The credential of the request itself is added, so it is masked even when the source is unset or
// does not list it. Calling an empty std::function would throw, hence the test. A duplicate does
// no harm, as PrepareSecrets keeps each entry once.
std::vector<std::string> Known(const SecretsSource& source, std::string own) {
  std::vector<std::string> all;
  if (source) all = source();
  all.push_back(std::move(own));
  return all;
}

// A missing member and a null both read as "". bad is set but never cleared here, so one flag can
// serve many calls and be tested once at the end.
std::string StrOrNull(const base::Json& j, std::string_view key, bool& bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) {
    bad = true;
    return "";
  }
  return it->get<std::string>();
}

// {"answer", "results": [{"title", "url", "content"}]}; members of the wrong kind fail.
base::Result<Response> DecodeResponse(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail(base::Error("reply is not a JSON object"));
  bool bad = false;
  Response r;
  r.Answer = StrOrNull(j, "answer", bad);
  if (auto it = j.find("results"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Error("\"results\" is not a list"));
    for (const auto& e : *it) {
      // A null entry still takes its place as an empty Result: [null, {…}] gives two results.
      if (e.is_null()) {
        r.Results.emplace_back();
        continue;
      }
      if (!e.is_object()) return base::Fail(base::Error("a result is not an object"));
      r.Results.push_back(
          {StrOrNull(e, "title", bad), StrOrNull(e, "url", bad), StrOrNull(e, "content", bad)});
    }
  }
  // Tested after the whole list is walked, so a structural error, such as a result that is no
  // object, is reported ahead of a member of the wrong kind.
  if (bad) return base::Fail(base::Error("a member is not a text"));
  return r;
}

httpclient::Limits ClientLimits(std::chrono::milliseconds timeout) {
  httpclient::Limits l;
  l.timeout = timeout;
  // Read past the cap so that ReadAtMost, not the transfer, decides where the reply is cut.
  l.max_body_bytes = 2 * kMaxReplyBytes;
  return l;
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The result lies within 1 to 10 for any input, so callers need not check their number first.
int ResultCount(int max_results) {
  if (max_results <= 0) return 5;
  if (max_results > 10) return 10;
  return max_results;
}

// base_url is stored as given, and Search appends "/search" to it, so it should come without a
// trailing slash.
TavilyClient::TavilyClient(std::string api_key, std::string base_url,
                           std::chrono::milliseconds timeout, SecretsSource secrets)
    : apiKey_(std::move(api_key)),
      baseURL_(std::move(base_url)),
      timeout_(timeout),
      secrets_(std::move(secrets)) {}

base::Result<Response> TavilyClient::Search(const base::Context& ctx, std::string_view query,
                                            int max_results, Lane) const {
  // Members go out in the order they are set here; a test compares the body byte for byte.
  base::OrderedJson body;
  body["query"] = query;
  body["max_results"] = ResultCount(max_results);
  body["search_depth"] = "basic";
  body["include_answer"] = "basic";
  body["topic"] = "general";
  httpclient::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/search";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}};
  req.body = base::DumpPlain(body);
  req.limits = ClientLimits(timeout_);
  auto resp = httpclient::Open(ctx, std::move(req));
  if (!resp) return base::Fail(base::Error::Wrap("tavily: request", resp.error()));
  // A longer reply is cut here without an error; the cut JSON then fails in DecodeResponse.
  auto text = (*resp)->ReadAtMost(kMaxReplyBytes);
  if (!text) return base::Fail(base::Error::Wrap("tavily: request", text.error()));
  int status = (*resp)->status();
  // Other 2xx codes count as refusals too.
  if (status != 200) {
    return base::Fail(
        base::Errorf("tavily: status {}: {}", status, SafeBody(*text, Known(secrets_, apiKey_))));
  }
  auto decoded = DecodeResponse(*text);
  if (!decoded) return base::Fail(base::Error::Wrap("tavily: decode", decoded.error()));
  return decoded;
}

PlanClient::PlanClient(std::string base_url, std::shared_ptr<TokenSource> tokens,
                       std::chrono::milliseconds timeout, SecretsSource secrets)
    : baseURL_(TrimSlashes(std::move(base_url))),
      tokens_(std::move(tokens)),
      timeout_(timeout),
      secrets_(std::move(secrets)) {}

base::Result<Response> PlanClient::Search(const base::Context& ctx, std::string_view query,
                                          int max_results, Lane lane) const {
  // Reported as an ordinary failure, so that a chain can go on to its next client.
  if (!tokens_) return base::Fail(base::Error("미렐 세션: no token source"));
  auto token = tokens_->Token(ctx);
  if (!token) return base::Fail(base::Error::Wrap("미렐 세션", token.error()));
  base::OrderedJson body;
  body["query"] = query;
  body["max_results"] = ResultCount(max_results);
  httpclient::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/plan/search";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  // Must follow the assignment of req.headers, which would replace whatever was added before it.
  config::SetDeviceHeaders(req.headers);
  if (!lane.empty()) req.headers.emplace_back("X-Dovrik-Lane", std::string(lane));
  req.body = base::DumpPlain(body);
  req.limits = ClientLimits(timeout_);
  // The token, the install key and the query go to the account service and nowhere else.
  req.limits.follow_redirects = false;
  auto resp = httpclient::Open(ctx, std::move(req));
  if (!resp) return base::Fail(base::Error::Wrap("plan 검색: 미렐 서버 연결 실패", resp.error()));
  auto text = (*resp)->ReadAtMost(kMaxReplyBytes);
  if (!text) return base::Fail(base::Error::Wrap("plan 검색: 미렐 서버 연결 실패", text.error()));
  if ((*resp)->status() != 200) {
    auto secrets = Known(secrets_, *token);
    // A readable error.message is preferred. Anything else, a body that is not JSON included,
    // falls through to the status text and the masked body.
    if (auto j = base::ParseJson(*text); j && j->is_object()) {
      auto err = j->find("error");
      if (err != j->end() && err->is_object()) {
        auto msg = err->find("message");
        // The kind is checked before get, which throws on a value that is no string.
        if (msg != err->end() && msg->is_string() && !msg->get<std::string>().empty()) {
          return base::Fail(
              base::Error("plan 검색: " + SafeBody(msg->get<std::string>(), secrets)));
        }
      }
    }
    return base::Fail(
        base::Errorf("plan 검색: {}: {}", (*resp)->status_text(), SafeBody(*text, secrets)));
  }
  auto decoded = DecodeResponse(*text);
  if (!decoded) return base::Fail(base::Error::Wrap("plan 검색: 응답 해석", decoded.error()));
  return decoded;
}

base::Result<Response> chainClient::Search(const base::Context& ctx, std::string_view query,
                                           int max_results, Lane lane) const {
  std::optional<base::Error> first;
  for (const auto& c : clients_) {
    auto r = c->Search(ctx, query, max_results, lane);
    // A success without results ends the chain as well; only an error moves on.
    if (r) return r;
    if (!first) first = r.error();
  }
  // Reached with no error only when clients_ is empty, which then counts as an empty success.
  // Combine never builds such a chain.
  if (!first) return Response{};
  return base::Fail(*first);
}

Wired Combine(std::shared_ptr<const Client> plan, std::shared_ptr<const Client> own,
              std::string_view source_priority) {
  std::vector<std::pair<std::shared_ptr<const Client>, std::string>> order;
  // Any other value, "" included, means plan first.
  if (source_priority == "byok") {
    order = {{own, "byok"}, {plan, "plan"}};
  } else {
    order = {{plan, "plan"}, {own, "byok"}};
  }
  std::vector<std::shared_ptr<const Client>> present;
  std::string source;
  for (auto& [c, s] : order) {
    if (!c) continue;
    // Taken from the first client present, not from the priority: with "plan" asked and no plan
    // client, source is "byok".
    if (present.empty()) source = s;
    present.push_back(std::move(c));
  }
  // The client is null here, so callers must test it before searching.
  if (present.empty()) return {};
  if (present.size() == 1) return {present.front(), source};
  return {std::make_shared<chainClient>(std::move(present)), source};
}

}  // namespace dovrik::search
