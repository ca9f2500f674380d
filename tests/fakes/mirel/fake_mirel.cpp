/*
 * Runs a loopback HTTP server that plays the Mirel service and keeps its state in Impl. A handler
 * first calls Begin, which records the request, notes header mistakes and takes the next scripted
 * step for the path; a step goes to Answer, otherwise the handler builds the normal reply. Refresh
 * tokens come from IssueSession or SignInGoogle, TakeRefresh trades them, NewAccess mints access
 * tokens and AccountOf resolves those. Server threads and the test share this state under one
 * mutex that is not recursive, so methods holding it must not call others that lock.
 */
#include "fake_mirel.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <testkit/loopback_server.h>

namespace dovrik::fakes {
namespace {

using json = nlohmann::json;

std::string Lower(std::string s) {
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Finds a header whatever its case, because Begin stored the names in lower case. The first of
// repeated headers wins, and a missing header looks the same as an empty one.
std::string MirelRequest::Header(const std::string& name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return "";
}

// A body that is not JSON gives a discarded value instead of an exception.
json MirelRequest::Json() const { return json::parse(body, nullptr, false); }

struct FakeMirel::Impl {
  testkit::LoopbackServer loop{32};
  FakeProvider models;
  // Guards the members declared below it; loop and models are used without it.
  mutable std::mutex mu;
  // Steps wait per path, first in first out. The method is not part of the key, so GET and PATCH
  // on /auth/me draw from the same queue.
  std::map<std::string, std::deque<MirelStep>> script;
  std::vector<MirelRequest> requests;
  std::map<std::string, Account> refresh;  // live refresh tokens
  std::map<std::string, Account> access;   // live access tokens
  bool rotate = true;
  int serial = 0;
  // While this is empty, any non-empty ID token is accepted.
  std::string accepted_id_token;
  Account google_user{.name = "미렐 사용자", .email = "user@example.com"};
  std::map<std::string, json> values;

  // The caller must hold mu. One counter serves both kinds of token, so a run may give refresh-1,
  // access-2, refresh-3, and no token value repeats within one fake.
  std::string Next(const char* prefix) { return prefix + std::to_string(++serial); }
};

FakeMirel::FakeMirel() : impl_(std::make_unique<Impl>()) {
  RegisterSessionRoutes(*this);
  RegisterAccountRoutes(*this);
  RegisterModelRoutes(*this);
  RegisterPlanRoutes(*this);
}

void FakeMirel::Set(const std::string& name, nlohmann::json value) {
  std::lock_guard lock(impl_->mu);
  impl_->values[name] = std::move(value);
}

nlohmann::json FakeMirel::Get(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->values.find(name);
  return it == impl_->values.end() ? json() : it->second;
}

// Stopping here ends the server while Impl is still whole, since the handlers reach into it.
FakeMirel::~FakeMirel() { Stop(); }

bool FakeMirel::Start(int port) { return impl_->loop.Start(port); }
void FakeMirel::Stop() {
  // Model answers held back sleep on the model fake's own clock.
  impl_->models.Stop();
  impl_->loop.Stop();
}
FakeProvider& FakeMirel::Models() { return impl_->models; }
std::string FakeMirel::BaseURL() const { return impl_->loop.BaseURL(); }
httplib::Server& FakeMirel::http() { return impl_->loop.http(); }

std::string FakeMirel::IssueSession(const std::string& name, const std::string& email) {
  std::lock_guard lock(impl_->mu);
  std::string token = impl_->Next("refresh-");
  impl_->refresh[token] = {.name = name, .email = email};
  return token;
}

void FakeMirel::SetRotation(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->rotate = on;
}

// Drops only the access tokens. Refresh tokens stay live, so a client can recover from the
// resulting 401 by refreshing.
void FakeMirel::ExpireAccessTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->access.clear();
}

std::vector<std::string> FakeMirel::LiveRefreshTokens() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  // The map orders tokens as text, not by age: refresh-10 comes before refresh-2.
  for (const auto& [k, v] : impl_->refresh) out.push_back(k);
  return out;
}

void FakeMirel::SetAcceptedIDToken(std::string id_token) {
  std::lock_guard lock(impl_->mu);
  impl_->accepted_id_token = std::move(id_token);
}

void FakeMirel::SetGoogleUser(std::string name, std::string email) {
  std::lock_guard lock(impl_->mu);
  impl_->google_user = {.name = std::move(name), .email = std::move(email)};
}

void FakeMirel::Enqueue(const std::string& path, MirelStep step) {
  std::lock_guard lock(impl_->mu);
  impl_->script[path].push_back(std::move(step));
}

std::vector<MirelRequest> FakeMirel::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<MirelRequest> FakeMirel::RequestsTo(const std::string& path) const {
  std::vector<MirelRequest> out;
  // Requests() locks and returns a copy, so the lock must not be held here, and moving entries out
  // leaves the record intact.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeMirel::Problems() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) {
    for (const auto& p : r.problems) out.push_back(r.path + ": " + p);
  }
  return out;
}

std::optional<MirelStep> FakeMirel::Begin(const httplib::Request& req, MirelAuth auth) {
  MirelRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) {
    // cpp-httplib adds these entries itself; the client did not send them, so they stay out of the
    // record.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(Lower(k), v);
  }
  r.body = req.body;
  bool version = !r.Header("x-dovrik-version").empty();
  bool install = !r.Header("x-dovrik-install").empty();
  bool client = !r.Header("x-dovrik-client").empty();
  bool bearer = !r.Header("authorization").empty();
  // Session calls must carry neither device headers nor an account token. Other calls need the
  // version header, and account calls also a bearer token. Mistakes are only noted for Problems();
  // the request is still answered.
  if (auth == MirelAuth::kSession) {
    if (version || install || client) r.problems.push_back("device headers on a session call");
    if (bearer) r.problems.push_back("account token on a session call");
  } else {
    if (!version) r.problems.push_back("missing x-dovrik-version");
    // The two headers must come together; leaving out both is accepted.
    if (install != client) r.problems.push_back("x-dovrik-install without x-dovrik-client");
    if (auth == MirelAuth::kAccount && r.Header("authorization").rfind("Bearer ", 0) != 0) {
      r.problems.push_back("missing bearer token");
    }
  }
  std::lock_guard lock(impl_->mu);
  impl_->requests.push_back(std::move(r));
  auto it = impl_->script.find(req.path);
  // A queue that has been played out stays in the map, so an empty one must also fall back to the
  // normal answer.
  if (it == impl_->script.end() || it->second.empty()) return std::nullopt;
  MirelStep step = std::move(it->second.front());
  it->second.pop_front();
  return step;
}

void FakeMirel::Answer(const MirelStep& step, httplib::Response& res) {
  if (step.hang) {
    // Holds the request open until Sleep reports false, then gives 503 so that the handler can
    // return.
    while (impl_->loop.Sleep(std::chrono::milliseconds(50))) {
    }
    res.status = 503;
    return;
  }
  // Polled every 10 ms on the server's thread without the mutex, so the callback may call this
  // fake. The head delay below starts counting only after the release.
  while (step.released && !step.released()) {
    if (!impl_->loop.Sleep(std::chrono::milliseconds(10))) {
      res.status = 503;
      return;
    }
  }
  if (step.head_delay.count() > 0 && !impl_->loop.Sleep(step.head_delay)) {
    res.status = 503;
    return;
  }
  res.status = step.status;
  for (const auto& [k, v] : step.headers) res.set_header(k, v);
  res.set_content(step.body, step.content_type);
}

std::optional<FakeMirel::Account> FakeMirel::AccountOf(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  // "Bearer " is 7 characters long, so "Bearer access-2" looks up "access-2".
  auto it = impl_->access.find(auth.substr(7));
  if (it == impl_->access.end()) return std::nullopt;
  return it->second;
}

void FakeMirel::Unauthorized(httplib::Response& res) {
  Json(res, 401, {{"detail", "access token expired"}});
}

void FakeMirel::Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::optional<FakeMirel::Account> FakeMirel::TakeRefresh(const std::string& refresh,
                                                         std::string& rotated) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->refresh.find(refresh);
  if (it == impl_->refresh.end()) return std::nullopt;
  // Copied before the erase below, which would leave the iterator dangling.
  Account a = it->second;
  // With rotation on, a refresh token works once: trading refresh-1 removes it and hands out a new
  // one for the same account. With rotation off, the same token comes back and stays live. An
  // unknown token leaves rotated untouched.
  if (impl_->rotate) {
    impl_->refresh.erase(it);
    rotated = impl_->Next("refresh-");
    impl_->refresh[rotated] = a;
  } else {
    rotated = refresh;
  }
  return a;
}

// Earlier access tokens of the account stay live beside the new one until ExpireAccessTokens
// clears them all.
std::string FakeMirel::NewAccess(const Account& a) {
  std::lock_guard lock(impl_->mu);
  std::string token = impl_->Next("access-");
  impl_->access[token] = a;
  return token;
}

// Tells whether the token was live; retiring it twice gives true, then false. Access tokens
// already issued keep working.
bool FakeMirel::RetireRefresh(const std::string& refresh) {
  std::lock_guard lock(impl_->mu);
  return impl_->refresh.erase(refresh) > 0;
}

std::string FakeMirel::SignInGoogle(const std::string& id_token, Account& who,
                                    std::string& refusal) {
  std::lock_guard lock(impl_->mu);
  // A refusal returns an empty token with the reason in refusal and leaves who unchanged, so
  // callers must check the result before using who.
  if (id_token.empty() ||
      (!impl_->accepted_id_token.empty() && id_token != impl_->accepted_id_token)) {
    refusal = "invalid Google ID token";
    return "";
  }
  who = impl_->google_user;
  std::string token = impl_->Next("refresh-");
  impl_->refresh[token] = who;
  return token;
}

}  // namespace dovrik::fakes
