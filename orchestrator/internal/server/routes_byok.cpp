// The own-key relay: the coding agent's model calls for a catalog provider, sent to that
// provider's configured address with the user's key, which the agent never holds, and streamed
// back as they arrive.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/apitoken.h"
#include "base/json.h"
#include "base/localapi.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "config/settings.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"
#include "server/http.h"
#include "server/key_relay.h"
#include "server/reply_tally.h"
#include "server/upstream.h"

namespace dovrik::server {

namespace {

// A request with attached images stays well under this; anything larger is refused unread.
constexpr std::size_t kMaxAgentCall = 64u << 20;
// A reply body longer than this ends the relay; streams of real replies stay far below.
constexpr std::size_t kMaxAgentReply = std::size_t{1} << 30;
constexpr auto kAgentCallTimeout = std::chrono::minutes(30);

// The two wires the catalog's providers speak.
enum class Wire { kOpenAI, kAnthropic };

Wire WireOf(const config::CatalogProvider& p) {
  return p.OpenCodeNPM == "@ai-sdk/anthropic" ? Wire::kAnthropic : Wire::kOpenAI;
}

// The relay's own refusals, in the error shape both wires' clients read.
void KeyRelayError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  base::OrderedJson err = base::OrderedJson::object();
  err["message"] = message;
  err["type"] = code;
  err["code"] = code;
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::move(err);
  writeJSON(w, status, body);
}

// Only model calls and the model list go out with the user's key; anything else the agent could
// send under the code-lane token is refused before it leaves. 0 when allowed, else the status.
int KeyRelayRefusal(Wire wire, const Request& r, std::string_view rest) {
  std::string target = base::ToLowerASCII(r.target);
  if (target.find("..") != std::string::npos || target.find("%2e") != std::string::npos ||
      target.find('\\') != std::string::npos || target.find("%5c") != std::string::npos) {
    return 404;
  }
  std::string_view call = wire == Wire::kAnthropic ? "messages" : "chat/completions";
  if (rest == call) return r.method == "POST" ? 0 : 405;
  if (rest == "models") return r.method == "GET" ? 0 : 405;
  return 404;
}

// The request headers that travel: the content headers and the wire's version headers. The
// agent's own credentials never do.
httpclient::Headers KeyRelayHeaders(Wire wire, const Request& r) {
  httpclient::Headers h;
  std::vector<std::string_view> names = {"Content-Type", "Accept"};
  if (wire == Wire::kAnthropic) names.insert(names.end(), {"anthropic-version", "anthropic-beta"});
  for (std::string_view name : names) {
    std::string v = r.headers.Get(name);
    if (!v.empty()) h.emplace_back(std::string(name), std::move(v));
  }
  return h;
}

// The keys of the provider's first entry, in the user's order, as the chat lane tries them.
std::vector<std::string> KeysOf(const config::Settings& raw, std::string_view provider) {
  config::Settings s = config::NormalizeSettings(raw);
  std::vector<std::string> out;
  for (const auto& p : s.ProviderList()) {
    if (p.id != provider) continue;
    for (const auto& k : p.keys) {
      if (!k.key.empty()) out.push_back(k.key);
    }
    break;
  }
  return out;
}

// A refused or rate-limited key: the next key may still answer.
bool KeyRefused(int status) { return status == 401 || status == 403 || status == 429; }

class KeyRelay {
 public:
  explicit KeyRelay(KeyRelayDeps deps) : d_(std::move(deps)) {}

  void handleKeyRelay(ResponseWriter& w, Request& r, const Params& params) const;

 private:
  KeyRelayDeps d_;
};

void KeyRelay::handleKeyRelay(ResponseWriter& w, Request& r, const Params& params) const {
  // The token guard admitted the launch token or the code-lane token; only the agent's may spend
  // the user's keys here.
  if (d_.code_token.empty() ||
      !base::TokenEqual(r.headers.Get(base::kAPITokenHeader), d_.code_token)) {
    writeError(w, 403, kCodeTokenRequired);
    return;
  }
  const std::string provider_id(params.Get("provider"));
  const config::CatalogProvider* provider = config::CatalogProviderByID(provider_id);
  if (provider == nullptr) {
    KeyRelayError(w, 404, "unknown_provider", "알 수 없는 모델 제공자예요");
    return;
  }
  const Wire wire = WireOf(*provider);
  const std::string rest(params.Get("rest"));
  if (int refusal = KeyRelayRefusal(wire, r, rest); refusal != 0) {
    KeyRelayError(w, refusal, refusal == 405 ? "method_not_allowed" : "unsupported_path",
                  "이 경로로는 모델 호출만 보낼 수 있어요");
    return;
  }
  std::string base =
      d_.provider_base_url ? d_.provider_base_url(provider->id) : provider->ChatBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = r.Body(kMaxAgentCall);
  if (!body) {
    if (body.error().Is(ErrBodyTooLarge())) {
      KeyRelayError(w, 413, "request_too_large", "요청 본문이 너무 커요");
    } else {
      KeyRelayError(w, 400, "bad_request", "요청 본문을 읽지 못했어요");
    }
    return;
  }
  auto settings = d_.load_settings ? d_.load_settings() : config::LoadSettings();
  const std::vector<std::string> keys =
      settings ? KeysOf(*settings, provider->id) : std::vector<std::string>{};
  if (keys.empty() || base.empty()) {
    KeyRelayError(w, 401, "no_key", fmt::format("{} API 키가 없어요", provider->label));
    return;
  }

  // Model calls count on the turn's meter; the model list costs nothing.
  MeterTicket ticket;
  if (!AdmitMetered(r.method == "POST" ? d_.meter.get() : nullptr, *body, provider->label,
                    ticket)) {
    KeyRelayError(w, 429, "turn_cap_reached", kTurnCapReached);
    return;
  }
  // A caller that hangs up ends the upstream call too.
  const base::Context ctx = r.PeerContext();
  const httpclient::Headers headers = KeyRelayHeaders(wire, r);
  std::string url = base + "/" + rest;
  if (!r.raw_query.empty()) url += "?" + r.raw_query;
  std::unique_ptr<Upstream> reply;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    httpclient::Request req;
    req.method = r.method;
    req.url = url;
    req.headers = headers;
    if (wire == Wire::kAnthropic) {
      req.headers.emplace_back("x-api-key", keys[i]);
    } else {
      req.headers.emplace_back("Authorization", "Bearer " + keys[i]);
    }
    req.body = *body;
    req.limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAgentCallTimeout);
    // A model may think silently for long; the call's own limit is what bounds it.
    req.limits.low_speed_time = std::chrono::duration_cast<std::chrono::seconds>(kAgentCallTimeout);
    req.limits.max_body_bytes = kMaxAgentReply;
    // A redirect would carry the key somewhere else.
    req.limits.follow_redirects = false;
    auto resp = httpclient::Open(ctx, std::move(req));
    if (!resp) {
      if (ctx.Cancelled()) {
        MeterGivenUpUnanswered(ticket);
        return;
      }
      MeterUnreachable(ticket, resp.error());
      logging::Printf("byok: {} 연결 실패 — {}", provider->id, resp.error().message());
      KeyRelayError(w, 502, "provider_unreachable", resp.error().message());
      return;
    }
    if (KeyRefused((*resp)->status()) && i + 1 < keys.size()) {
      logging::Printf("byok: {} 키 {}번이 거절됨({}) — 다음 키로", provider->id, i + 1,
                      (*resp)->status());
      continue;
    }
    reply = std::make_unique<Upstream>(std::move(*resp));
    break;
  }
  if (auto err = PassOnMetered(w, *reply, {}, ticket, wire == Wire::kAnthropic, ctx);
      err && !ctx.Cancelled()) {
    logging::Printf("byok: 응답 중계 중 오류 — {}", err->message());
  }
}

}  // namespace

void RegisterKeyRelay(Router& router, KeyRelayDeps deps) {
  auto relay = std::make_shared<const KeyRelay>(std::move(deps));
  router.Add({.methods = {},
              .pattern = "/byok/{provider}/{rest...}",
              .access = Access::kAnyToken,
              .handler = [relay](ResponseWriter& w, Request& r, const Params& params) {
                relay->handleKeyRelay(w, r, params);
              }});
}

}  // namespace dovrik::server
