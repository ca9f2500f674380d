// The meter of a code turn. Every model call of the coding agent goes out through one of our
// relays, so they, not the agent, count what a turn asked for and what it cost: the relays report
// each call here, and the turn runner reads the totals and the stop the meter calls for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
};

// The caps of one turn; zero leaves that one open.
struct TurnCaps {
  std::int64_t max_requests = 0;
  double max_cost_usd = 0;
  // Prices usage the reply did not price itself (the turn's model in the catalog); may be empty.
  std::function<double(const TokenUsage&)> price;
};

// Failed calls in a row after which the turn ends on the provider's failure.
inline constexpr int kFailuresInRow = 3;

struct MeterTotals {
  std::int64_t requests = 0;
  std::int64_t failed = 0;
  TokenUsage usage;
  double cost_usd = 0;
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
  // No turn is counted until the next Begin.
  void End();
  bool Open() const;

  // A call about to go out. False when the turn is already past a cap: the relay refuses it
  // unsent (the stop was asked for when the cap was reached).
  bool Admit();
  // A reply's bytes arrived; the provider is not silent.
  void Heard();
  // How an admitted call ended.
  void Finish(const MeteredCall& call);

  MeterTotals Totals() const;
  // Since when an admitted call has been waiting on a provider that sends nothing; nullopt when
  // no call is open or bytes arrived meanwhile.
  std::optional<std::chrono::steady_clock::time_point> SilentSince() const;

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
  std::chrono::steady_clock::time_point last_heard_{};
  base::ChanPtr<MeterStop> stops_;
};

// The reason line of a stop for answers with nothing in them.
inline constexpr char kEmptyAnswers[] =
    "모델이 아무 내용도 답하지 않았어요 — 같은 지시로 다시 보내도 같을 수 있어요. 어떻게 할지 "
    "정해 주세요";

}  // namespace dovrik::model
