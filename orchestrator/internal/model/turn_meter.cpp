#include "model/turn_meter.h"

#include <fmt/format.h>

#include <algorithm>

namespace dovrik::model {

namespace {

std::string MeterOneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  return out;
}

}  // namespace

TokenUsage EstimatedUsage(std::int64_t input_tokens, std::size_t content_bytes) {
  const auto bytes = static_cast<std::int64_t>(content_bytes);
  return {.prompt = input_tokens,
          .completion = (bytes + kWorstBytesPerToken - 1) / kWorstBytesPerToken};
}

std::string TaskCapReason(double cap_usd, double spent_usd) {
  return fmt::format(
      "이 작업의 비용이 한도 ${:.2f}에 이르러 멈췄어요(${:.2f}) — 계속할지 정해 주세요", cap_usd,
      spent_usd);
}

TurnMeter::TurnMeter() : stops_(base::MakeChan<MeterStop>(1)) {}

void TurnMeter::Begin(TurnCaps caps) {
  std::lock_guard lock(mu_);
  open_ = true;
  stopped_ = false;
  caps_ = std::move(caps);
  totals_ = {};
  empty_in_row_ = 0;
  in_flight_ = 0;
  ++turn_;
  open_input_ = 0;
  open_bytes_ = 0;
  unheard_ = false;
  last_heard_ = std::chrono::steady_clock::now();
  progress_bytes_ = 0;
  provider_.clear();
  stops_->Drain();
}

void TurnMeter::End() {
  std::lock_guard lock(mu_);
  if (open_ && in_flight_ > 0) {
    // The provider took these requests and bills what it took and made, whether or not their
    // ends are ever read: each is paid at what the relay saw of it so far.
    const TokenUsage u = EstimatedUsage(open_input_, open_bytes_);
    const double usd = caps_.price ? caps_.price(u) : 0;
    totals_.usage += u;
    totals_.cost_usd += usd;
    totals_.estimated_cost_usd += usd;
    totals_.failed += in_flight_;
  }
  open_ = false;
  in_flight_ = 0;
  open_input_ = 0;
  open_bytes_ = 0;
}

bool TurnMeter::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool TurnMeter::Admit(const std::function<std::optional<TokenUsage>()>& worst,
                      std::string_view provider, std::uint64_t* turn) {
  std::lock_guard lock(mu_);
  if (turn != nullptr) *turn = turn_;
  if (!open_) return true;
  if (stopped_) return false;
  const std::optional<TokenUsage> w = worst ? worst() : std::nullopt;
  // What is already paid plus what this call may cost: a reply is paid for whatever it holds,
  // so the cap is kept before the call, not after it. The first call of a turn always goes, or
  // a cap below one call's worst case would stop every turn before it began.
  double worst_usd = 0;
  if (w && caps_.price && totals_.requests > 0 &&
      (caps_.max_cost_usd > 0 || caps_.max_task_cost_usd > 0)) {
    worst_usd = caps_.price(*w);
  }
  if (worst_usd > 0) {
    const double turn_after = totals_.cost_usd + worst_usd;
    if (caps_.max_cost_usd > 0 && turn_after > caps_.max_cost_usd) {
      stopLocked(
          {.ask = true,
           .reason = fmt::format("다음 모델 요청이 최대 ${:.2f}까지 들 수 있어 이 턴의 비용 한도 "
                                 "${:.2f}를 넘지 않도록 멈췄어요(지금까지 ${:.2f}) — 계속할지 "
                                 "정해 주세요",
                                 worst_usd, caps_.max_cost_usd, totals_.cost_usd)});
      return false;
    }
    const double task_after = caps_.task_spent_usd + turn_after;
    if (caps_.max_task_cost_usd > 0 && task_after > caps_.max_task_cost_usd) {
      stopLocked(
          {.ask = true,
           .reason = fmt::format(
               "다음 모델 요청이 최대 ${:.2f}까지 들 수 있어 이 작업의 비용 한도 ${:.2f}를 "
               "넘지 않도록 멈췄어요(지금까지 ${:.2f}) — 계속할지 정해 주세요",
               worst_usd, caps_.max_task_cost_usd, caps_.task_spent_usd + totals_.cost_usd)});
      return false;
    }
  }
  ++totals_.requests;
  if (w) open_input_ += w->prompt;
  if (!provider.empty()) provider_ = std::string(provider);
  if (in_flight_++ == 0) {
    const auto now = std::chrono::steady_clock::now();
    // A call sent again after one the agent gave up on, unheard, waits on the same silence.
    if (!unheard_) last_heard_ = now;
    progress_bytes_ = 0;
    progress_mark_ = now;
  }
  return true;
}

void TurnMeter::Heard(std::size_t content_bytes) {
  if (content_bytes == 0) return;
  std::lock_guard lock(mu_);
  if (in_flight_ > 0) open_bytes_ += content_bytes;
  progress_bytes_ += content_bytes;
  if (progress_bytes_ < kProgressFloorBytes) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - progress_mark_ <= kProgressWindow) {
    last_heard_ = now;
    unheard_ = false;
  }
  progress_bytes_ = 0;
  progress_mark_ = now;
}

std::string TurnMeter::Provider() const {
  std::lock_guard lock(mu_);
  return provider_;
}

void TurnMeter::stopLocked(MeterStop s) {
  if (stopped_) return;
  stopped_ = true;
  s.reason = MeterOneLine(s.reason);
  s.failure.message = MeterOneLine(s.failure.message);
  stops_->TrySend(std::move(s));
}

void TurnMeter::Finish(const MeteredCall& call) {
  std::lock_guard lock(mu_);
  // A call of a turn already ended was paid for at its end.
  if (!open_ || (call.turn != 0 && call.turn != turn_)) return;
  if (in_flight_ > 0) --in_flight_;
  open_input_ = std::max<std::int64_t>(0, open_input_ - call.input_estimate);
  open_bytes_ -= std::min(open_bytes_, call.content_bytes);
  // A call that ended without the provider saying anything of its own (given up, cut off, or
  // unreachable) leaves the wait where it was: the silence runs on from the last progress.
  const bool unheard = call.outcome == CallOutcome::kAbandoned ||
                       call.outcome == CallOutcome::kCut ||
                       (call.outcome == CallOutcome::kFailed && call.failure.kind == RunErrNetwork);
  if (unheard) {
    unheard_ = true;
  } else {
    last_heard_ = std::chrono::steady_clock::now();
    unheard_ = false;
  }
  totals_.usage += call.usage;
  double usd = 0;
  if (call.cost_usd) {
    usd = *call.cost_usd;
  } else if (caps_.price) {
    usd = caps_.price(call.usage);
  }
  totals_.cost_usd += usd;
  if (call.estimated) totals_.estimated_cost_usd += usd;
  if (call.outcome != CallOutcome::kAbandoned) totals_.last = call.outcome;
  switch (call.outcome) {
    case CallOutcome::kAnswered:
      totals_.failures_in_row = 0;
      empty_in_row_ = 0;
      break;
    case CallOutcome::kAbandoned:
      // Paid or not, it brought the turn nothing. It does not end a run of failures in a row,
      // nor add to one: the agent also gives up calls for its own reasons.
      ++totals_.failed;
      break;
    case CallOutcome::kEmpty:
    case CallOutcome::kFailed:
    case CallOutcome::kCut:
      ++totals_.failed;
      ++totals_.failures_in_row;
      empty_in_row_ = call.outcome == CallOutcome::kEmpty ? empty_in_row_ + 1 : 0;
      break;
  }
  if (totals_.failures_in_row >= kFailuresInRow) {
    if (empty_in_row_ >= kFailuresInRow) {
      stopLocked({.ask = true, .reason = kEmptyAnswers, .failure = call.failure});
    } else {
      RunError e = call.failure;
      e.message = fmt::format("모델 호출이 {}번 연속 실패했어요 — {}", totals_.failures_in_row,
                              call.failure.message);
      // Asking again is what just failed three times.
      e.retryable = false;
      stopLocked({.ask = false, .reason = e.message, .failure = e});
    }
    return;
  }
  if (caps_.max_requests > 0 && totals_.requests >= caps_.max_requests) {
    stopLocked({.ask = true,
                .reason = fmt::format("이 턴의 모델 요청이 한도 {}회에 이르러 멈췄어요 — 계속할지 "
                                      "정해 주세요",
                                      caps_.max_requests)});
  } else if (caps_.max_cost_usd > 0 && totals_.cost_usd >= caps_.max_cost_usd) {
    stopLocked({.ask = true,
                .reason = fmt::format("이 턴의 비용이 한도 ${:.2f}에 이르러 멈췄어요(${:.2f}) — "
                                      "계속할지 정해 주세요",
                                      caps_.max_cost_usd, totals_.cost_usd)});
  } else if (caps_.max_task_cost_usd > 0 &&
             caps_.task_spent_usd + totals_.cost_usd >= caps_.max_task_cost_usd) {
    stopLocked({.ask = true,
                .reason = TaskCapReason(caps_.max_task_cost_usd,
                                        caps_.task_spent_usd + totals_.cost_usd)});
  }
}

MeterTotals TurnMeter::Totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

std::optional<std::chrono::steady_clock::time_point> TurnMeter::SilentSince() const {
  std::lock_guard lock(mu_);
  if (!open_ || (in_flight_ == 0 && !unheard_)) return std::nullopt;
  return last_heard_;
}

}  // namespace dovrik::model
