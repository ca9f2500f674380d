/*
 * Turns an upstream failure, given either as message, code and status or as a JSON error body,
 * into one record with a kind and a retry flag. A JSON body is walked level by level into a shared
 * collector, whose findings then take the same path as a plain failure: clean the message, filter
 * the code, classify by the first matching rule. Only after that does the parser settle the source
 * and override the kind where the body or the source demands it. Parse exceptions are swallowed,
 * so a body that is not JSON still yields a record from its status.
 */
#include "model/run_error.h"

#include <array>
#include <optional>

#include "base/json.h"
#include "base/syscause.h"
#include "base/utf8.h"
#include "redact/redact.h"

namespace dovrik::model {

namespace {

// Counted in characters, not bytes, so Korean text gets the same room as English. The ellipsis
// comes on top: a cut message has 2,001 characters.
constexpr std::size_t kMaxMessageRunes = 2000;

// A code is kept whole or dropped whole, never shortened. At 80 bytes it stays, at 81 it goes, and
// the failure is then classified by message and status alone.
bool KeepCode(std::string_view code) {
  if (code.empty() || code.size() > 80) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool ContainsAny(std::string_view hay, const std::array<std::string_view, N>& needles) {
  for (auto n : needles) {
    if (Contains(hay, n)) return true;
  }
  return false;
}

template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// The first matching rule wins, so the order of the checks is part of the behaviour. Both texts
// must arrive in lower case, since the needles are. A 401 with code rate_limit_exceeded becomes
// api_auth because the 401 check stands above the rate limit family.
void Classify(RunError& e, std::string_view c, std::string_view m, std::int64_t status) {
  auto set = [&](const char* kind, bool retryable) {
    e.kind = kind;
    e.retryable = retryable;
  };
  using A2 = std::array<std::string_view, 2>;
  using A3 = std::array<std::string_view, 3>;
  using A4 = std::array<std::string_view, 4>;
  // These three codes outrank every status: login_required sent with a 500 stays a sign-in matter
  // and does not become a retryable server failure.
  if (c == "login_required") return set(RunErrLoginRequired, false);
  if (c == "local_auth") return set(RunErrLocalAuth, false);
  if (c == "device_unverified") return set(RunErrDeviceUnverified, false);
  if (OneOf(c, A2{"contextoverflowerror", "context_length_exceeded"}) || status == 413 ||
      ContainsAny(m, A2{"maximum context length", "context window exceeded"})) {
    return set(RunErrContextLimit, false);
  }
  if (OneOf(c, A4{"providerautherror", "invalid_api_key", "api_key_missing",
                  "authentication_error"}) ||
      status == 401) {
    return set(RunErrAPIAuth, false);
  }
  if (OneOf(c, A3{"modelnotfounderror", "model_not_found", "unknown_model"})) {
    return set(RunErrModelUnavailable, false);
  }
  if (OneOf(c, A2{"plan_unavailable", "plan_unconfigured"})) return set(RunErrServer, true);
  // Must precede the plain status checks. A 400 saying "credit balance is too low" would otherwise
  // end as request, and a 402 with insufficient_credits as payment_required.
  if (OneOf(c, A3{"insufficient_credits", "insufficient_balance", "insufficient_funds"}) ||
      ContainsAny(m, std::array<std::string_view, 5>{"insufficient balance", "insufficient funds",
                                                     "credit balance is too low", "잔액 부족",
                                                     "크레딧 소진"})) {
    return set(RunErrCreditsExhausted, false);
  }
  if (status == 402) return set(RunErrPaymentRequired, false);
  if (status == 403 || OneOf(c, A2{"permission_denied", "code_not_included"})) {
    return set(RunErrPermission, false);
  }
  // This outer test admits a failure to the limit family; the tests inside only pick the member.
  // The Korean phrases admit by themselves, the English ones do not: "5-hour window" gives
  // limit_5h with a 429 but unknown with status 0.
  if (status == 429 ||
      OneOf(c, A4{"rate_limit_exceeded", "insufficient_quota", "billing_hard_limit_reached",
                  "flash_lane_exhausted"}) ||
      ContainsAny(m, A3{"5시간 사용 한도", "주간 사용 한도", "월간 사용 한도"})) {
    if (ContainsAny(m, A3{"5시간 사용 한도", "5-hour", "5 hour"})) return set(RunErrLimit5h, false);
    if (ContainsAny(m, A2{"주간 사용 한도", "weekly limit"})) return set(RunErrLimitWeek, false);
    if (ContainsAny(m, A2{"월간 사용 한도", "monthly limit"})) return set(RunErrLimitMonth, false);
    // Reached when no period is named in the message. These codes are not worth repeating, while
    // whatever remains is a passing rate limit and is retryable.
    if (OneOf(c, A3{"insufficient_quota", "billing_hard_limit_reached", "flash_lane_exhausted"})) {
      return set(RunErrUsageLimit, false);
    }
    return set(RunErrRateLimit, true);
  }
  // Stands above the check for 500 and up, so that a 504 is reported as a timeout.
  if (status == 408 || status == 504 ||
      ContainsAny(m, A3{"timed out", "timeout", "deadline exceeded"})) {
    return set(RunErrTimeout, true);
  }
  if (status >= 500) return set(RunErrServer, true);
  if (status == 400 || status == 404 || status == 422) return set(RunErrRequest, false);
  // Comes after the statuses, so a 400 whose message mentions "network" stays a request failure.
  // In practice this serves calls with no HTTP status.
  if (ContainsAny(m, std::array<std::string_view, 9>{
                         "connection refused", "connection reset", "network", "fetch failed",
                         "no such host", "dial tcp", "econnreset", "econnrefused", "enotfound"})) {
    return set(RunErrNetwork, true);
  }
  set(RunErrUnknown, true);
}

// ---- ParseRunError ----

using base::OrderedJson;

// What the walk over the levels of an error body has found so far.
struct Found {
  bool context_overflow = false;
  std::string message;
  std::string code;
  // Starts as the caller's status. The first non-zero value stays, unlike message and code, which
  // deeper levels may replace.
  std::int64_t status = 0;
  std::string url;
  std::string body_source;
  // Holds whatever the header said; it is compared with the known sources only when the source is
  // settled.
  std::string header_source;
};

// The outermost level is depth 0, so at most five levels nested in one another are read. This also
// bounds the recursion.
constexpr int kMaxDepth = 4;

// One level as the decoder sees it. Keys match ignoring letter case, as a struct decoder's do;
// a later key replaces an earlier one.
struct Level {
  std::string message, detail, type, name, response_body, dovrik_source, url;
  std::optional<std::string> code;  // only when the value is a string
  std::int64_t status_code = 0;
  // Both pointers refer into the parsed document and are valid only while it lives.
  const OrderedJson* error = nullptr;
  const OrderedJson* data = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Null counts as absent and leaves the earlier value in place; any other non-string fails the
// whole level.
bool ReadText(const OrderedJson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

// False when the level does not decode: it then contributes nothing.
bool DecodeLevel(const OrderedJson& j, Level& lv) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const OrderedJson& v = it.value();
    if (base::EqualFoldASCII(k, "message")) {
      if (!ReadText(v, lv.message)) return false;
    } else if (base::EqualFoldASCII(k, "detail")) {
      if (!ReadText(v, lv.detail)) return false;
    } else if (base::EqualFoldASCII(k, "code")) {
      // Reset first, so a later non-string code erases an earlier string one. A code such as 42 is
      // ignored without failing the level, unlike a message of the wrong type.
      lv.code.reset();
      if (v.is_string()) lv.code = v.get<std::string>();
    } else if (base::EqualFoldASCII(k, "type")) {
      if (!ReadText(v, lv.type)) return false;
    } else if (base::EqualFoldASCII(k, "name")) {
      if (!ReadText(v, lv.name)) return false;
    } else if (base::EqualFoldASCII(k, "statusCode")) {
      if (v.is_null()) continue;
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // A larger number does not fit the signed status, so the level is rejected before the
        // cast.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
        lv.status_code = static_cast<std::int64_t>(u);
      } else if (v.is_number_integer()) {
        lv.status_code = v.get<std::int64_t>();
      } else {
        return false;
      }
    } else if (base::EqualFoldASCII(k, "error")) {
      // Stored whatever its type. An error given as a plain string is turned away when the walk
      // tries to decode it as a level.
      lv.error = &v;
    } else if (base::EqualFoldASCII(k, "data")) {
      lv.data = &v;
    } else if (base::EqualFoldASCII(k, "responseBody")) {
      if (!ReadText(v, lv.response_body)) return false;
    } else if (base::EqualFoldASCII(k, "dovrik_source")) {
      if (!ReadText(v, lv.dovrik_source)) return false;
    } else if (base::EqualFoldASCII(k, "responseHeaders")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      for (auto h = v.begin(); h != v.end(); ++h) {
        std::string value;
        if (!ReadText(h.value(), value)) return false;
        lv.headers.emplace_back(h.key(), std::move(value));
      }
    } else if (base::EqualFoldASCII(k, "metadata")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (base::EqualFoldASCII(m.key(), "url") && !ReadText(m.value(), lv.url)) return false;
      }
    }
  }
  return true;
}

// A level records its own values before its children are visited, in the order error, data,
// responseBody, so the last one visited decides message and code. With "outer" around "inner" the
// result is "inner".
void Walk(const OrderedJson& j, int depth, Found& f) {
  if (depth > kMaxDepth) return;
  Level lv;
  // A level that fails to decode is not descended into either, so its nested levels are lost with
  // it.
  if (!DecodeLevel(j, lv)) return;
  if (lv.name == "ContextOverflowError") f.context_overflow = true;
  if (!lv.message.empty()) {
    f.message = lv.message;
  } else if (!lv.detail.empty()) {
    f.message = lv.detail;
  }
  // Code and type replace what an outer level gave, but a name only fills a gap: code "first"
  // outside and name "APIError" inside leave "first".
  if (lv.code && !lv.code->empty()) {
    f.code = *lv.code;
  } else if (!lv.type.empty()) {
    f.code = lv.type;
  } else if (f.code.empty() && !lv.name.empty()) {
    f.code = lv.name;
  }
  if (lv.status_code != 0 && f.status == 0) f.status = lv.status_code;
  if (!lv.url.empty()) f.url = lv.url;
  if (lv.dovrik_source == RunErrSourcePlan || lv.dovrik_source == RunErrSourceBYOK) {
    f.body_source = lv.dovrik_source;
  }
  for (const auto& [name, value] : lv.headers) {
    if (base::EqualFoldASCII(name, "X-Dovrik-Error-Source")) f.header_source = value;
  }
  if (lv.error) Walk(*lv.error, depth + 1, f);
  if (lv.data) Walk(*lv.data, depth + 1, f);
  // The text is JSON inside a JSON string and needs its own parse. It counts as one level deeper,
  // like error and data.
  if (!lv.response_body.empty()) {
    try {
      auto inner = OrderedJson::parse(lv.response_body);
      Walk(inner, depth + 1, f);
    } catch (const std::exception&) {
      // A response body that is not JSON says nothing more.
    }
  }
}

struct ParsedURL {
  std::string scheme, host, path;
};

// Enough of a URL parser to tell the local plan relay from a provider's own address.
std::optional<ParsedURL> ParseURL(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedURL u;
  u.scheme = base::ToLowerASCII(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Drops user information before the host is read, or its colon could be taken for the port's.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 host has colons of its own, so the brackets delimit it: "[::1]:1" gives "::1".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
  }
  auto qpos = tail.find_first_of("?#");
  u.path = std::string(tail.substr(0, qpos));
  return u;
}

}  // namespace

base::Error RunError::ToError() const { return base::Error::Typed(*this, message); }

// A zero status and an empty code or source leave no key, while retryable is written even when
// false.
void to_json(base::OrderedJson& j, const RunError& e) {
  base::JsonOut(j)
      .Always("kind", e.kind)
      .Always("message", e.message)
      .OmitEmpty("status", e.status)
      .OmitEmpty("code", e.code)
      .OmitEmpty("source", e.source)
      .Always("retryable", e.retryable);
}

void from_json(const base::OrderedJson& j, RunError& e) {
  base::JsonIn(j, "RunError")("kind", e.kind)("message", e.message)("status", e.status)(
      "code", e.code)("source", e.source)("retryable", e.retryable);
}

// Masking runs before the cut, because a secret sliced at the limit might no longer be recognised.
// The trimmed view points into the masked string, hence the copies on return.
std::string CleanErrorMessage(std::string_view text) {
  std::string s = redact::MaskCredentials(text);
  std::string_view trimmed = base::TrimSpace(s);
  if (base::RuneCount(trimmed) > kMaxMessageRunes) {
    std::string out(base::CutRunes(trimmed, kMaxMessageRunes));
    out += "…";
    return out;
  }
  return std::string(trimmed);
}

RunError NewRunError(std::string_view message, std::string_view code, std::int64_t status) {
  RunError e;
  e.code = KeepCode(code) ? std::string(code) : std::string();
  // A run the system had no thread or process left for says so in the user's words; the system's
  // own follow for whoever looks closer.
  if (status == 0 && base::OutOfThreadsOrProcesses(message)) {
    e.message = CleanErrorMessage(fmt::format("{} (시스템: {})", kOutOfThreadsText, message));
  } else {
    e.message = CleanErrorMessage(message);
  }
  // Also covers a message of white space only, which is empty once trimmed.
  if (e.message.empty()) e.message = RunErrNoDetail;
  e.status = status;
  std::string c = base::ToLowerASCII(e.code);
  // Taken from the raw message, since masking can hide the telling word: "password=network" is
  // shown masked yet still classified as network.
  std::string m = base::ToLowerASCII(message);
  Classify(e, c, m, status);
  return e;
}

RunError ParseRunError(std::string_view body, std::int64_t status) {
  Found f;
  f.status = status;
  try {
    auto j = OrderedJson::parse(body.begin(), body.end());
    Walk(j, 0, f);
  } catch (const std::exception&) {
    // Not JSON: classified from the status alone.
  }
  RunError e = NewRunError(f.message, f.code, f.status);
  // An overflow named at any level read outranks the classification, even a 429 with code
  // rate_limit_exceeded.
  if (f.context_overflow) {
    e.kind = RunErrContextLimit;
    e.retryable = false;
  }
  if (!f.url.empty()) {
    auto u = ParseURL(f.url);
    if (u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
      bool loopback = u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1";
      // On the local relay the header names the source, and an unknown value leaves it open for
      // the body's. Any other http or https address counts as byok, even if the header says plan.
      if (loopback && u->path.size() > 5 && u->path.starts_with("/plan/")) {
        if (f.header_source == RunErrSourcePlan || f.header_source == RunErrSourceBYOK) {
          e.source = f.header_source;
        }
      } else {
        e.source = RunErrSourceBYOK;
      }
    }
  }
  if (e.source.empty() && !f.body_source.empty()) e.source = f.body_source;
  // Runs last, once the source is known. It turns the api_auth that a 401 normally gets into a
  // sign-in request.
  if (e.source == RunErrSourcePlan && e.status == 401) {
    e.kind = RunErrLoginRequired;
    e.retryable = false;
  }
  return e;
}

}  // namespace dovrik::model
