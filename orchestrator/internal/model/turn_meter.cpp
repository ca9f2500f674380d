#include "model/turn_meter.h"

#include <fmt/format.h>

namespace dovrik::model {

namespace {

std::string MeterOneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  return out;
}

}  // namespace

TurnMeter::TurnMeter() : stops_(base::MakeChan<MeterStop>(1)) {}

void TurnMeter::Begin(TurnCaps caps) {
  std::lock_guard lock(mu_);
  open_ = true;
  stopped_ = false;
  caps_ = std::move(caps);
  totals_ = {};
  empty_in_row_ = 0;
  in_flight_ = 0;
  stops_->Drain();
}

void TurnMeter::End() {
  std::lock_guard lock(mu_);
  open_ = false;
  in_flight_ = 0;
}

bool TurnMeter::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool TurnMeter::Admit() {
  std::lock_guard lock(mu_);
  if (!open_) return true;
  if (stopped_) return false;
  ++totals_.requests;
  if (in_flight_++ == 0) last_heard_ = std::chrono::steady_clock::now();
  return true;
}

void TurnMeter::Heard() {
  std::lock_guard lock(mu_);
  last_heard_ = std::chrono::steady_clock::now();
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
  if (!open_) return;
  if (in_flight_ > 0) --in_flight_;
  last_heard_ = std::chrono::steady_clock::now();
  totals_.usage += call.usage;
  if (call.cost_usd) {
    totals_.cost_usd += *call.cost_usd;
  } else if (caps_.price) {
    totals_.cost_usd += caps_.price(call.usage);
  }
  if (call.outcome != CallOutcome::kAbandoned) totals_.last = call.outcome;
  switch (call.outcome) {
    case CallOutcome::kAnswered:
      totals_.failures_in_row = 0;
      empty_in_row_ = 0;
      break;
    case CallOutcome::kAbandoned:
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
  }
}

MeterTotals TurnMeter::Totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

std::optional<std::chrono::steady_clock::time_point> TurnMeter::SilentSince() const {
  std::lock_guard lock(mu_);
  if (!open_ || in_flight_ == 0) return std::nullopt;
  return last_heard_;
}

}  // namespace dovrik::model
