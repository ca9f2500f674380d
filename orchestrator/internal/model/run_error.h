// Classified failures of model calls, providers, the plan relay and the coding agent. The kind
// decides what the page tells the user, the source says whose key or plan served the call, and
// retryable says whether repeating the same call may succeed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "redact/redact.h"

namespace dovrik::model {

// Kinds of RunError.
inline constexpr char RunErrUnknown[] = "unknown";
inline constexpr char RunErrLoginRequired[] = "login_required";
inline constexpr char RunErrLocalAuth[] = "local_auth";
inline constexpr char RunErrDeviceUnverified[] = "device_unverified";
inline constexpr char RunErrContextLimit[] = "context_limit";
inline constexpr char RunErrAPIAuth[] = "api_auth";
inline constexpr char RunErrModelUnavailable[] = "model_unavailable";
inline constexpr char RunErrServer[] = "server";
inline constexpr char RunErrCreditsExhausted[] = "credits_exhausted";
inline constexpr char RunErrPaymentRequired[] = "payment_required";
inline constexpr char RunErrPermission[] = "permission";
inline constexpr char RunErrRateLimit[] = "rate_limit";
inline constexpr char RunErrLimit5h[] = "limit_5h";
inline constexpr char RunErrLimitWeek[] = "limit_week";
inline constexpr char RunErrLimitMonth[] = "limit_month";
inline constexpr char RunErrUsageLimit[] = "usage_limit";
inline constexpr char RunErrTimeout[] = "timeout";
inline constexpr char RunErrRequest[] = "request";
inline constexpr char RunErrNetwork[] = "network";
// The connection was made and the reply began, then it broke off before its end.
inline constexpr char RunErrStreamCut[] = "stream_cut";
// The coding agent's sandbox cannot be made here and the user has not let it run without one.
inline constexpr char RunErrSandboxUnavailable[] = "sandbox_unavailable";

// Sources of RunError.
inline constexpr char RunErrSourcePlan[] = "plan";
inline constexpr char RunErrSourceBYOK[] = "byok";

// The message of a failure that came without any detail.
inline constexpr char RunErrNoDetail[] = "오류의 상세 정보를 받지 못했습니다.";
// The message of a run the system had no thread or process left for; the system's words follow.
inline constexpr char kOutOfThreadsText[] =
    "시스템에 남은 스레드나 프로세스가 없어 실행하지 못했어요 — 다른 프로그램을 몇 개 닫거나 잠시 "
    "뒤 다시 시도해 주세요.";
// What a masked secret is replaced with.
inline constexpr std::string_view Masked = redact::kMask;

struct RunError {
  std::string kind;
  std::string message;  // cleaned, never empty when made by NewRunError/ParseRunError
  std::int64_t status = 0;
  std::string code;
  std::string source;
  bool retryable = false;

  // The error text is the message.
  const std::string& Error() const { return message; }
  // As an Error value whose chain carries this record (found with As<RunError>()).
  base::Error ToError() const;

  bool operator==(const RunError&) const = default;
};

void to_json(base::OrderedJson& j, const RunError& e);
void from_json(const base::OrderedJson& j, RunError& e);

// Masks credentials (assignments such as api_key=…, bearer tokens, vendor key prefixes) as
// "[가림]", trims white space and keeps at most 2,000 characters (then "…").
std::string CleanErrorMessage(std::string_view text);

// Classifies a failure from its message, upstream code and HTTP status. Never fails.
RunError NewRunError(std::string_view message, std::string_view code, std::int64_t status);

// Classifies a JSON error body as providers, the plan relay and the coding agent send it.
// Never fails: a body of another shape gives the record of an empty message.
RunError ParseRunError(std::string_view body, std::int64_t status);

}  // namespace dovrik::model
