#include "model/turn_meter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace dovrik::model {
namespace {

using ::testing::HasSubstr;

MeteredCall Call(CallOutcome o, std::int64_t prompt = 0, std::int64_t completion = 0) {
  MeteredCall c;
  c.outcome = o;
  c.usage = {.prompt = prompt, .completion = completion};
  if (o == CallOutcome::kFailed) c.failure = NewRunError("Rate limit reached", "", 429);
  if (o == CallOutcome::kCut) c.failure = NewRunError("모델 응답이 중간에 끊겼어요", "", 0);
  if (o == CallOutcome::kEmpty)
    c.failure = NewRunError("모델이 아무 내용도 답하지 않았어요", "", 200);
  return c;
}

TEST(TurnMeter, StopsAfterThreeFailuresInARowOrAtACap) {
  using O = CallOutcome;
  struct Case {
    const char* name;
    TurnCaps caps;
    std::vector<O> calls;
    bool stops;
    bool ask = false;
    std::string reason;  // a part of the stop's reason
    std::int64_t failed = 0;
  } cases[] = {
      {.name = "answers alone", .calls = {O::kAnswered, O::kAnswered}, .stops = false},
      {.name = "two failures, then an answer resets the streak",
       .calls = {O::kFailed, O::kCut, O::kAnswered, O::kFailed, O::kCut},
       .stops = false,
       .failed = 4},
      {.name = "three failures of any kind",
       .calls = {O::kCut, O::kFailed, O::kFailed},
       .stops = true,
       .reason = "3번 연속 실패했어요 — Rate limit reached",
       .failed = 3},
      {.name = "a hang-up neither fails nor answers",
       .calls = {O::kCut, O::kCut, O::kAbandoned, O::kCut},
       .stops = true,
       .reason = "끊겼어요",
       .failed = 3},
      {.name = "three empty answers ask the user",
       .calls = {O::kEmpty, O::kEmpty, O::kEmpty},
       .stops = true,
       .ask = true,
       .reason = "아무 내용도 답하지 않았어요",
       .failed = 3},
      {.name = "empties after a failure end on the failure",
       .calls = {O::kFailed, O::kEmpty, O::kEmpty},
       .stops = true,
       .reason = "모델이 아무 내용도",
       .failed = 3},
      {.name = "the request cap",
       .caps = {.max_requests = 2},
       .calls = {O::kAnswered, O::kAnswered},
       .stops = true,
       .ask = true,
       .reason = "한도 2회"},
      {.name = "the cost cap, priced by the turn's price list",
       .caps = {.max_cost_usd = 1.5,
                .price = [](const TokenUsage& u) { return static_cast<double>(u.prompt) / 100; }},
       .calls = {O::kAnswered, O::kAnswered},
       .stops = true,
       .ask = true,
       .reason = "한도 $1.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnMeter m;
    m.Begin(c.caps);
    for (O o : c.calls) {
      ASSERT_TRUE(m.Admit());
      m.Finish(Call(o, 100, 10));
    }
    std::optional<MeterStop> stop;
    m.Stops()->TryRecv(stop);
    ASSERT_EQ(stop.has_value(), c.stops);
    EXPECT_EQ(m.Totals().failed, c.failed);
    if (!c.stops) continue;
    EXPECT_EQ(stop->ask, c.ask);
    EXPECT_THAT(stop->reason, HasSubstr(c.reason));
    if (!c.ask) {
      EXPECT_FALSE(stop->failure.retryable);
    }
    // Calls after the stop are refused unsent and not counted.
    auto before = m.Totals().requests;
    EXPECT_FALSE(m.Admit());
    EXPECT_EQ(m.Totals().requests, before);
  }
}

TEST(TurnMeter, CountsOnlyWhileATurnIsOpenAndFromZeroEachTurn) {
  TurnMeter m;
  // Before any turn: passed, not counted.
  EXPECT_TRUE(m.Admit());
  m.Finish(Call(CallOutcome::kAnswered, 5, 5));
  EXPECT_EQ(m.Totals().requests, 0);

  m.Begin({.price = [](const TokenUsage& u) { return static_cast<double>(u.completion); }});
  ASSERT_TRUE(m.Admit());
  MeteredCall priced = Call(CallOutcome::kAnswered, 10, 4);
  priced.cost_usd = 0.25;  // the reply's own price wins over the list
  m.Finish(priced);
  ASSERT_TRUE(m.Admit());
  m.Finish(Call(CallOutcome::kCut, 3, 2));
  MeterTotals t = m.Totals();
  EXPECT_EQ(t.requests, 2);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.usage, (TokenUsage{.prompt = 13, .completion = 6}));
  EXPECT_DOUBLE_EQ(t.cost_usd, 2.25);
  EXPECT_EQ(t.last, CallOutcome::kCut);
  m.End();

  m.Begin({});
  EXPECT_EQ(m.Totals().requests, 0);
  EXPECT_EQ(m.Totals().failures_in_row, 0);
}

TEST(TurnMeter, SilenceIsTheTimeSinceTheProviderLastSentAnything) {
  TurnMeter m;
  m.Begin({});
  EXPECT_FALSE(m.SilentSince());
  ASSERT_TRUE(m.Admit());
  auto opened = m.SilentSince();
  ASSERT_TRUE(opened);
  m.Heard();
  auto heard = m.SilentSince();
  ASSERT_TRUE(heard);
  EXPECT_GE(*heard, *opened);
  m.Finish(Call(CallOutcome::kAnswered));
  EXPECT_FALSE(m.SilentSince());
  ASSERT_TRUE(m.Admit());
  m.End();
  EXPECT_FALSE(m.SilentSince());
}

}  // namespace
}  // namespace dovrik::model
