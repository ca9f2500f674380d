// A loopback stand-in for the account service. It keeps real sessions (refresh tokens that
// rotate on every refresh, access tokens that the account routes check), records every request
// with what it found wrong about its headers, and lets a test script the next answers of a route.
//
// Routes are grouped by area, each group in its own file registering itself in the constructor:
//   session_routes.cpp   POST /auth/google, /auth/refresh, /auth/logout
//   account_routes.cpp   GET /client/version; GET and PATCH /auth/me, POST /client/report,
//                        GET /plan/models, /plan/usage, /plan/subscription, POST /subscribe/link,
//                        POST /v1/documents (answers from the values set with Set, below)
//   model_routes.cpp     POST /v1/chat/completions, GET /v1/models (scripted through Models())
//   plan_routes.cpp      GET /plan/payments, /plan/checkout/preview, /plan/groble, /device,
//                        /subscribe/config (no token); POST /plan/checkout, /plan/groble/refund,
//                        /device/verify/resend, /device/verify/confirm; DELETE /device/{id}
// A new group is one file with a Register…Routes(FakeMirel&) function and one line in the
// constructor. A group's handler starts with Begin(), which records the request and hands back the
// scripted step for it when a test queued one; Answer() writes such a step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_provider.h"

namespace dovrik::fakes {

// One scripted answer of a route.
struct MirelStep {
  int status = 200;
  std::string body;  // sent as given
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds head_delay{0};
  bool hang = false;  // never answer (until Stop)
  // When set, the answer waits until it gives true (or until Stop): a test holds a call at the
  // service for as long as it needs to look at what happens meanwhile.
  std::function<bool()> released;
};

struct MirelRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  // What the request's headers got wrong for its route, e.g. "missing x-dovrik-version" or
  // "device headers on a session call"; empty when nothing.
  std::vector<std::string> problems;

  std::string Header(const std::string& name) const;  // "" when absent
  nlohmann::json Json() const;                        // null when not JSON
};

// Which headers a route's requests must carry.
enum class MirelAuth {
  kSession,  // /auth/google, /auth/refresh, /auth/logout: neither device headers nor a token
  kDevice,   // device headers, no token needed
  kAccount,  // device headers and "Authorization: Bearer <a live access token>"
};

class FakeMirel {
 public:
  FakeMirel();
  ~FakeMirel();
  FakeMirel(const FakeMirel&) = delete;
  FakeMirel& operator=(const FakeMirel&) = delete;

  bool Start(int port = 0);
  void Stop();
  std::string BaseURL() const;

  // ---- sessions ----
  // A new signed-in session for this user; gives its refresh token (to seed the settings).
  std::string IssueSession(const std::string& name, const std::string& email);
  // Every refresh answers with a new refresh token and retires the old one (default on).
  void SetRotation(bool on);
  // Access tokens issued so far stop being accepted (the account routes answer 401).
  void ExpireAccessTokens();
  // The refresh tokens the service would still accept.
  std::vector<std::string> LiveRefreshTokens() const;
  // The id tokens /auth/google accepts ("" accepts any non-empty one).
  void SetAcceptedIDToken(std::string id_token);
  // The user /auth/google signs in.
  void SetGoogleUser(std::string name, std::string email);

  // ---- what the account routes answer ----
  // Named values the route groups answer from: "version" (the policy object), "models" (the
  // catalog), "usage", "subscription", "link" ({"url"}), "profile:<email>" (kept per account;
  // PATCH /auth/me writes it), and for the plan routes "payments", "checkout_preview", "checkout"
  // ({"url", "plan", "amount", "direction"}; "plan" defaults to the one asked for), "groble",
  // "refund", "devices", "device_resend", "device_confirm", "device_delete" and "tiers".
  void Set(const std::string& name, nlohmann::json value);
  nlohmann::json Get(const std::string& name) const;  // null when unset

  // ---- script and record ----
  // The next request to path is answered with step instead of the route's own behaviour; steps of
  // one path are used in order.
  void Enqueue(const std::string& path, MirelStep step);
  std::vector<MirelRequest> Requests() const;
  // The recorded requests to path.
  std::vector<MirelRequest> RequestsTo(const std::string& path) const;
  // Every header problem of every recorded request, as "<path>: <problem>".
  std::vector<std::string> Problems() const;

  // ---- the model endpoint (/v1/chat/completions, /v1/models) ----
  // What a call with a live access token gets: script it like the provider fake.
  FakeProvider& Models();

  // ---- for the route groups ----
  httplib::Server& http();
  // Records the request, checks its headers for its kind of route and gives the scripted step
  // for it, if any.
  std::optional<MirelStep> Begin(const httplib::Request& req, MirelAuth auth);
  // Writes a scripted step (holding it back as it says).
  void Answer(const MirelStep& step, httplib::Response& res);
  // The account behind a live access token of the request's Authorization header, or nullopt
  // (the route then answers 401 through Unauthorized).
  struct Account {
    std::string name;
    std::string email;
  };
  std::optional<Account> AccountOf(const httplib::Request& req) const;
  static void Unauthorized(httplib::Response& res);
  static void Json(httplib::Response& res, int status, const nlohmann::json& body);

  // Session bookkeeping used by the session routes.
  std::optional<Account> TakeRefresh(const std::string& refresh, std::string& rotated);
  std::string NewAccess(const Account& a);
  bool RetireRefresh(const std::string& refresh);
  std::string SignInGoogle(const std::string& id_token, Account& who, std::string& refusal);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

void RegisterSessionRoutes(FakeMirel& f);
void RegisterAccountRoutes(FakeMirel& f);
void RegisterModelRoutes(FakeMirel& f);
void RegisterPlanRoutes(FakeMirel& f);

}  // namespace dovrik::fakes
