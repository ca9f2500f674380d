// The page's plan, payment and device views: each route adds the account's token on our side,
// calls one endpoint of the account service and passes its answer back, or opens a page of the
// payment broker in the browser. The page never holds the account's token.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/urlescape.h"
#include "base/utf8.h"
#include "config/installkey.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"
#include "server/http.h"
#include "server/routes.h"

namespace dovrik::server {

namespace {

// Used twice for a relayed call: as the limit of each HTTP attempt and as the deadline of the
// context around the token lookup and both attempts.
constexpr auto kServiceTimeout = std::chrono::seconds(8);
constexpr auto kTiersTimeout = std::chrono::seconds(6);
// What getPlan and postPlan keep of an answer they decode themselves.
constexpr std::size_t kAnswerBytes = 65536;
// Answers passed through to the page whole; the service's lists stay far below this.
constexpr std::size_t kPassThroughBytes = 4u << 20;
// Caps on the request bodies the page sends to these routes; a body that JsonBody refuses under
// its cap is handled like one that does not decode.
constexpr std::size_t kCheckoutBody = 4096;
constexpr std::size_t kRefundBody = 1024;
constexpr std::size_t kConfirmBody = 1024;
// The highest payment id accepted, itself included.
constexpr std::int64_t kMaxPayment = 1'000'000'000'000;

// The three relay errors, told apart by identity.
const base::Error& ErrRelayNoSession() {
  // A function-local static is built once, on the first call, so each caller gets the same object
  // and Is can recognise it.
  static const base::Error e = base::Error::Sentinel("no session");
  return e;
}
const base::Error& ErrRelayBadRequest() {
  static const base::Error e = base::Error::Sentinel("bad request");
  return e;
}
const base::Error& ErrRelayUnreachable() {
  static const base::Error e = base::Error::Sentinel("backend unreachable");
  return e;
}

// Wraps the kind, so that Is still finds it, and keeps the cause as message text only. A cause
// reading "timed out" under the unreachable kind gives "backend unreachable: timed out".
base::Error relayError(const base::Error& kind, const base::Error& cause) {
  return base::Error::WithCause(kind.message() + ": " + cause.message(), kind);
}

// An error of no known kind counts as an outage and gives 502. The branches must stay in step with
// relayErrorCode, since writeRelayError sends both results in one answer.
int relayErrorStatus(const base::Error& e) {
  if (e.Is(ErrRelayNoSession())) return 401;
  if (e.Is(ErrRelayBadRequest())) return 500;
  return 502;
}

std::string_view relayErrorCode(const base::Error& e) {
  if (e.Is(ErrRelayNoSession())) return "not_logged_in";
  if (e.Is(ErrRelayBadRequest())) return "bad_request";
  return "backend_unreachable";
}

// Writes the flat form, such as {"error":"not_logged_in"}, used for failures found on our side;
// detailError writes the nested form.
void codeError(ResponseWriter& w, int status, std::string_view code) {
  base::OrderedJson j = base::OrderedJson::object();
  j["error"] = code;
  writeJSON(w, status, j);
}

// The service's own form of an input refusal, which the page reads first.
void detailError(ResponseWriter& w, int status, std::string_view code) {
  // Builds {"detail":{"code":"UNKNOWN_PLAN"}}, so a refusal made here and one made by the service
  // can be read the same way.
  base::OrderedJson detail = base::OrderedJson::object();
  detail["code"] = code;
  base::OrderedJson j = base::OrderedJson::object();
  j["detail"] = std::move(detail);
  writeJSON(w, status, j);
}

void writeRelayError(ResponseWriter& w, const base::Error& e) {
  codeError(w, relayErrorStatus(e), relayErrorCode(e));
}

// `passThrough`: the service's status and body as they came.
void passThrough(ResponseWriter& w, int status, std::string_view body) {
  // The header has to be set before WriteHeader sends the head. The type is always JSON, whatever
  // type the service declared.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// Plan ids are short lower-case words; anything else never reaches the service.
bool validPlanID(std::string_view id) {
  // One to sixteen letters from a to z pass. Digits, hyphens and capitals fail, which is what lets
  // handlePlanCheckoutPreview put the id into a query unescaped.
  if (id.empty() || id.size() > 16) return false;
  for (char c : id) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The body of a route decoded as one JSON object under its cap; nullopt when it does not decode.
std::optional<base::Json> decodeObject(Request& r, std::size_t cap) {
  auto j = r.JsonBody(cap);
  // Valid JSON that is an array, a string or a number is refused too, so callers may use find on
  // the result at once.
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Any answer the service gave, error statuses included. A failed Result means instead that no
// complete answer was obtained.
struct ServiceAnswer {
  int status = 0;
  std::string body;
};

// Holds the shared dependencies and the handlers that use them. Its methods are const and keep no
// state between requests; Register hands one shared copy to the route handlers. Most handlers go
// through relayDevice, which passes an answer on whole, or through getPlan and postPlan, whose
// answers they inspect first.
class AccountRoutes {
 public:
  explicit AccountRoutes(std::shared_ptr<const RelayDeps> deps) : d_(std::move(deps)) {}

  void Register(Router& router) const;

 private:
  // Says whether the token calls can be made at all. doWithFreshToken uses tokens without a null
  // check, so its callers must test this first.
  bool configured() const { return d_->tokens && !d_->mirel_base_url.empty(); }
  bool canOpen() const { return configured() && static_cast<bool>(d_->open_url); }

  // `doWithFreshToken`: one service call with the account's token, once more after a 401.
  base::Result<ServiceAnswer> doWithFreshToken(const base::Context& ctx, std::string_view method,
                                               std::string_view path,
                                               std::optional<std::string> body, std::size_t cap,
                                               bool cut) const;
  base::Result<ServiceAnswer> getPlan(const base::Context& ctx, std::string_view path) const;
  base::Result<ServiceAnswer> postPlan(const base::Context& ctx, std::string_view path,
                                       const base::OrderedJson& value) const;

  void relayPlanGET(ResponseWriter& w, Request& r, std::string_view path) const;
  void relayDevice(ResponseWriter& w, Request& r, std::string_view method, std::string_view path,
                   std::optional<std::string> body) const;

  void handlePlanCheckoutPreview(ResponseWriter& w, Request& r) const;
  void handlePlanCheckout(ResponseWriter& w, Request& r) const;
  void handlePlanGrobleOpen(ResponseWriter& w, Request& r) const;
  void handlePlanGrobleRefund(ResponseWriter& w, Request& r) const;
  void handlePlanSubscription(ResponseWriter& w, Request& r) const;
  void handlePlanSubscriptionPortal(ResponseWriter& w, Request& r) const;
  void handlePlanTiers(ResponseWriter& w, Request& r) const;
  void handleDeviceConfirm(ResponseWriter& w, Request& r) const;

  bool isGrobleURL(std::string_view url) const;

  std::shared_ptr<const RelayDeps> d_;
};

// Returns whatever status the service gave; a failure means no token or no complete answer. A cut
// read takes at most cap bytes of the body, while an uncut one asks for all of it and reports a
// failed read as unreachable.
base::Result<ServiceAnswer> AccountRoutes::doWithFreshToken(const base::Context& ctx,
                                                            std::string_view method,
                                                            std::string_view path,
                                                            std::optional<std::string> body,
                                                            std::size_t cap, bool cut) const {
  // Runs at most twice: only a 401 on attempt 0 continues the loop. A 401 on attempt 1 is returned
  // as an ordinary answer, so a token that is refused again cannot make it spin.
  for (int attempt = 0;; ++attempt) {
    auto token = d_->tokens->Token(ctx);
    if (!token) {
      // Only a missing or refused session asks the user to sign in; a service that cannot be
      // reached for a refresh is an outage, not a sign-out.
      const base::Error& kind =
          d_->tokens->LoginRequired(token.error()) ? ErrRelayNoSession() : ErrRelayUnreachable();
      return base::Fail(relayError(kind, token.error()));
    }
    httpclient::Request req;
    req.method = std::string(method);
    req.url = d_->mirel_base_url + std::string(path);
    req.headers.emplace_back("Authorization", "Bearer " + *token);
    config::SetDeviceHeaders(req.headers);
    // The body is copied, not moved, because the second attempt builds its request from it again.
    // Without a body no Content-Type is sent.
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
    }
    req.limits.timeout = kServiceTimeout;
    // A redirect comes back as the answer itself, so the bearer token is not carried on to another
    // address.
    req.limits.follow_redirects = false;
    req.limits.max_body_bytes = cap;
    auto resp = httpclient::Open(ctx, std::move(req));
    if (!resp) return base::Fail(relayError(ErrRelayUnreachable(), resp.error()));
    if ((*resp)->status() == 401 && attempt == 0) {
      // The first response is released before the second request opens, and the refused token is
      // invalidated before Token is asked again.
      resp->reset();
      d_->tokens->Invalidate();
      continue;
    }
    auto text = cut ? (*resp)->ReadAtMost(cap) : (*resp)->ReadAll();
    if (!text) return base::Fail(relayError(ErrRelayUnreachable(), text.error()));
    return ServiceAnswer{.status = (*resp)->status(), .body = std::move(*text)};
  }
}

base::Result<ServiceAnswer> AccountRoutes::getPlan(const base::Context& ctx,
                                                   std::string_view path) const {
  // The cut read keeps the first kAnswerBytes of a longer answer. JSON cut short then fails to
  // parse in the caller and is treated there as undecodable.
  return doWithFreshToken(ctx, "GET", path, std::nullopt, kAnswerBytes, true);
}

base::Result<ServiceAnswer> AccountRoutes::postPlan(const base::Context& ctx, std::string_view path,
                                                    const base::OrderedJson& value) const {
  return doWithFreshToken(ctx, "POST", path, base::DumpPlain(value), kAnswerBytes, true);
}

void AccountRoutes::relayPlanGET(ResponseWriter& w, Request& r, std::string_view path) const {
  relayDevice(w, r, "GET", path, std::nullopt);
}

// The common path for routes that need nothing from the answer: check the configuration, call once
// with a fresh token, pass the result on. It serves the plan lists as well as the device routes.
void AccountRoutes::relayDevice(ResponseWriter& w, Request& r, std::string_view method,
                                std::string_view path, std::optional<std::string> body) const {
  if (!configured()) {
    codeError(w, 503, "plan_unconfigured");
    return;
  }
  // The deadline starts before the token lookup, so a slow lookup or a first 401 leaves less time
  // for the retry.
  auto [ctx, cancel] = base::WithTimeout(r.PeerContext(), kServiceTimeout);
  auto answer = doWithFreshToken(ctx, method, path, std::move(body), kPassThroughBytes, false);
  // The body has been read in full by now, so ending the context cannot cut the answer short.
  cancel();
  if (!answer) {
    writeRelayError(w, answer.error());
    return;
  }
  // Error statuses from the service also arrive here and reach the page unchanged; writeRelayError
  // is for calls that produced no answer.
  passThrough(w, answer->status, answer->body);
}

void AccountRoutes::handlePlanCheckoutPreview(ResponseWriter& w, Request& r) const {
  // A plan that is refused is answered before any call to the service, and before relayDevice
  // tests the configuration, so it gives 400 even when that is absent.
  std::string plan = r.Query("plan");
  if (!validPlanID(plan)) {
    detailError(w, 400, "UNKNOWN_PLAN");
    return;
  }
  // The plan id rule leaves nothing to escape in a query.
  relayPlanGET(w, r, "/plan/checkout/preview?plan=" + plan);
}

// Asks the service to start a checkout, tests the address it returns and opens that in the
// browser. The page learns that it was opened and what is being bought, but does not get the
// address.
void AccountRoutes::handlePlanCheckout(ResponseWriter& w, Request& r) const {
  if (!canOpen()) {
    codeError(w, 503, "plan_unconfigured");
    return;
  }
  auto in = decodeObject(r, kCheckoutBody);
  // Stays empty when the body does not decode or plan is absent or not a string. validPlanID
  // refuses an empty id, so all these cases end in the same 400.
  std::string plan;
  if (in) {
    auto it = in->find("plan");
    if (it != in->end() && it->is_string()) plan = it->get<std::string>();
  }
  if (!validPlanID(plan)) {
    detailError(w, 400, "UNKNOWN_PLAN");
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.PeerContext(), kServiceTimeout);
  base::OrderedJson req = base::OrderedJson::object();
  req["plan"] = plan;
  auto answer = postPlan(ctx, "/plan/checkout", req);
  cancel();
  if (!answer) {
    writeRelayError(w, answer.error());
    return;
  }
  // Only a 200 is decoded; any other status is the service's own refusal and goes to the page as
  // it came.
  if (answer->status != 200) {
    passThrough(w, answer->status, answer->body);
    return;
  }
  auto j = base::ParseJson(answer->body);
  // A member that is absent or null passes, and one of the wrong type fails. {"url":null}
  // therefore decodes, while {"amount":"100"} does not.
  auto member = [&](const char* name, auto check) {
    if (!j || !j->is_object()) return false;
    auto it = j->find(name);
    return it == j->end() || it->is_null() || check(*it);
  };
  bool decoded = j && j->is_object() &&
                 member("url", [](const base::Json& v) { return v.is_string(); }) &&
                 member("plan", [](const base::Json& v) { return v.is_string(); }) &&
                 member("amount", [](const base::Json& v) { return v.is_number_integer(); }) &&
                 member("direction", [](const base::Json& v) { return v.is_string(); });
  // Uses j without testing it, so it may run only once decoded is known to be true; the order of
  // the condition below ensures that.
  auto text = [&](const char* name) {
    auto it = j->find(name);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An absent address becomes "" and fails the test as well, so nothing is opened without an
  // address that was checked.
  if (!decoded || !isGrobleURL(text("url"))) {
    logging::Print("checkout: 결제창 주소가 그로블 https 가 아니라 열지 않습니다");
    codeError(w, 502, "bad_checkout_url");
    return;
  }
  if (auto st = d_->open_url(text("url")); !st) {
    logging::Printf("checkout: 브라우저 열기 실패 — {}", st.error().message());
    codeError(w, 500, "browser_failed");
    return;
  }
  // An amount that is absent or null is reported as 0.
  std::int64_t amount = 0;
  if (auto it = j->find("amount"); it != j->end() && it->is_number_integer()) {
    amount = it->get<std::int64_t>();
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["status"] = "opened";
  out["plan"] = text("plan");
  out["amount"] = amount;
  out["direction"] = text("direction");
  writeJSON(w, 200, out);
}

// Fetches the broker's order lookup addresses and opens one of them. The body is optional in
// effect: one that is missing or does not decode leaves target empty, which selects the order
// lookup.
void AccountRoutes::handlePlanGrobleOpen(ResponseWriter& w, Request& r) const {
  if (!canOpen()) {
    codeError(w, 503, "plan_unconfigured");
    return;
  }
  std::string target;
  if (auto in = decodeObject(r, kCheckoutBody)) {
    auto it = in->find("target");
    if (it != in->end() && it->is_string()) target = it->get<std::string>();
  }
  auto [ctx, cancel] = base::WithTimeout(r.PeerContext(), kServiceTimeout);
  auto answer = getPlan(ctx, "/plan/groble");
  cancel();
  if (!answer) {
    writeRelayError(w, answer.error());
    return;
  }
  if (answer->status != 200) {
    passThrough(w, answer->status, answer->body);
    return;
  }
  std::string order, guest;
  // An answer that does not parse, or lacks the address, leaves both strings empty. The address
  // test below then answers 502, so there is no separate decoding error.
  if (auto j = base::ParseJson(answer->body); j && j->is_object()) {
    auto take = [&](const char* name, std::string& into) {
      auto it = j->find(name);
      if (it != j->end() && it->is_string()) into = it->get<std::string>();
    };
    take("orderLookupUrl", order);
    take("guestLookupUrl", guest);
  }
  // Only the exact word "guest" selects the guest address; any other target falls back to the
  // order address.
  const std::string& url = target == "guest" ? guest : order;
  if (!isGrobleURL(url)) {
    logging::Print("groble: 주문조회 주소가 그로블 https 가 아니라 열지 않습니다");
    codeError(w, 502, "bad_lookup_url");
    return;
  }
  if (auto st = d_->open_url(url); !st) {
    logging::Printf("groble: 브라우저 열기 실패 — {}", st.error().message());
    codeError(w, 500, "browser_failed");
    return;
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["status"] = "opened";
  writeJSON(w, 200, out);
}

void AccountRoutes::handlePlanGrobleRefund(ResponseWriter& w, Request& r) const {
  // No browser is opened for a refund, so open_url is not required here.
  if (!configured()) {
    codeError(w, 503, "plan_unconfigured");
    return;
  }
  auto in = decodeObject(r, kRefundBody);
  std::int64_t payment = 0;
  bool ok = false;
  if (in) {
    auto it = in->find("payment");
    if (it != in->end() && it->is_number_integer()) {
      // Unsigned values past the signed range are refused like any other out-of-range id.
      if (it->is_number_unsigned()) {
        // Compared while still unsigned, because the cast would turn 18446744073709551615 into -1.
        // Once the value is known to be at most kMaxPayment, it fits the signed type.
        ok = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxPayment);
        if (ok) payment = static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else {
        // A signed value is taken as it is, and the range test below refuses what does not fit: -5
        // sets ok but is less than 1.
        payment = it->get<std::int64_t>();
        ok = true;
      }
    }
  }
  // ok stays false for a missing member, a string such as "12" or a fraction such as 1.5. Valid
  // ids run from 1 to kMaxPayment.
  if (!ok || payment < 1 || payment > kMaxPayment) {
    detailError(w, 400, "BAD_PAYMENT");
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.PeerContext(), kServiceTimeout);
  base::OrderedJson req = base::OrderedJson::object();
  req["payment"] = payment;
  auto answer = postPlan(ctx, "/plan/groble/refund", req);
  cancel();
  if (!answer) {
    writeRelayError(w, answer.error());
    return;
  }
  passThrough(w, answer->status, answer->body);
}

// The signed-out answer. amount and subscription are present as null, and plan is left out, as it
// is for an account whose plan is empty.
base::OrderedJson emptySubscriptionView() {
  base::OrderedJson j = base::OrderedJson::object();
  j["logged_in"] = false;
  j["amount"] = nullptr;
  j["subscription"] = nullptr;
  return j;
}

void AccountRoutes::handlePlanSubscription(ResponseWriter& w, Request& r) const {
  // Without the token source or the subscription source the page gets the signed-out view with
  // status 200, not a 503 as on the routes that relay.
  if (!d_->tokens || !d_->subscriptions) {
    logging::Print("subscription: plan 토큰 소스가 없어 로그인 전 상태로 응답합니다");
    writeJSON(w, 200, emptySubscriptionView());
    return;
  }
  auto info = d_->subscriptions->FetchSubscription(r.PeerContext());
  if (!info) {
    const base::Error& err = info.error();
    // Asked before LoginRequired, so having no session gives the normal signed-out view even if
    // that error also calls for a sign-in. What remains for the 401 is a session that existed and
    // was refused.
    if (d_->tokens->NoSession(err)) {
      writeJSON(w, 200, emptySubscriptionView());
    } else if (d_->tokens->LoginRequired(err)) {
      codeError(w, 401, "session_expired");
    } else {
      logging::Printf("subscription: 조회 실패 — {}", err.message());
      codeError(w, 502, "backend_unreachable");
    }
    return;
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["logged_in"] = true;
  if (!info->plan.empty()) j["plan"] = info->plan;
  j["amount"] = info->amount;
  j["subscription"] = info->subscription;
  writeJSON(w, 200, j);
}

void AccountRoutes::handlePlanSubscriptionPortal(ResponseWriter& w, Request& r) const {
  // The link comes from the subscription source, so the base address is not tested here as canOpen
  // would do.
  if (!d_->tokens || !d_->subscriptions || !d_->open_url) {
    codeError(w, 503, "plan_unconfigured");
    return;
  }
  auto link = d_->subscriptions->SubscribeLink(r.PeerContext());
  if (!link) {
    // There is no signed-out view on this route: any error that calls for a sign-in gives the 401.
    if (d_->tokens->LoginRequired(link.error())) {
      codeError(w, 401, "session_expired");
    } else {
      logging::Printf("subscription: 관리 링크 발급 실패 — {}", link.error().message());
      codeError(w, 502, "backend_unreachable");
    }
    return;
  }
  if (auto st = d_->open_url(*link); !st) {
    logging::Printf("subscription: 브라우저 열기 실패 — {}", st.error().message());
    codeError(w, 500, "browser_failed");
    return;
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["status"] = "opened";
  writeJSON(w, 200, out);
}

// `planTier`: the tier record as the page reads it; unknown members are dropped.
std::optional<base::OrderedJson> planTier(const base::Json& in) {
  // Copies seven known members. One that is absent or null gets its default of "", 0 or false, but
  // one of the wrong type voids the whole tier: {"code":"a"} gives price 0, while
  // {"code":"a","price":"9"} gives nullopt.
  if (!in.is_object()) return std::nullopt;
  base::OrderedJson t = base::OrderedJson::object();
  bool ok = true;
  // The three helpers below clear the shared ok flag on a type mismatch and carry on, so ok means
  // something only after all of them have run.
  auto text = [&](const char* name, bool omit_empty) {
    auto it = in.find(name);
    std::string v;
    if (it != in.end() && !it->is_null()) {
      if (!it->is_string())
        ok = false;
      else
        v = it->get<std::string>();
    }
    // With omit_empty set, an empty value leaves the member out instead of writing "".
    if (!omit_empty || !v.empty()) t[name] = v;
  };
  auto integer = [&](const char* name) {
    auto it = in.find(name);
    std::int64_t v = 0;
    if (it != in.end() && !it->is_null()) {
      if (!it->is_number_integer())
        ok = false;
      else
        v = it->get<std::int64_t>();
    }
    t[name] = v;
  };
  auto flag = [&](const char* name) {
    auto it = in.find(name);
    bool v = false;
    if (it != in.end() && !it->is_null()) {
      if (!it->is_boolean())
        ok = false;
      else
        v = it->get<bool>();
    }
    t[name] = v;
  };
  // The output keeps insertion order, so the order of these calls is the order of the members the
  // page receives.
  text("code", false);
  integer("price");
  integer("monthly");
  text("capLabel", true);
  flag("codeLane");
  integer("flashChatWeek");
  integer("flashCodeWeek");
  if (!ok) return std::nullopt;
  return t;
}

// Fetches the public tier list without the account's token, so it also works when signed out.
// Every failure, from a missing base address to a malformed tier, answers 200 with an empty list,
// so the page never has to handle an error status here.
void AccountRoutes::handlePlanTiers(ResponseWriter& w, Request& r) const {
  base::OrderedJson out = base::OrderedJson::object();
  out["tiers"] = base::OrderedJson::array();
  if (d_->mirel_base_url.empty()) {
    writeJSON(w, 200, out);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.PeerContext(), kTiersTimeout);
  httpclient::Request req;
  req.url = d_->mirel_base_url + "/subscribe/config";
  req.limits.timeout = kTiersTimeout;
  req.limits.follow_redirects = false;
  req.limits.max_body_bytes = kPassThroughBytes;
  auto reply = httpclient::Do(ctx, std::move(req));
  cancel();
  if (!reply || reply->status != 200) {
    writeJSON(w, 200, out);
    return;
  }
  auto j = base::ParseJson(reply->body);
  if (!j || !j->is_object()) {
    writeJSON(w, 200, out);
    return;
  }
  auto list = j->find("tiers");
  if (list == j->end() || list->is_null()) {
    writeJSON(w, 200, out);
    return;
  }
  if (!list->is_array()) {
    writeJSON(w, 200, out);
    return;
  }
  // Built apart from out, which still holds the empty list. If a tier in the middle fails to
  // decode, out is sent as it stands and no partial list gets through.
  base::OrderedJson tiers = base::OrderedJson::array();
  for (const auto& item : *list) {
    auto t = planTier(item);
    if (!t) {
      writeJSON(w, 200, out);
      return;
    }
    tiers.push_back(std::move(*t));
  }
  out["tiers"] = std::move(tiers);
  writeJSON(w, 200, out);
}

void AccountRoutes::handleDeviceConfirm(ResponseWriter& w, Request& r) const {
  auto in = decodeObject(r, kConfirmBody);
  std::string code;
  bool ok = false;
  if (in) {
    // An absent or null code counts as "" and is passed to the service to judge. A code of another
    // type, or a body that is no object, is refused here with 400.
    auto it = in->find("code");
    if (it == in->end() || it->is_null()) {
      ok = true;
    } else if (it->is_string()) {
      code = it->get<std::string>();
      ok = true;
    }
  }
  if (!ok) {
    codeError(w, 400, "bad_request");
    return;
  }
  base::OrderedJson body = base::OrderedJson::object();
  // Spaces around a typed code are dropped: " 1234 " is sent as "1234".
  body["code"] = std::string(base::TrimSpace(code));
  relayDevice(w, r, "POST", "/device/verify/confirm", base::DumpPlain(body));
}

// Decides whether an address from the service may be opened. It must parse as https, carry no user
// or password and have the broker's domain or a name below it as its host. Whatever fails to parse
// is refused.
bool AccountRoutes::isGrobleURL(std::string_view url) const {
  // Browsers and URL parsers disagree about these; an address holding them is never the broker's.
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be caught by
    // the comparison with 0x20. The test is meant for control characters and the space.
    if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  // Gives nullopt when the address lacks the part. libcurl allocates the text, so it is copied and
  // then released with curl_free.
  auto part = [u](CURLUPart p) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, p, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  bool ok = false;
  // With no flags set libcurl does not guess a scheme, so an address without one fails to parse.
  // The string copy provides the terminating null that a string_view need not have.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    auto scheme = part(CURLUPART_SCHEME);
    auto user = part(CURLUPART_USER);
    auto password = part(CURLUPART_PASSWORD);
    auto host = part(CURLUPART_HOST);
    if (scheme && base::ToLowerASCII(*scheme) == "https" && !user && !password && host &&
        !host->empty()) {
      std::string h = base::ToLowerASCII(*host);
      const std::string& domain = d_->broker_domain;
      // An empty domain matches nothing. The dot is part of the suffix test: for the domain
      // "broker.test", "pay.broker.test" passes and "mybroker.test" does not. The length test
      // demands at least one character before that dot.
      ok = !domain.empty() &&
           (h == domain || (h.size() > domain.size() + 1 && h.ends_with("." + domain)));
    }
  }
  // Each path after the null check reaches this line, so the handle is freed whether or not the
  // address parsed.
  curl_url_cleanup(u);
  return ok;
}

void AccountRoutes::Register(Router& router) const {
  // The handlers outlive this object, which RegisterAccountRoutes creates as a temporary. Each of
  // them holds this shared copy instead of a pointer to it.
  auto self = std::make_shared<const AccountRoutes>(*this);
  // Registers a read that either token may make. The Params argument is dropped, so a pattern with
  // a named parameter needs its own Add, as the DELETE route below has.
  auto get = [&](std::string pattern, std::function<void(ResponseWriter&, Request&)> fn) {
    router.Add({.methods = {"GET"},
                .pattern = std::move(pattern),
                .access = Access::kAnyToken,
                .handler = [fn = std::move(fn)](ResponseWriter& w, Request& r, const Params&) {
                  fn(w, r);
                }});
  };
  // A checkout, a refund, a device removal: the user's own acts, never the coding agent's.
  auto pageOnly = [&](std::string method, std::string pattern,
                      std::function<void(ResponseWriter&, Request&)> fn) {
    router.Add({.methods = {std::move(method)},
                .pattern = std::move(pattern),
                .access = Access::kPage,
                .refusal = kUIOnlyChange,
                .handler = [fn = std::move(fn)](ResponseWriter& w, Request& r, const Params&) {
                  fn(w, r);
                }});
  };
  get("/api/plan/usage", [self](auto& w, auto& r) { self->relayPlanGET(w, r, "/plan/usage"); });
  get("/api/plan/payments",
      [self](auto& w, auto& r) { self->relayPlanGET(w, r, "/plan/payments"); });
  get("/api/plan/groble", [self](auto& w, auto& r) { self->relayPlanGET(w, r, "/plan/groble"); });
  get("/api/plan/checkout/preview",
      [self](auto& w, auto& r) { self->handlePlanCheckoutPreview(w, r); });
  get("/api/plan/tiers", [self](auto& w, auto& r) { self->handlePlanTiers(w, r); });
  get("/api/plan/subscription", [self](auto& w, auto& r) { self->handlePlanSubscription(w, r); });
  pageOnly("POST", "/api/plan/subscription/portal",
           [self](auto& w, auto& r) { self->handlePlanSubscriptionPortal(w, r); });
  pageOnly("POST", "/api/plan/checkout",
           [self](auto& w, auto& r) { self->handlePlanCheckout(w, r); });
  pageOnly("POST", "/api/plan/groble/open",
           [self](auto& w, auto& r) { self->handlePlanGrobleOpen(w, r); });
  pageOnly("POST", "/api/plan/groble/refund",
           [self](auto& w, auto& r) { self->handlePlanGrobleRefund(w, r); });
  get("/api/device", [self](auto& w, auto& r) { self->relayDevice(w, r, "GET", "/device", {}); });
  pageOnly("POST", "/api/device/resend", [self](auto& w, auto& r) {
    // The resend takes no input, so an empty JSON object is sent, which also makes
    // doWithFreshToken set the JSON content type.
    self->relayDevice(w, r, "POST", "/device/verify/resend", std::string("{}"));
  });
  pageOnly("POST", "/api/device/confirm",
           [self](auto& w, auto& r) { self->handleDeviceConfirm(w, r); });
  router.Add({.methods = {"DELETE"},
              .pattern = "/api/device/{id}",
              .access = Access::kPage,
              .refusal = kUIOnlyChange,
              .handler = [self](ResponseWriter& w, Request& r, const Params& p) {
                // The router hands over the id decoded, so it is escaped again before it joins the
                // path; otherwise a slash or question mark in it would change which endpoint is
                // called.
                self->relayDevice(w, r, "DELETE", "/device/" + base::PathEscape(p.Get("id")),
                                  std::nullopt);
              }});
}

}  // namespace

void RegisterAccountRoutes(Router& router, std::shared_ptr<const RelayDeps> deps) {
  // The temporary lives until the end of this statement, which is enough because Register copies
  // it into shared ownership.
  AccountRoutes(std::move(deps)).Register(router);
}

}  // namespace dovrik::server
