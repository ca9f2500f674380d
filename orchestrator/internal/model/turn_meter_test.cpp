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
      {.name = "a hang-up is a failed call that neither ends nor adds to a run",
       .calls = {O::kCut, O::kCut, O::kAbandoned, O::kCut},
       .stops = true,
       .reason = "끊겼어요",
       .failed = 4},
      {.name = "hang-ups alone never end the turn",
       .calls = {O::kAbandoned, O::kAbandoned, O::kAbandoned},
       .stops = false,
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
      {.name = "the task's cost cap over what it spent before the turn",
       .caps = {.max_task_cost_usd = 5,
                .task_spent_usd = 3.5,
                .price = [](const TokenUsage& u) { return static_cast<double>(u.prompt) / 100; }},
       .calls = {O::kAnswered, O::kAnswered},
       .stops = true,
       .ask = true,
       .reason = "이 작업의 비용이 한도 $5.00에 이르러 멈췄어요($5.50)"},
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

// A call whose worst case, priced, would carry the turn or the task past a cost cap is refused
// before it goes; the first call of a turn always goes.
TEST(TurnMeter, ACostCapIsKeptBeforeTheCallThatCouldPassIt) {
  auto price = [](const TokenUsage& u) {
    return static_cast<double>(u.prompt) / 100 + static_cast<double>(u.completion) / 10;
  };
  struct Case {
    const char* name;
    TurnCaps caps;
    TokenUsage worst;  // of each call
    int admitted;      // calls that go before one is refused; -1: none is
    std::string reason;
  } cases[] = {
      {.name = "the turn's cap",
       .caps = {.max_cost_usd = 1.0},
       .worst = {.prompt = 50, .completion = 3},  // $0.80 on $0.30 paid
       .admitted = 1,
       .reason = "다음 모델 요청이 최대 $0.80까지 들 수 있어 이 턴의 비용 한도 $1.00를"},
      {.name = "the task's cap",
       .caps = {.max_task_cost_usd = 5.0, .task_spent_usd = 4.2},
       .worst = {.prompt = 30},  // $0.30 each
       .admitted = 2,
       .reason = "이 작업의 비용 한도 $5.00를 넘지 않도록 멈췄어요(지금까지 $4.80)"},
      {.name = "worst cases that fit",
       .caps = {.max_cost_usd = 10.0, .max_task_cost_usd = 20.0},
       .worst = {.prompt = 30},
       .admitted = -1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.caps.price = price;
    TurnMeter m;
    m.Begin(c.caps);
    int went = 0;
    for (int i = 0; i < 4; ++i) {
      if (!m.Admit([&] { return std::optional<TokenUsage>(c.worst); })) break;
      ++went;
      m.Finish(Call(CallOutcome::kAnswered, 30, 0));  // $0.30
    }
    std::optional<MeterStop> stop;
    m.Stops()->TryRecv(stop);
    if (c.admitted < 0) {
      EXPECT_EQ(went, 4);
      EXPECT_FALSE(stop);
      continue;
    }
    EXPECT_EQ(went, c.admitted);
    EXPECT_EQ(m.Totals().requests, c.admitted);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->ask);
    EXPECT_THAT(stop->reason, HasSubstr(c.reason));
  }
}

// A reply whose usage never came is paid at the relay's estimate, counted against the caps like
// any other cost and told apart as an estimate; a call still open when the turn ends is paid at
// what was seen of it so far, once.
TEST(TurnMeter, EstimatesArePaidCountedAgainstTheCapsAndPaidOnce) {
  auto price = [](const TokenUsage& u) {
    return static_cast<double>(u.prompt) * 0.001 + static_cast<double>(u.completion) * 0.01;
  };
  {
    TurnMeter m;
    m.Begin({.max_task_cost_usd = 2.0, .task_spent_usd = 1.5, .price = price});
    ASSERT_TRUE(m.Admit());
    MeteredCall cut = Call(CallOutcome::kCut);
    cut.usage = EstimatedUsage(400, 20);  // $0.40 + $0.10
    cut.estimated = true;
    m.Finish(cut);
    std::optional<MeterStop> stop;
    m.Stops()->TryRecv(stop);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->ask);
    EXPECT_THAT(stop->reason, HasSubstr("이 작업의 비용이 한도 $2.00에 이르러"));
    EXPECT_DOUBLE_EQ(m.Totals().cost_usd, 0.5);
    EXPECT_DOUBLE_EQ(m.Totals().estimated_cost_usd, 0.5);
  }
  {
    TurnMeter m;
    m.Begin({.price = price});
    std::uint64_t answered_turn = 0, open_turn = 0;
    ASSERT_TRUE(
        m.Admit([] { return std::optional<TokenUsage>({.prompt = 300}); }, "", &answered_turn));
    m.Heard(50);
    ASSERT_TRUE(
        m.Admit([] { return std::optional<TokenUsage>({.prompt = 1000}); }, "", &open_turn));
    m.Heard(60);
    MeteredCall answered = Call(CallOutcome::kAnswered, 100, 10);  // $0.20, counted by the provider
    answered.input_estimate = 300;
    answered.content_bytes = 50;
    answered.turn = answered_turn;
    m.Finish(answered);
    m.End();
    MeterTotals t = m.Totals();
    // The open call at its input and its 60 bytes heard: $1.00 + $0.30.
    EXPECT_EQ(t.usage, (TokenUsage{.prompt = 1100, .completion = 40}));
    EXPECT_DOUBLE_EQ(t.cost_usd, 1.5);
    EXPECT_DOUBLE_EQ(t.estimated_cost_usd, 1.3);
    EXPECT_EQ(t.failed, 1);
    // Its own end, read afterwards, is not paid again, in this turn or the next.
    MeteredCall late = Call(CallOutcome::kAbandoned, 1000, 30);
    late.turn = open_turn;
    m.Finish(late);
    EXPECT_DOUBLE_EQ(m.Totals().cost_usd, 1.5);
    m.Begin({.price = price});
    ASSERT_TRUE(m.Admit());
    m.Finish(late);
    EXPECT_EQ(m.Totals().usage, TokenUsage{});
    EXPECT_EQ(m.Totals().failed, 0);
    EXPECT_TRUE(m.SilentSince());  // the new turn's call is still open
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
  // Bytes without the answer's own (keep-alives, framing), or fewer than the floor, are silence.
  m.Heard(0);
  m.Heard(kProgressFloorBytes - 1);
  EXPECT_EQ(m.SilentSince(), opened);
  m.Heard(1);
  auto heard = m.SilentSince();
  ASSERT_TRUE(heard);
  EXPECT_GT(*heard, *opened);
  m.Finish(Call(CallOutcome::kAnswered));
  EXPECT_FALSE(m.SilentSince());
  ASSERT_TRUE(m.Admit());
  m.End();
  EXPECT_FALSE(m.SilentSince());
}

// The agent gives up on a silent call and sends it again: the new call waits on the same
// silence. A call that was answered starts the next one's wait afresh.
TEST(TurnMeter, SilenceGoesOnAcrossACallGivenUp) {
  TurnMeter m;
  m.Begin({});
  ASSERT_TRUE(m.Admit());
  m.Heard(kProgressFloorBytes);
  const auto heard = m.SilentSince();
  ASSERT_TRUE(heard);
  m.Finish(Call(CallOutcome::kAbandoned));
  // No call is open while the agent waits to ask again: the silence goes on all the same.
  EXPECT_EQ(m.SilentSince(), heard);
  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(m.Admit());
    EXPECT_EQ(m.SilentSince(), heard);
    m.Finish(Call(CallOutcome::kAbandoned));
  }
  // A call cut off, or one that could not reach its provider, brings nothing either.
  for (CallOutcome o : {CallOutcome::kCut, CallOutcome::kFailed}) {
    ASSERT_TRUE(m.Admit());
    MeteredCall c = Call(o);
    if (o == CallOutcome::kFailed) c.failure.kind = RunErrNetwork;
    m.Finish(c);
    EXPECT_EQ(m.SilentSince(), heard);
  }
  ASSERT_TRUE(m.Admit());
  m.Finish(Call(CallOutcome::kAnswered));
  EXPECT_FALSE(m.SilentSince());
  ASSERT_TRUE(m.Admit());
  auto next = m.SilentSince();
  ASSERT_TRUE(next);
  EXPECT_GT(*next, *heard);
  EXPECT_EQ(m.Totals().failed, 5);
}

}  // namespace
}  // namespace dovrik::model
