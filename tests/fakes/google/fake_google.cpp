/*
 * Plays Google's side of an OAuth authorization-code sign-in with PKCE on a loopback server. The
 * consent handler checks the request and redirects with a code tied to its challenge and redirect
 * address; the token handler consumes that code, checks both against the form and answers with an
 * ID token. Handlers and accessors share one Impl, whose mutex guards what changes while serving.
 * FollowConsent stands in for the browser, fetching the consent URL and then the callback it
 * redirects to.
 */
#include "fake_google.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <openssl/sha.h>
#include <testkit/loopback_server.h>
#include <nlohmann/json.hpp>

namespace dovrik::fakes {
namespace {

std::string Base64URL(const unsigned char* p, std::size_t n) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n because n is unsigned: n - 2 would wrap for inputs shorter than two
  // bytes.
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlpha[(v >> s) & 63]);
  }
  // A tail gets no "=" padding: one byte gives two characters, two bytes give three. The single
  // byte 0xFF becomes "_w" (indexes 63 and 48).
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    for (int s : {18, 12}) out.push_back(kAlpha[(v >> s) & 63]);
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    for (int s : {18, 12, 6}) out.push_back(kAlpha[(v >> s) & 63]);
  }
  return out;
}

// The S256 transform: 32 digest bytes make ten full groups (40 characters) plus a two-byte tail
// (3), so the result is always 43 characters, the length Consent demands.
std::string Challenge(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return Base64URL(d, sizeof d);
}

struct Grant {
  std::string challenge;
  std::string redirect_uri;
  std::string client_id;
};

void OAuthError(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(),
                  "application/json; charset=utf-8");
}

}  // namespace

struct FakeGoogle::Impl {
  testkit::LoopbackServer loop{8};
  std::string client_id, client_secret;
  // Not recursive, so nothing that locks it, Record and Refuse included, may be called while it is
  // held. The client id and secret are set in the constructor and read without it.
  mutable std::mutex mu;
  bool refuse = false;
  // Shared by codes and ID tokens: a first sign-in yields code "4/code-1" and then token number 2.
  int serial = 0;
  std::map<std::string, Grant> codes;
  std::vector<std::string> id_tokens;
  std::vector<GoogleRequest> requests;
  std::vector<std::string> refusals;

  void Record(const httplib::Request& req) {
    std::string query;
    // Rebuilt from the parsed parameters, so tests see decoded values in the container's order,
    // not the raw query text.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    std::lock_guard lock(mu);
    requests.push_back({req.method, req.path, query, req.body});
  }
  // The reason goes both into the refusals list and to the client as error_description. Call it
  // without holding mu.
  void Refuse(httplib::Response& res, const std::string& why, int status, const char* error) {
    {
      std::lock_guard lock(mu);
      refusals.push_back(why);
    }
    OAuthError(res, status, error, why);
  }

  void Consent(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    // This server's query decoding keeps "+"; in a form-encoded query it is a blank.
    auto param = [&req](const char* key) {
      std::string v = req.get_param_value(key);
      std::replace(v.begin(), v.end(), '+', ' ');
      return v;
    };
    std::string redirect = param("redirect_uri");
    bool loopback = redirect.rfind("http://127.0.0.1:", 0) == 0 &&
                    redirect.find("/callback") != std::string::npos;
    // A bad request gets a plain 400 page and no redirect, since the redirect address itself may
    // be what failed. This runs before the refuse switch, so access_denied is sent only for a
    // well-formed request.
    if (param("client_id") != client_id || !loopback || param("response_type") != "code" ||
        param("code_challenge_method") != "S256" || param("code_challenge").size() != 43 ||
        param("scope") != "openid email profile" || param("state").empty()) {
      res.status = 400;
      res.set_content("Error 400: invalid_request", "text/plain; charset=utf-8");
      return;
    }
    // param returned the state decoded, so it must be encoded again to come back to the client
    // unchanged.
    std::string state = httplib::detail::encode_query_param(param("state"));
    std::lock_guard lock(mu);
    if (refuse) {
      res.set_redirect(redirect + "?error=access_denied&state=" + state);
      return;
    }
    std::string code = "4/code-" + std::to_string(++serial);
    codes[code] = {
        .challenge = param("code_challenge"), .redirect_uri = redirect, .client_id = client_id};
    res.set_redirect(redirect + "?state=" + state +
                     "&code=" + httplib::detail::encode_query_param(code) +
                     "&scope=email+profile+openid&authuser=0&prompt=consent");
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
      return Refuse(res, "not a form", 400, "invalid_request");
    }
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto param = [&form](const char* key) {
      // A missing field reads as empty and so fails the comparisons below like a wrong value.
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    if (param("client_id") != client_id || param("client_secret") != client_secret) {
      return Refuse(res, "The OAuth client was not found.", 401, "invalid_client");
    }
    if (param("grant_type") != "authorization_code") {
      return Refuse(res, "grant_type", 400, "unsupported_grant_type");
    }
    Grant g;
    {
      std::lock_guard lock(mu);
      auto it = codes.find(param("code"));
      if (it == codes.end()) {
        // Pushed directly because mu is already held here; Refuse would lock it again and
        // deadlock.
        refusals.push_back("unknown or used code");
        return OAuthError(res, 400, "invalid_grant", "Malformed auth code.");
      }
      g = it->second;
      // Erased before the redirect and verifier checks, so a failed exchange uses up the code too:
      // a retry with the right verifier gets invalid_grant. The grant is copied first because
      // erasing invalidates the iterator.
      codes.erase(it);  // a code is good for one exchange
    }
    if (param("redirect_uri") != g.redirect_uri) {
      return Refuse(res, "redirect_uri_mismatch", 400, "redirect_uri_mismatch");
    }
    if (Challenge(param("code_verifier")) != g.challenge) {
      return Refuse(res, "code_verifier does not match", 400, "invalid_grant");
    }
    std::string id_token;
    {
      std::lock_guard lock(mu);
      id_token = "eyJhbGciOiJSUzI1NiJ9.id-" + std::to_string(++serial) + ".sig";
      id_tokens.push_back(id_token);
    }
    res.set_content(nlohmann::json{{"access_token", "ya29.fake"},
                                   {"expires_in", 3599},
                                   {"scope", "openid email profile"},
                                   {"token_type", "Bearer"},
                                   {"id_token", id_token}}
                        .dump(),
                    "application/json; charset=utf-8");
  }
};

FakeGoogle::FakeGoogle(std::string client_id, std::string client_secret)
    : impl_(std::make_unique<Impl>()) {
  impl_->client_id = std::move(client_id);
  impl_->client_secret = std::move(client_secret);
  // The handlers capture the heap-allocated Impl, which owns the server that runs them, so the
  // pointer does not depend on where the FakeGoogle object lives.
  Impl* im = impl_.get();
  im->loop.http().Get("/o/oauth2/v2/auth", [im](const httplib::Request& req,
                                                httplib::Response& res) { im->Consent(req, res); });
  im->loop.http().Post(
      "/token", [im](const httplib::Request& req, httplib::Response& res) { im->Token(req, res); });
}

// Stops serving before Impl is torn down: loop is its first member and so is destroyed last, after
// the mutex and maps the handlers use.
FakeGoogle::~FakeGoogle() { Stop(); }
bool FakeGoogle::Start(int port) { return impl_->loop.Start(port); }
void FakeGoogle::Stop() { impl_->loop.Stop(); }
std::string FakeGoogle::BaseURL() const { return impl_->loop.BaseURL(); }

// Affects consent requests from now on; codes already issued can still be exchanged.
void FakeGoogle::SetRefuse(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}

// Returns a copy made under the lock, so a caller can read it while requests keep arriving.
std::vector<std::string> FakeGoogle::IDTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->id_tokens;
}

std::vector<GoogleRequest> FakeGoogle::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> FakeGoogle::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

namespace {

// "http://host:port/path?query" → ("http://host:port", "/path?query").
std::pair<std::string, std::string> SplitURL(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

}  // namespace

// A consent reply that is not a 3xx ends the visit, leaving that reply's status and body in the
// result. A non-empty rewrite can alter the callback address before it is fetched.
BrowserVisit FollowConsent(const std::string& consent_url,
                           const std::function<std::string(std::string)>& rewrite) {
  BrowserVisit v;
  v.consent_url = consent_url;
  auto get = [&v](const std::string& url) {
    auto [origin, target] = SplitURL(url);
    httplib::Client c(origin);
    // Redirects are not followed, so the Location header can be recorded and rewritten first.
    c.set_follow_location(false);
    c.set_read_timeout(60, 0);
    auto res = c.Get(target);
    if (!res) return httplib::Result(nullptr, res.error());
    v.status = res->status;
    v.content_type = res->get_header_value("Content-Type");
    v.nosniff = res->get_header_value("X-Content-Type-Options");
    v.body = res->body;
    return res;
  };
  auto consent = get(consent_url);
  if (!consent || consent->status / 100 != 3) return v;
  v.callback_url = consent->get_header_value("Location");
  if (rewrite) v.callback_url = rewrite(v.callback_url);
  // A failed request leaves v untouched, so without this reset an unreachable callback would show
  // the consent redirect's status; 0 means no answer came.
  v.status = 0;
  v.body.clear();
  get(v.callback_url);
  return v;
}

}  // namespace dovrik::fakes
