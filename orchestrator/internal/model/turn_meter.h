// The meter of a code turn. Every model call of the coding agent goes out through one of our
// relays, so they, not the agent, count what a turn asked for and what it cost: the relays report
// each call here, and the turn runner reads the totals and the stop the meter calls for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "model/records.h"
#include "model/run_error.h"

namespace dovrik::model {

// How one relayed model call ended, as the relay read its reply.
enum class CallOutcome {
  kAnswered,   // a finished answer with something in it
  kFailed,     // an error status, or an error event inside the stream
  kCut,        // the reply ended without its finish (no finish reason, no terminator)
  kEmpty,      // a finished reply (or an empty body) with nothing in it
  kAbandoned,  // the agent hung up first: neither an answer nor the provider's failure
};

struct MeteredCall {
  CallOutcome outcome = CallOutcome::kAnswered;
  // Why a failed, cut or empty call failed: the provider's own words where it gave any.
  RunError failure;
  TokenUsage usage;
  // What the reply's usage said it cost; nullopt: priced by the turn's price list.
  std::optional<double> cost_usd;
  // The usage is an estimate from what the relay saw (the provider's own count never came): the
  // request's input at the worst-case rate, and the answer's bytes it passed on.
  bool estimated = false;
  // The request's input at the worst-case rate, and the answer's bytes passed on: what the meter
  // estimates an open call at when the turn ends before the call does.
  std::int64_t input_estimate = 0;
  std::size_t content_bytes = 0;
  // The turn the call was admitted in (Admit's turn); 0: the current one.
  std::uint64_t turn = 0;
};

// Bytes of a request or an answer per token, at the worst case: text runs at three to four bytes a
// token and JSON's own marks at more, so two is above what any call of ours holds.
inline constexpr std::int64_t kWorstBytesPerToken = 2;

// The usage of a call whose provider never reported its own: input_tokens as the request's worst
// case, and the answer's bytes at the worst-case rate.
TokenUsage EstimatedUsage(std::int64_t input_tokens, std::size_t content_bytes);

// The caps of one turn; zero leaves that one open.
struct TurnCaps {
  std::int64_t max_requests = 0;
  double max_cost_usd = 0;
  // The task's own cap over what it spent since the user last had a say, and what that was
  // before this turn.
  double max_task_cost_usd = 0;
  double task_spent_usd = 0;
  // Prices usage the reply did not price itself (the turn's model in the catalog); may be empty.
  std::function<double(const TokenUsage&)> price;
};

// The least a provider's answer must bring in a minute (about sixty tokens) to count as heard.
inline constexpr std::size_t kProgressFloorBytes = 240;
inline constexpr std::chrono::seconds kProgressWindow{60};

// Failed calls in a row after which the turn ends on the provider's failure.
inline constexpr int kFailuresInRow = 3;

struct MeterTotals {
  std::int64_t requests = 0;
  std::int64_t failed = 0;
  TokenUsage usage;
  double cost_usd = 0;
  // The part of cost_usd estimated for calls the provider's usage never came for.
  double estimated_cost_usd = 0;
  int failures_in_row = 0;
  // How the latest finished call ended.
  std::optional<CallOutcome> last;
};

// What the meter asks of its turn. ask: stop and let the user decide (a cap, answers with nothing
// in them); otherwise the turn ends on failure.
struct MeterStop {
  bool ask = false;
  std::string reason;  // one Korean line
  RunError failure;
};

class TurnMeter {
 public:
  TurnMeter();

  // Starts counting a turn from zero; whatever an earlier turn left waiting is dropped.
  void Begin(TurnCaps caps);
  // No turn is counted until the next Begin. Calls still open are paid for all the same: each is
  // counted, failed, at its estimate so far, and its own end is not counted again.
  void End();
  bool Open() const;

  // A call about to go out, which could use up to worst (its input and the most output it asks
  // for). False when the turn is already past a cap, or when that worst case, priced, would carry
  // a turn that already paid for a call past a cost cap: the relay refuses it unsent (the stop is
  // asked for then).
  // provider names where the call goes, for the user; turn, when given, receives the turn the
  // call belongs to, for its MeteredCall.
  bool Admit(const std::function<std::optional<TokenUsage>()>& worst = {},
             std::string_view provider = {}, std::uint64_t* turn = nullptr);
  // A reply's bytes arrived, content_bytes of them the answer's own (text, reasoning, tool
  // arguments). The provider is heard once the answer comes at kProgressFloorBytes a minute or
  // faster: keep-alives, framing and a trickle below that are silence.
  void Heard(std::size_t content_bytes);
  // How an admitted call ended.
  void Finish(const MeteredCall& call);

  MeterTotals Totals() const;
  // Since when the turn has been waiting on a provider that sends nothing (or too little): from
  // the last progress of any call, across calls the agent gave up unheard and the pauses before it
  // sends them again; nullopt when no call is open and the last one ended heard.
  std::optional<std::chrono::steady_clock::time_point> SilentSince() const;
  // The provider of the latest call admitted; "" when the relay named none.
  std::string Provider() const;

  // One slot: the first stop of a turn is the one it ends with.
  const base::ChanPtr<MeterStop>& Stops() const { return stops_; }

 private:
  void stopLocked(MeterStop s);

  mutable std::mutex mu_;
  bool open_ = false;
  bool stopped_ = false;
  TurnCaps caps_;
  MeterTotals totals_;
  int empty_in_row_ = 0;
  int in_flight_ = 0;
  std::uint64_t turn_ = 0;
  // What the open calls would cost if the turn ended now: their inputs at the worst-case rate and
  // the answers' bytes heard so far.
  std::int64_t open_input_ = 0;
  std::size_t open_bytes_ = 0;
  std::chrono::steady_clock::time_point last_heard_{};
  // The last call ended unheard (given up, cut or unreachable after silence): the wait goes on
  // from the same silence until a provider is heard again.
  bool unheard_ = false;
  // The answer's bytes since progress_mark_, toward the floor.
  std::size_t progress_bytes_ = 0;
  std::chrono::steady_clock::time_point progress_mark_{};
  std::string provider_;
  base::ChanPtr<MeterStop> stops_;
};

// The reason line of a stop at the task's cost cap.
std::string TaskCapReason(double cap_usd, double spent_usd);

// The reason line of a stop for answers with nothing in them.
inline constexpr char kEmptyAnswers[] =
    "모델이 아무 내용도 답하지 않았어요 — 같은 지시로 다시 보내도 같을 수 있어요. 어떻게 할지 "
    "정해 주세요";

}  // namespace dovrik::model
