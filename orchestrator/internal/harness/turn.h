// One producer turn: subscribe, prompt, watch the agent's events until the session goes idle,
// fails, or a limit, the user or a credential failure stops it; then classify how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/gotext.h"
#include "harness/harness.h"
#include "model/records.h"
#include "model/rejects.h"
#include "model/run_error.h"
#include "model/turn_meter.h"

namespace dovrik::harness {

// How one producer turn ended. In memory only.
struct TurnResult {
  std::string
      DoneClass;  // model::DoneClass values: "complete", "premature", "error", "forced-incomplete"
  std::string CapReason;
  std::optional<model::CompletionReport> Report;  // only when DoneClass is "complete"
  std::string Message;
  std::string Reasoning;
  // The main session's events, without deltas, compaction progress, tool progress and the
  // sub-agent bookkeeping types.
  std::vector<Event> Events;
  std::string ErrorMessage;
  std::optional<model::RunError> Failure;
  bool Fatal = false;
  bool LoginRequired = false;
  std::int64_t Edits = 0;
  model::TokenUsage Usage;
  double CostUSD = 0;
  std::vector<UsagePayload> MessageUsage;
  std::int64_t ContextTokens = 0;
  model::TokenUsage SubUsage;
  double SubCostUSD = 0;
  // What the relays counted of the turn's model calls (sub-agents' included); none without a
  // meter.
  std::optional<model::MeterTotals> Metered;
  // The turn stopped for the user to decide (a cap, a silent provider, answers with nothing in
  // them): CapReason says why.
  bool AskUser = false;
};

using EventCallback = std::function<void(const Event&)>;

// What the caller's pending-work probe answers: whether caller work is pending (which pauses the
// no-progress limit), and an event that fires when the answer may have changed (may be null).
struct PendingWork {
  bool pending = false;
  base::EventPtr change;
};
using PendingWorkProbe = std::function<PendingWork()>;

using base::Duration;

// What one turn runs with. max_edits < 1, and max_wall or max_idle <= 0, mean no limit.
struct TurnOptions {
  std::string session_id;
  std::string prompt;
  EventCallback on_event;  // may be empty
  int max_edits = 0;
  Duration max_wall{};
  Duration max_idle{};
  PendingWorkProbe pending;  // may be empty
  model::RejectChannels rejects;
  // The caps the meter of rejects holds the turn to.
  model::TurnCaps caps;
};

// Runs one turn. An error (and no result) means the turn could not be started, the caller
// cancelled it, or the session could not be stopped after a forced stop.
Result<TurnResult> RunTurn(const Context& ctx, Harness& h, const TurnOptions& opts);

// Helpers of the runner, exposed for the engine and for tests.
bool wallExpired(const Context& caller, const Context& turn);
std::string wallReason(Duration max_wall);
// A duration as a Korean sentence says it: "10분", "1분 30초", "45초", "1시간 5분".
std::string SpokenDuration(Duration d);
// Abort with a context of its own (3 s), not derived from the turn's or the caller's.
Status abortDetached(Harness& h, const std::string& session_id);
std::string assembleText(const std::vector<std::string>& ids,
                         const std::map<std::string, std::string>& texts);

// How many times the agent may announce that it asks a failing provider again before the turn
// ends on that failure.
inline constexpr int kProviderRetries = 3;

inline constexpr char kNoOutputMessage[] =
    "생산자가 아무 산출물도 내지 않았어요 — 모델 호출이 실패했을 수 있어요.";
inline constexpr char kModelAnsweredNothing[] = "모델이 아무 내용도 답하지 않았어요.";
inline constexpr char kRejectedPermission[] =
    "사용자가 권한 요청을 거부했습니다 — 턴을 여기서 멈춥니다";
inline constexpr char kCommandsUnstartable[] =
    "코딩 에이전트의 명령을 샌드박스 안에서 시작하지 못해 턴을 멈췄어요 — 명령은 실행되지 "
    "않았고 작업은 확인되지 않았어요. 원인은 앱 로그에 있어요.";
inline constexpr char kStreamClosed[] = "event stream closed before session.idle/session.error";

}  // namespace dovrik::harness
