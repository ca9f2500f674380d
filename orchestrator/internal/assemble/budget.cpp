// Every model call of a run: found in the registry, held to two at a time, authorised against the
// run's budget with the largest output cap it can pay for, streamed to the page, settled at its
// actual cost and classified when it fails.
#include <cmath>

#include <fmt/format.h>

#include "assemble/internal.h"
#include "base/id.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/prompts.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"

namespace dovrik::assemble {

namespace {

// Counted in bytes of the encoded JSON, not in tokens or characters.
constexpr std::size_t kRequestMax = 128000;
// Upper end of the search in OutputCap, so no call is given more output than this however much
// budget is left.
constexpr std::int64_t kCapMax = 16384;
// 2^63 is exact as a double, while the largest int64 is not and would round up to it, hence the >=
// test in milli.
constexpr double kTwo63 = 9223372036854775808.0;
// Runs from before the wait for a slot, so time spent queued or waiting for budget uses it up too.
constexpr auto kCallTimeout = std::chrono::seconds(300);

// Milli-credits of a dollar amount; nullopt when that is not a finite number from 0 to below 2^63.
std::optional<std::int64_t> milli(double usd, double per_usd) {
  // Rounds up so that a fraction of a milli-credit still counts: 0.0123 dollars at 1000 per dollar
  // is 12.3 and becomes 13.
  double m = std::ceil(usd * per_usd);
  // Converting a double outside the int64 range is undefined, and NaN passes both comparisons, so
  // finiteness is tested first.
  if (!std::isfinite(m) || m < 0 || m >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(m);
}

}  // namespace

// An error outranks a reply, and the first matching test decides. An empty code in the result
// means the call succeeded; completeAssemble relies on that.
Failure AssembleFailure(const chat::Reply* reply, const base::Error* err, bool tools_offered,
                        std::string_view source) {
  if (err != nullptr) {
    if (err->Is(base::ErrCanceled())) return {"canceled", 0, "협업 요청이 취소됐습니다."};
    if (err->Is(base::ErrDeadlineExceeded())) {
      return {"timeout", 0,
              "협업 응답 대기 시간이 초과됐습니다. 받은 내용은 완료된 결과가 아닙니다."};
    }
    // A status of 0 names no HTTP answer, so such an error falls through to the connection and
    // response tests below.
    if (const auto* pe = err->As<chat::ProviderError>(); pe != nullptr && pe->StatusCode != 0) {
      int s = pe->StatusCode;
      // The same 401 needs a different remedy depending on whose key was used, so the source picks
      // the message.
      if (s == 401 && source == "byok") {
        return {"authentication", 401,
                "개인 API 키 인증이 거절됐습니다. 해당 공급자의 키 설정을 확인해 주세요."};
      }
      if (s == 401) {
        return {"authentication", 401,
                "플랜 호출 인증이 거절됐습니다. 로그인 상태를 확인하고, 계속되면 진단 로그를 "
                "보내 주세요."};
      }
      if (s == 402) return {"quota", 402, "플랜 또는 공급자의 이용 가능 잔액을 확인해 주세요."};
      if (s == 403) {
        return {
            "forbidden", 403,
            "협업 모델에 대한 접근이 거절됐습니다. 이용 권한과 기기 인증 상태를 확인해 주세요."};
      }
      if (s == 429) {
        return {"rate_limit", 429,
                "요청 속도 또는 이용량 한도에 도달했습니다. 잠시 후 다시 시도해 주세요."};
      }
      if (s >= 500) {
        return {"provider_error", s,
                "모델 또는 중계 서버에서 오류가 발생했습니다. 잠시 후 다시 시도해 주세요."};
      }
      // Takes the 4xx codes not singled out above, keeping the real status: 404 becomes
      // request_rejected with 404. Anything below 400 falls through.
      if (s >= 400) {
        return {"request_rejected", s,
                "모델이 협업 요청 형식을 거절했습니다. 진단 로그에서 요청 설정을 확인해야 합니다."};
      }
    }
    if (err->As<httpclient::NetworkError>() != nullptr) {
      return {"connection", 0,
              "모델 응답을 전송하는 중 연결 오류가 발생했습니다. 네트워크 상태를 확인해 주세요."};
    }
    return {"response_error", 0,
            "협업 응답을 처리하지 못했습니다. 진단 로그에서 응답 형식을 확인해야 합니다."};
  }
  if (reply == nullptr) return {"empty_response", 0, "모델이 협업 응답을 반환하지 않았습니다."};
  // The finish reason is judged before the content, so a reply cut off by its length fails even
  // when it carries readable text.
  const std::string& f = reply->FinishReason;
  if (f == "length") {
    return {"output_limit", 0,
            "모델이 추론·답변 생성 한도에 도달해 응답을 완성하지 못했습니다. 연결이나 API 키 "
            "오류가 아닙니다."};
  }
  if (f == "aborted" || f == "insufficient_system_resource") {
    return {"provider_interrupted", 0,
            "모델 서버가 응답 생성을 중단했습니다. 받은 내용은 완료된 결과가 아닙니다."};
  }
  if (f == "content_filter") {
    return {"content_filter", 0, "공급자의 콘텐츠 정책으로 협업 응답이 중단됐습니다."};
  }
  if (!f.empty() && f != "stop" && f != "tool_calls") {
    return {"unexpected_finish", 0, "모델이 지원하지 않는 종료 상태를 반환했습니다."};
  }
  // A missing finish reason is tolerated only in a reply that was not streamed; in a stream it
  // means the end never arrived.
  if (reply->Streamed && f.empty()) {
    return {"incomplete_stream", 0,
            "응답 완료 신호를 받기 전에 스트림이 끝났습니다. 받은 내용은 완료된 결과가 아닙니다."};
  }
  if (!reply->ToolCalls.empty() && !tools_offered) {
    return {"unexpected_tool_call", 0, "참여 모델이 허용되지 않은 도구 호출을 반환했습니다."};
  }
  // Blank content is acceptable only beside a tool call that was offered, since such a turn may
  // consist of the call alone.
  if (base::TrimSpace(reply->Content).empty() && !(!reply->ToolCalls.empty() && tools_offered)) {
    return {"empty_response", 0,
            "모델의 최종 답변이 비어 있습니다. 추론만 생성됐거나 답변 생성이 완료되지 않았을 수 "
            "있습니다."};
  }
  return {};
}

// Binary search for the largest n that fits, so fits must be true up to some point and false after
// it. Zero is returned when nothing fits and is never itself tested. With a true limit of 5000,
// the first probe 8192 fails and lowers high to 8191, then 4096 fits and raises low.
std::int64_t OutputCap(const std::function<bool(std::int64_t)>& fits) {
  std::int64_t low = 0, high = kCapMax;
  while (low < high) {
    // Rounding up guarantees progress: with low 4 and high 5 it probes 5, where rounding down
    // would probe 4 and could loop forever.
    std::int64_t mid = (low + high + 1) / 2;
    if (fits(mid)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// An empty optional means the plan sets no limit for this run: no share configured, no plan model
// among those named, or an unlimited plan. Once a limit is needed but cannot be established, the
// result is an error instead.
Result<std::optional<PlanBudget>> Assembler::assemblePlanBudget(
    const Context& ctx, const model::AssembleConfig& config,
    const std::vector<std::string>& models) {
  // The weekly percentage wins when set; otherwise a fifth of the plan percentage stands in, so 10
  // gives 2.
  double share =
      config.max_week_percent != 0 ? config.max_week_percent : config.max_plan_percent / 5;
  if (share == 0) return std::optional<PlanBudget>();
  const chat::Registry* reg = e_.chatModels();
  bool any_plan = false;
  for (const auto& m : models) {
    const chat::ModelInfo* info = reg != nullptr ? reg->Find(m) : nullptr;
    any_plan = any_plan || (info != nullptr && info->source == "plan");
  }
  if (!any_plan) return std::optional<PlanBudget>();
  engine::PlanBudgetSource* source = e_.planBudgetSource();
  if (source == nullptr) return base::Fail(base::Error("플랜 검토 예산을 확인할 수 없습니다"));
  auto b = source->PlanUsageBudget(ctx);
  if (!b) return base::Fail(b.error());
  if (b->unlimited) return std::optional<PlanBudget>();
  double rate = b->pricing.milli_credits_per_usd;
  // Up to 2^53 every integer is exact as a double, so the share below is computed from the true
  // cap. The finite test also rejects a NaN rate, which would slip past the comparison with zero.
  if (b->week.cap_milli < 1 || b->week.cap_milli > (std::int64_t{1} << 53) ||
      b->week.spent_milli < 0 || !std::isfinite(rate) || rate <= 0) {
    return base::Fail(
        base::Error("플랜의 주간 한도·환산 정보를 확인할 수 없습니다. 다시 조회해 주세요"));
  }
  auto by_share =
      static_cast<std::int64_t>(std::floor(static_cast<double>(b->week.cap_milli) * share / 100));
  // Spending may already exceed the cap, and a negative remainder would become a negative limit.
  std::int64_t remaining = std::max<std::int64_t>(0, b->week.cap_milli - b->week.spent_milli);
  // The tighter bound wins: with a cap of 1,000,000, a share of 10 and 950,000 spent, the share
  // allows 100,000 but only 50,000 remains, so the limit is 50,000.
  return std::optional<PlanBudget>(PlanBudget{std::min(by_share, remaining), 0, rate});
}

namespace {

// Gives the call's place among the unsettled ones back when it ends, and wakes the calls waiting
// for the budget to settle.
struct Settle {
  Run& r;
  // Chooses the counter to lower; it must match the one reserveOutput raised.
  bool plan;
  ~Settle() {
    base::EventPtr fired;
    {
      std::lock_guard l(r.mu);
      --(plan ? r.plan_pending : r.usd_pending);
      // Swapped under the same lock that waiters hold when they copy the pointer, so a waiter
      // either sees the lowered counter or holds the event about to fire. Later waiters get the
      // fresh one.
      fired = std::exchange(r.budget_changed, std::make_shared<base::Event>());
    }
    // Fired after unlocking, because woken calls need the mutex at once to look at the budget
    // again.
    fired->Fire();
  }
};

// The request as it will be sent, refused when too large or when its model has no price.
Result<std::string> CheckedBody(const chat::Request& req) {
  base::OrderedJson encoded;
  to_json(encoded, req);
  std::string body = base::DumpPlain(encoded);
  if (body.size() > kRequestMax) {
    return base::Fail(base::Error("협업 자료가 너무 큽니다. 필요한 근거만 추려 주세요"));
  }
  // Zero usage asks only whether a price exists; without one, neither the reservation nor the
  // settlement could be computed.
  if (!engine::UsageCostUSD(req.model, model::TokenUsage{}).priced) {
    return base::Fail(base::Error("협업 모델의 요율을 확인할 수 없습니다"));
  }
  return body;
}

}  // namespace

// What a call set aside from the run's budget: the output cap it may use and the cost of using
// all of it, in dollars or, when the plan pays, milli-credits.
struct Assembler::Reservation {
  std::int64_t cap = 0;
  // Filled for plan calls too, as the basis of their milli-credit amount, though only dollar calls
  // add it to run.spent.
  double usd = 0;
  // Stays 0 for calls paid in dollars.
  std::int64_t milli = 0;
};

// Sets aside the largest output the budget can pay for. Below the smallest useful output it waits
// while other calls are unsettled (their actual cost may free some), then gives up with the
// reason; a worker past the run's call count gives up at once.
Result<Assembler::Reservation> Assembler::reserveOutput(const Context& call_ctx, Run& run,
                                                        model::AssemblePayload& p, bool lead,
                                                        bool plan_billed,
                                                        const std::string& model_id,
                                                        std::size_t body_size) {
  // Each byte of the body is priced as a token, with 512 more on top, which normally overshoots: a
  // 10,000-byte body is estimated at 10,512 prompt tokens.
  const std::int64_t prompt_tokens = static_cast<std::int64_t>(body_size) + 512;
  auto estimate = [&](std::int64_t n) {
    return engine::UsageCostUSD(model_id, model::TokenUsage{prompt_tokens, n, 0}).usd;
  };
  const std::int64_t minimum = IsDeepSeek(model_id) ? 4096 : 1024;

  // Held from the search to the charge at the end, so two calls cannot both reserve the same
  // money. It is released only to wait or to report.
  std::unique_lock lock(run.mu);
  std::int64_t cap = 0;
  std::string limit;
  while (true) {
    // Checked on every pass, since the call may be cancelled or the run closed while this one was
    // waiting.
    if (auto err = call_ctx.Err()) return base::Fail(*err);
    if (run.closed) return base::Fail(base::Error("어셈블 실행이 끝났습니다"));
    // The callback runs with run.mu already held and reads the run directly; it must not lock
    // again.
    cap = OutputCap([&](std::int64_t n) {
      double cost = estimate(n);
      if (plan_billed) {
        // Uses the same rounding as the charge below, so a cap that fits here also fits once
        // charged.
        auto m = milli(cost, run.plan->milli_per_usd);
        return m.has_value() && *m <= run.plan->limit_milli - run.plan->spent_milli;
      }
      return cost <= run.config.max_cost_usd - run.spent;
    });
    limit.clear();
    // The lead is neither limited nor counted, and a max_calls of 0 or less means no limit.
    bool count_out = !lead && run.config.max_calls > 0 && run.calls >= run.config.max_calls;
    if (count_out) {
      limit = "사용자가 설정한 참여 모델 호출 횟수에 도달했습니다.";
    } else if (cap < minimum) {
      limit = plan_billed ? "설정한 주간 한도 비율 또는 남은 플랜 협업 예산이 부족합니다."
                          : "남은 협업 예산으로 추론과 답변에 필요한 생성 여유를 확보할 수 "
                            "없습니다.";
    }
    // Only calls paid from the same budget can free money for this one.
    int in_flight = plan_billed ? run.plan_pending : run.usd_pending;
    // Waiting helps only when the cap is too small and another call may still give money back.
    // With a minimum of 1024 and a cap of 700, one pending call means waiting, none means giving
    // up.
    if (cap >= minimum || in_flight == 0 || count_out) break;
    // Copied before unlocking; a call that settles between the unlock and the wait fires this very
    // event, so the wake-up is not lost.
    base::EventPtr changed = run.budget_changed;
    lock.unlock();
    p.status = "waiting";
    p.text = "진행 중인 협업 호출의 사용량 정산을 기다립니다.";
    emitPayload(run, p);
    bool woke = false;
    base::Select().On(*changed, [&] { woke = true; }).On(call_ctx.Done(), [] {}).Wait();
    if (!woke) {
      p.status = "stopped";
      p.text = "협업 예산 대기가 중단되었습니다.";
      emitPayload(run, p);
      return base::Fail(call_ctx.Err().value_or(base::ErrCanceled()));
    }
    // Nothing is assumed after waking: another waiter may have taken the freed money, so the loop
    // computes the cap afresh.
    lock.lock();
  }
  if (!limit.empty()) {
    lock.unlock();
    p.status = "limited";
    p.error_code = "budget_limit";
    p.text = limit + " 진행 AI는 확보한 자료로 작업을 이어갑니다.";
    emitPayload(run, p);
    return base::Fail(base::Error(p.text));
  }
  Reservation out{.cap = cap, .usd = estimate(cap)};
  // Counted when reserved, and not given back by settlement, so a worker call that fails later
  // still uses one up.
  if (!lead) ++run.calls;
  if (plan_billed) {
    // The cap has passed this same conversion in the search, so the fallback of 0 is not expected
    // to apply.
    out.milli = milli(out.usd, run.plan->milli_per_usd).value_or(0);
    run.plan->spent_milli += out.milli;
    // From here the caller must hold a Settle, or waiting calls would count this one as in flight
    // for good.
    ++run.plan_pending;
  } else {
    run.spent += out.usd;
    ++run.usd_pending;
  }
  return out;
}

// Puts the reply's usage into the payload and the run, and trades what the call set aside for
// what it actually cost.
void Assembler::settleUsage(Run& run, model::AssemblePayload& p, const chat::Reply& r,
                            const std::string& requested, bool plan_billed,
                            const Reservation& reserved) {
  p.reported_model = r.ReportedModel;
  p.usage = r.Usage;
  p.finish_reason = r.FinishReason;
  p.reasoning_tokens = r.ReasoningTokens;
  // Another model may have answered. The payload then names that one, and the price below is
  // looked up under p.model, the model that actually did the work.
  if (!r.Model.empty() && r.Model != requested) {
    p.requested_model = requested;
    p.model = r.Model;
    const chat::ModelInfo* other = e_.chatModels()->Find(r.Model);
    p.label = other != nullptr ? other->label : r.Model;
  }
  std::lock_guard l(run.mu);
  run.tokens.prompt += r.Usage.prompt;
  run.tokens.completion += r.Usage.completion;
  run.tokens.cache_hit += r.Usage.cache_hit;
  auto price = engine::UsageCostUSD(p.model, r.Usage);
  // Without a price or any reported tokens the actual cost is unknown, so the full reservation
  // stays charged.
  if (price.priced && r.Usage.prompt + r.Usage.completion > 0) {
    p.cost_usd = price.usd;
    run.cost += price.usd;
    if (plan_billed) {
      if (auto m = milli(price.usd, run.plan->milli_per_usd)) {
        // Adds only the difference: 500 reserved and 120 used lowers the spent amount by 380. A
        // cost above the reservation raises it instead.
        run.plan->spent_milli += *m - reserved.milli;
      }
    } else {
      run.spent += price.usd - reserved.usd;
    }
  }
}

// A failed call: shown with what it streamed (a worker's failure is shown in its handoff), logged
// with its classification, and the error its caller gets.
base::Error Assembler::callFailed(Run& run, model::AssemblePayload& p, const Failure& f,
                                  const std::string& streamed, bool lead, std::int64_t cap) {
  p.status = f.code == "canceled" || f.code == "timeout" ? "stopped" : "failed";
  p.error_code = f.code;
  p.http_status = f.http_status;
  // The limit is in bytes, and the cut adds its own mark, so the text may run slightly longer.
  std::string cut = BoundedCut(streamed, 12000);
  p.text = cut.empty() ? f.message : cut + "\n\n" + f.message;
  if (lead || p.worker_id.empty()) emitPayload(run, p);
  base::OrderedJson log = {{"call_id", p.call_id},
                           {"error_code", f.code},
                           {"finish_reason", p.finish_reason},
                           {"http_status", f.http_status},
                           {"model", p.model},
                           {"output_limit", cap},
                           {"reasoning_tokens", p.reasoning_tokens},
                           {"source", p.source},
                           {"task_id", run.task_id},
                           {"usage", p.usage}};
  logging::Printf("assemble failure: {}", base::DumpPlain(log));
  return base::Errorf("어셈블 [{}]: {}", f.code, f.message);
}

// The guards below are destroyed in reverse order: the pending count drops first, then the slot,
// the watcher and the activity. Keep that order when adding steps.
Result<chat::Reply> Assembler::completeAssemble(const Context& ctx, Run& run,
                                                model::AssemblePayload& p, bool lead,
                                                chat::Request req) {
  const chat::Registry* reg = e_.chatModels();
  const chat::ModelInfo* info = reg != nullptr ? reg->Find(req.model) : nullptr;
  auto client = reg != nullptr ? reg->ClientFor(req.model) : nullptr;
  if (info == nullptr || !client) return base::Fail(base::Error("협업 모델을 사용할 수 없습니다"));
  if (auto st = run.startActivity(); !st) return base::Fail(st.error());
  struct Finish {
    Run& r;
    ~Finish() { r.finishActivity(); }
  } finish{run};

  auto body = CheckedBody(req);
  if (!body) return base::Fail(body.error());

  // The deadline hangs on the run's context, while the caller's own context is tied in by the
  // watcher below, so the end of either one stops the call.
  auto [call_ctx, cancel_call] = base::WithTimeout(run.ctx, kCallTimeout);
  std::uint64_t watch = ctx.Done().AddWatcher(cancel_call);
  struct Unwatch {
    const Context& c;
    std::uint64_t id;
    base::CancelFunc cancel;
    ~Unwatch() {
      if (id != 0) c.Done().RemoveWatcher(id);
      cancel();
    }
  } unwatch{ctx, watch, cancel_call};

  if (auto st = run.slot.acquire(call_ctx); !st) return base::Fail(st.error());
  struct Slot {
    Run& r;
    ~Slot() { r.slot.release(); }
  } slot{run};
  // The context may have ended while the slot was being acquired.
  if (auto err = call_ctx.Err()) return base::Fail(*err);

  // A plan model in a run without a plan limit, such as on an unlimited plan, is held to the
  // dollar budget instead.
  const bool plan_billed = run.plan.has_value() && info->source == "plan";
  p.call_id = base::NewID();
  p.leader = run.leader;
  p.label = info->label;
  p.source = info->source;
  p.status = "running";
  p.reasoning_effort = req.reasoning_effort;

  auto reserved = reserveOutput(call_ctx, run, p, lead, plan_billed, req.model, body->size());
  if (!reserved) return base::Fail(reserved.error());
  // Created only after a successful reservation, since a refused one has raised no counter.
  Settle settle{run, plan_billed};
  req.max_tokens = static_cast<int>(reserved->cap);
  p.output_token_limit = reserved->cap;

  // Set again because a wait for budget may have left the waiting status and its text in the
  // payload.
  p.status = "running";
  p.text.clear();
  emitPayload(run, p);

  std::string streamed;
  req.OnDelta = [&](std::string_view piece) {
    // Kept besides being forwarded, so that a failed call can still show what had arrived.
    streamed += piece;
    e_.sink().ProducerDelta(run.task_id, p.call_id, "assemble", piece);
  };
  const bool tools_offered = !req.tools.empty() && !req.ToolChoiceNone;
  chat::Outcome out = client->Complete(call_ctx, req);
  std::optional<base::Error> err = out.error;
  // A reply that arrives without an error after the context ended is still classified as cancelled
  // or timed out.
  if (!err) {
    if (auto cerr = call_ctx.Err()) err = *cerr;
  }
  // Settled before the outcome is judged, because a failed reply may have used tokens too. With no
  // reply at all, the reservation stays charged.
  if (out.reply) settleUsage(run, p, *out.reply, req.model, plan_billed, *reserved);

  Failure f = AssembleFailure(out.reply ? &*out.reply : nullptr, err ? &*err : nullptr,
                              tools_offered, info->source);
  if (!f.code.empty()) return base::Fail(callFailed(run, p, f, streamed, lead, reserved->cap));

  // The reply exists here: a missing one was classified as empty_response above.
  chat::Reply reply = std::move(*out.reply);
  p.status = "done";
  p.text = reply.Content;
  if (lead) {
    // Consult requests are added to the displayed text only; the returned reply keeps its content.
    // Arguments that do not decode are skipped.
    for (const auto& call : reply.ToolCalls) {
      if (call.name != "assemble_consult") continue;
      auto a = engine::DecodeAssembleRequest(call.args);
      if (!a) continue;
      p.text += fmt::format("\n\n배정 요청 · {} / {}\n{}", a->model, a->role, a->question);
    }
  }
  // A worker's final answer, one without tool calls, is not emitted here.
  if (lead || !reply.ToolCalls.empty()) emitPayload(run, p);
  return reply;
}

}  // namespace dovrik::assemble
