// The plan relay: the chat lane's and the coding agent's model calls, passed to the account
// service with the account's token, or to the provider with the user's own key when the plan
// cannot answer, and streamed back as they arrive.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "config/installkey.h"
#include "config/settings.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"
#include "model/run_error.h"
#include "server/http.h"
#include "server/key_relay.h"
#include "server/reply_tally.h"
#include "server/routes.h"
#include "server/upstream.h"

namespace dovrik::server {

namespace {

constexpr std::string_view kPrefix = "/plan/";
constexpr std::string_view kFlashModel = "deepseek-flash";
constexpr std::string_view kSourcePlan = "plan";
// Where the plan's calls go, as the user reads it.
constexpr std::string_view kPlanProviderName = "도브릭 요금제 서버";
constexpr std::string_view kSourceBYOK = "byok";
constexpr std::string_view kErrorSourceHeader = "X-Dovrik-Error-Source";
constexpr std::string_view kFallbackHeader = "X-Dovrik-Fallback";

// How much of a reply the 402 and 403 checks look at.
constexpr std::size_t kCheckBytes = 8192;
// Failed replies are read ahead this far to tag and classify them; one byte more than the
// largest body that is rewritten, so a longer one is known to be longer.
constexpr std::size_t kFailureReadAhead = 65537;
// A request with attached images stays well under this; anything larger is refused unread.
constexpr std::size_t kMaxRequestBody = 64u << 20;
// A reply body longer than this ends the relay; streams of real replies stay far below.
constexpr std::size_t kMaxReplyBody = std::size_t{1} << 30;
constexpr auto kAttemptTimeout = std::chrono::minutes(30);

struct Lane {
  std::string_view path;
  std::string_view header;  // what the service receives in X-Dovrik-Lane
};
constexpr std::array<Lane, 2> kLanes = {{{"code", "code"}, {"chat", "chat"}}};

// What one relayed call carries from the caller to each attempt.
struct Call {
  std::string method;
  std::string lane;  // the lanes-table value
  std::string rest;
  std::string body;
  httpclient::Headers negotiation;  // Content-Type and Accept, when sent
  base::Context ctx;
};

void planError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  base::OrderedJson err = base::OrderedJson::object();
  err["message"] = message;
  err["type"] = code;
  err["code"] = code;
  err["dovrik_source"] = kSourcePlan;
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::move(err);
  w.Header().Set(kErrorSourceHeader, std::string(kSourcePlan));
  writeJSON(w, status, body);
}

// The lanes need nothing but completions and the model list; anything else the coding agent
// could send under our token and the user's keys is refused before it leaves.
enum class Allowed { kYes, kPath, kMethod };
Allowed allowedCall(const Request& r, std::string_view rest) {
  std::string target = base::ToLowerASCII(r.target);
  if (target.find("..") != std::string::npos || target.find("%2e") != std::string::npos ||
      target.find('\\') != std::string::npos || target.find("%5c") != std::string::npos) {
    return Allowed::kPath;
  }
  if (rest == "chat/completions") return r.method == "POST" ? Allowed::kYes : Allowed::kMethod;
  if (rest == "models") return r.method == "GET" ? Allowed::kYes : Allowed::kMethod;
  return Allowed::kPath;
}

// `copyNegotiation`: only the content headers travel; the caller's credentials never do.
httpclient::Headers copyNegotiation(const Request& r) {
  httpclient::Headers h;
  for (std::string_view name : {"Content-Type", "Accept"}) {
    std::string v = r.headers.Get(name);
    if (!v.empty()) h.emplace_back(std::string(name), std::move(v));
  }
  return h;
}

httpclient::Limits attemptLimits() {
  httpclient::Limits l;
  l.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAttemptTimeout);
  // A model may think silently for long; the attempt's own limit is what bounds it.
  l.low_speed_time = std::chrono::duration_cast<std::chrono::seconds>(kAttemptTimeout);
  l.max_body_bytes = kMaxReplyBody;
  // A redirect would carry the token or the key somewhere else.
  l.follow_redirects = false;
  return l;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string modelOf(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("model");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// {"error":{"code": code}} in the first bytes of the reply.
bool hasErrorCode(Upstream& reply, std::string_view code) {
  auto j = base::ParseJson(reply.Peek(kCheckBytes));
  if (!j || !j->is_object()) return false;
  auto e = j->find("error");
  if (e == j->end() || !e->is_object()) return false;
  auto c = e->find("code");
  return c != e->end() && c->is_string() && c->get<std::string>() == code;
}

bool failedStatus(int status) {
  return status == 402 || status == 429 || status == 503 || status >= 500;
}

class PlanRelay {
 public:
  explicit PlanRelay(std::shared_ptr<const RelayDeps> deps) : d_(std::move(deps)) {}

  void handlePlan(ResponseWriter& w, Request& r) const;

 private:
  base::Result<std::unique_ptr<Upstream>> planTry(const Call& c, const std::string& body) const;
  std::unique_ptr<Upstream> byokFallback(const Call& c, std::string_view reason) const;
  std::unique_ptr<Upstream> retryWithFlash(const Call& c, std::unique_ptr<Upstream> reply) const;
  void inspectModelFailure(Upstream& reply, const Call& c, std::string_view source) const;
  void notePlanRejected(const Call& c, std::string reason) const;
  bool codeTurn(const Call& c) const;

  std::shared_ptr<const RelayDeps> d_;
};

bool PlanRelay::codeTurn(const Call& c) const {
  return c.lane == "code" && d_->code_run_active && d_->code_run_active();
}

void PlanRelay::notePlanRejected(const Call& c, std::string reason) const {
  // A note meant for a turn that is not running would end the next one instead.
  if (!codeTurn(c) || !d_->plan_rejected) return;
  d_->plan_rejected(std::move(reason));
}

base::Result<std::unique_ptr<Upstream>> PlanRelay::planTry(const Call& c,
                                                           const std::string& body) const {
  auto token = d_->tokens->Token(c.ctx);
  if (!token) return base::Fail(base::Error::Wrap("토큰 확보 실패", token.error()));
  httpclient::Request req;
  req.method = c.method;
  req.url = d_->mirel_base_url + "/v1/" + c.rest;
  req.headers = c.negotiation;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.headers.emplace_back("X-Dovrik-Lane", c.lane);
  config::SetDeviceHeaders(req.headers);
  req.body = body;
  req.limits = attemptLimits();
  auto resp = httpclient::Open(c.ctx, std::move(req));
  if (!resp) return base::Fail(base::Error::Wrap("미렐 서버 연결 실패", resp.error()));
  if ((*resp)->status() == 401) d_->tokens->Invalidate();
  return std::make_unique<Upstream>(std::move(*resp));
}

std::unique_ptr<Upstream> PlanRelay::byokFallback(const Call& c, std::string_view reason) const {
  std::string model = modelOf(c.body);
  if (model.empty()) return nullptr;
  const config::CatalogProvider* provider = nullptr;
  for (const auto& p : config::Catalog()) {
    for (const auto& m : p.models) {
      if (m.id == model) provider = &p;
    }
    if (provider != nullptr) break;
  }
  if (provider == nullptr) return nullptr;
  std::string base = trimSlash(d_->provider_base_url ? d_->provider_base_url(provider->id)
                                                     : provider->ChatBaseURL);
  if (base.empty()) return nullptr;
  auto settings = d_->load_settings ? d_->load_settings() : config::LoadSettings();
  if (!settings) return nullptr;
  std::string key = settings->PrimaryKey(provider->id);
  if (key.empty()) return nullptr;

  httpclient::Request req;
  req.method = c.method;
  req.url = base + "/" + c.rest;
  req.headers = c.negotiation;
  req.headers.emplace_back("Authorization", "Bearer " + key);
  req.body = c.body;
  req.limits = attemptLimits();
  auto resp = httpclient::Open(c.ctx, std::move(req));
  if (!resp) {
    logging::Printf("plan: BYOK 폴백도 실패({}) — {}", provider->id, resp.error().message());
    return nullptr;
  }
  logging::Printf("plan: {} → BYOK 폴백 ({}/{})", reason, provider->id, model);
  return std::make_unique<Upstream>(std::move(*resp));
}

std::unique_ptr<Upstream> PlanRelay::retryWithFlash(const Call& c,
                                                    std::unique_ptr<Upstream> reply) const {
  auto parsed = base::ParseOrderedJson(c.body);
  if (!parsed || !parsed->is_object()) return reply;
  base::OrderedJson body = std::move(*parsed);
  std::string model;
  if (auto it = body.find("model"); it != body.end() && it->is_string()) {
    model = it->get<std::string>();
  }
  std::string canonical = config::CanonicalModelID(model);
  std::string provider;
  for (const auto& p : config::Catalog()) {
    for (const auto& m : p.models) {
      if (m.id == canonical && provider.empty()) provider = p.id;
    }
  }
  // The cheaper model speaks DeepSeek's reasoning dialect; other families' switches would be
  // refused or misread by it.
  if (provider != "deepseek") {
    for (const char* k :
         {"reasoning_effort", "thinking", "enable_thinking", "thinking_budget", "output_config"}) {
      body.erase(k);
    }
  }
  body["model"] = kFlashModel;
  auto again = planTry(c, base::DumpPlain(body));
  if (!again || failedStatus((*again)->status())) return reply;
  logging::Printf("plan: 이용량 소진 → {} 로 재요청", kFlashModel);
  (*again)->extra_headers.emplace_back(std::string(kFallbackHeader), std::string(kFlashModel));
  return std::move(*again);
}

void PlanRelay::inspectModelFailure(Upstream& reply, const Call& c, std::string_view source) const {
  if (reply.status() < 400) return;
  std::string head(reply.Peek(kFailureReadAhead));
  // The client undoes any content encoding it negotiated, so what is at hand is the plain body
  // even when the reply names an encoding.
  if (head.size() < kFailureReadAhead && reply.Ended() && !reply.ReadError()) {
    if (auto j = base::ParseOrderedJson(head); j && j->is_object()) {
      auto e = j->find("error");
      if (e != j->end() && e->is_object()) {
        (*e)["dovrik_source"] = source;
        reply.ReplaceBody(base::DumpPlain(*j));
      }
    }
  }
  model::RunError re = model::ParseRunError(head, reply.status());
  re.source = std::string(source);
  if (re.kind == model::RunErrContextLimit || re.retryable) return;
  // The session refusal already went to the turn as a sign-in request.
  if (source == kSourcePlan && reply.status() == 401) return;
  if (!codeTurn(c) || !d_->model_rejected) return;
  d_->model_rejected(re);
}

void PlanRelay::handlePlan(ResponseWriter& w, Request& r) const {
  if (!d_->tokens || d_->mirel_base_url.empty()) {
    planError(w, 503, "plan_unconfigured", "plan 경로가 설정되지 않았어요");
    return;
  }
  std::string_view path = r.path;
  path.remove_prefix(kPrefix.size());
  std::size_t slash = path.find('/');
  const Lane* lane = nullptr;
  if (slash != std::string_view::npos) {
    for (const auto& l : kLanes) {
      if (l.path == path.substr(0, slash)) lane = &l;
    }
  }
  if (lane == nullptr) {
    planError(w, 404, "unknown_lane", "알 수 없는 plan 레인이에요");
    return;
  }
  std::string_view rest = path.substr(slash + 1);
  switch (allowedCall(r, rest)) {
    case Allowed::kYes:
      break;
    case Allowed::kPath:
      planError(w, 404, "unsupported_path", "plan 경로로는 모델 호출만 보낼 수 있어요");
      return;
    case Allowed::kMethod:
      planError(w, 405, "method_not_allowed", "plan 경로에서 쓸 수 없는 요청 방식이에요");
      return;
  }
  auto body = r.Body(kMaxRequestBody);
  if (!body) {
    if (body.error().Is(ErrBodyTooLarge())) {
      planError(w, 413, "request_too_large", "요청 본문이 너무 커요");
    } else {
      planError(w, 400, "bad_request", "요청 본문을 읽지 못했어요");
    }
    return;
  }
  Call c{.method = r.method,
         .lane = std::string(lane->header),
         .rest = std::string(rest),
         .body = std::move(*body),
         .negotiation = copyNegotiation(r),
         // A caller that hangs up ends the upstream call too.
         .ctx = r.PeerContext()};

  // The code lane's model calls count on the turn's meter.
  MeterTicket ticket;
  if (!AdmitMetered(c.lane == "code" && c.method == "POST" ? d_->meter.get() : nullptr, c.body,
                    kPlanProviderName, ticket)) {
    planError(w, 429, "turn_cap_reached", kTurnCapReached);
    return;
  }

  auto attempt = planTry(c, c.body);
  if (attempt && (*attempt)->status() == 401) {
    attempt->reset();
    logging::Print("plan: 미렐 서버가 토큰을 거절(401) — 갱신 뒤 한 번 재시도");
    attempt = planTry(c, c.body);
  }

  std::unique_ptr<Upstream> reply;
  std::string_view source = kSourcePlan;
  auto own = [&](std::string_view reason) {
    auto byok = byokFallback(c, reason);
    if (!byok) return false;
    reply = std::move(byok);
    source = kSourceBYOK;
    return true;
  };
  if (!attempt) {
    const base::Error& err = attempt.error();
    logging::Printf("plan: {}", err.message());
    if (!own("plan 미가용")) {
      if (d_->tokens->LoginRequired(err)) notePlanRejected(c, err.message());
      if (c.ctx.Cancelled()) {
        MeterGivenUpUnanswered(ticket);
      } else {
        MeterUnreachable(ticket, err);
      }
      planError(w, 402, "plan_unavailable", err.message());
      return;
    }
  } else {
    std::unique_ptr<Upstream> plan = std::move(*attempt);
    int status = plan->status();
    if (status == 401) {
      if (!own("plan 401")) {
        notePlanRejected(c, "미렐 서버가 세션을 거절했어요(401).");
        reply = std::move(plan);
      }
    } else if (failedStatus(status)) {
      if (!own(fmt::format("plan {}", status))) {
        std::string model = modelOf(c.body);
        if (model != kFlashModel && status == 402 && hasErrorCode(*plan, "insufficient_credits")) {
          reply = retryWithFlash(c, std::move(plan));
        } else {
          reply = std::move(plan);
        }
      }
    } else if (status == 403 && hasErrorCode(*plan, "device_unverified")) {
      if (!own("기기 미확인")) reply = std::move(plan);
    } else {
      reply = std::move(plan);
    }
  }

  inspectModelFailure(*reply, c, source);

  std::vector<std::pair<std::string, std::string>> set = reply->extra_headers;
  set.emplace_back(std::string(kErrorSourceHeader), std::string(source));
  if (auto err = PassOnMetered(w, *reply, set, ticket, false, c.ctx); err && !c.ctx.Cancelled()) {
    logging::Printf("plan: 응답 중계 중 오류 — {}", err->message());
  }
}

}  // namespace

void RegisterPlanRelay(Router& router, std::shared_ptr<const RelayDeps> deps) {
  auto relay = std::make_shared<const PlanRelay>(std::move(deps));
  router.Add({.methods = {},
              .pattern = "/plan/{rest...}",
              .access = Access::kAnyToken,
              .handler = [relay](ResponseWriter& w, Request& r, const Params&) {
                relay->handlePlan(w, r);
              }});
}

}  // namespace dovrik::server
