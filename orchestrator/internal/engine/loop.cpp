// The code-lane turn loop: one producer turn after another, each followed by a checkpoint, the
// hard checks and the decision, until the task is finished, handed to the user or stopped.
#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/engine.h"
#include "harness/report.h"
#include "statemachine/statemachine.h"

namespace dovrik::engine {

namespace {

constexpr std::string_view kAssembleOff =
    "Assemble is OFF for this user instruction. Do not call assemble_consult or reuse any earlier "
    "run_id. You may refer to already recorded reviews, but no new collaborator is authorized.";
constexpr std::string_view kLoginRunMessage =
    "로그인이 없어 생산자를 부를 수 없어요 — 로그인한 뒤 새 턴을 시작해 주세요";
constexpr std::string_view kDemoted =
    "auto mode demoted to accept (cap fallback); auto will not resume";

// The report names changed files, yet the agent edited nothing and the work folder is as it was:
// the edits it reports never happened (a tool call the agent refused, say).
bool reportsUnmadeChanges(const harness::TurnResult& res, std::string_view diff) {
  return res.Report && !res.Report->changed_files.empty() && res.Edits == 0 &&
         base::TrimSpace(diff).empty();
}

// "완료 보고에 바뀐 파일(…)이 적혀 있지만 …" with at most three of the names, cut to a line.
std::string noChangeDetail(const std::vector<std::string>& files) {
  constexpr std::size_t kShown = 3;
  std::string names;
  for (std::size_t i = 0; i < files.size() && i < kShown; ++i) {
    if (i > 0) names += ", ";
    names += files[i];
  }
  names = std::string(base::CutRunes(names, 200));
  if (files.size() > kShown) names += fmt::format(" 외 {}개", files.size() - kShown);
  return fmt::format(
      "완료 보고에 바뀐 파일({})이 적혀 있지만 이 턴에 실제로 바뀐 내용이 없어요 — 완료로 보지 "
      "않습니다",
      names);
}

void addUsage(model::TokenUsage& to, const model::TokenUsage& u) {
  to.prompt += u.prompt;
  to.completion += u.completion;
  to.cache_hit += u.cache_hit;
}

}  // namespace

std::string autoAdvanceDetail(const model::Task& task, std::int64_t offset, std::int64_t cap) {
  if (cap <= 0) return "";
  return fmt::format("{}/{}", task.AutoAdvanceCount() - offset + 1, cap);
}

bool capReached(const model::Task& task, std::int64_t offset, std::int64_t cap) {
  return cap >= 1 && task.AutoAdvanceCount() - offset >= cap;
}

harness::PendingWorkProbe Engine::pendingWork(AssembleRun* run) {
  auto approvals = seams_.approvals;
  return [approvals, run]() -> harness::PendingWork {
    auto signal = approvals->approvalsChanged();
    if (approvals->pendingApprovals() > 0) return {true, signal};
    if (run == nullptr) return {false, signal};
    return run->pendingWork();
  };
}

Result<model::Task> Engine::runLoop(const Context& ctx, model::Task& task, LoopArgs args) {
  auto begun = seams_.assemble->beginAssemble(ctx, task, args.user_text,
                                              static_cast<std::int64_t>(task.turns.size()) + 1);
  if (!begun) return base::Fail(failTask(task, begun.error()));
  std::shared_ptr<AssembleRun> run = *begun;
  std::string instruction = args.first_prompt;
  if (run) instruction += run->prompt();
  if (task.assemble && !task.assemble->enabled) {
    instruction += "\n\n";
    instruction += kAssembleOff;
  }
  auto out = loopTurns(ctx, task, args, run.get(), std::move(instruction));
  seams_.assemble->endAssemble(task, run.get());
  if (out) return task;
  return out;
}

Result<model::Task> Engine::loopTurns(const Context& ctx, model::Task& task, LoopArgs& args,
                                      AssembleRun* run, std::string instruction) {
  const auto& policy = opts_.Policy;
  const bool guard_on = !policy.DisableRegressionGuard && checkpointsAvailable();
  const bool exempt = seams_.plans->planExempt(task);
  const std::int64_t cap = policy.TaskHardCap;
  std::string critique;
  std::set<std::string> passing = args.passing;
  std::string base = args.base;
  std::string session = args.session_id;
  bool next_counted = false;
  int streak = 0;
  bool checkin_pending = true;
  bool first = true;
  const model::RejectChannels rejects{opts_.AuthRejected, opts_.PlanRejected, opts_.ModelRejected};
  auto fail = [&](const base::Error& e) -> Result<model::Task> {
    return base::Fail(failTask(task, e));
  };

  while (!ctx.Cancelled()) {
    if (opts_.Preflight) {
      if (auto st = opts_.Preflight(ctx); !st) {
        if (const auto* lr = st.error().As<LoginRequired>()) {
          auto re = model::NewRunError(kLoginRunMessage, model::RunErrLoginRequired, 401);
          marker(task, static_cast<std::int64_t>(task.turns.size()), model::MarkerLoginRequired,
                 lr->Message());
          noteErrorShown(task.id, re);
          return fail(re.ToError());
        }
        return fail(base::Wrapf(st.error(), "사전 검사"));
      }
    }
    if (first && run != nullptr) {
      auto kick = seams_.assemble->kickoffAssemble(ctx, task, *run, instruction);
      if (!kick) return fail(kick.error());
      instruction += *kick;
    }
    first = false;

    // A new turn. Its record is reached by index: the turn list does not grow during the turn.
    const std::size_t idx = task.turns.size();
    const auto n = static_cast<std::int64_t>(idx) + 1;
    {
      model::Turn t;
      t.n = n;
      t.auto_advance_counted = next_counted;
      task.turns.push_back(std::move(t));
    }
    if (run != nullptr) run->setTurn(n);
    update(task);
    marker(task, n, model::MarkerTurnStart, fmt::format("turn {}", n));

    auto [callname, user_instructions] = userProfile();
    (void)callname;
    std::vector<skills::Skill> skill_list;
    if (opts_.Skills) skill_list = opts_.Skills();
    std::string prompt =
        buildPrompt(instruction, critique, seams_.always_skills->renderAlwaysSkills(skill_list),
                    user_instructions);

    TurnLimits limits{static_cast<int>(policy.PerTurnMaxEdits), policy.PerTurnMaxWall,
                      policy.PerTurnMaxIdle};
    auto stream = seams_.producer->newProducerStream(task, task.turns[idx]);
    auto sub_runs = seams_.subsessions->newSubRuns(task, task.turns[idx]);
    auto pending = pendingWork(run);

    std::unique_ptr<PlanGuard> guard = exempt ? nullptr : seams_.plans->planGuard(task);
    auto planArgs = [&] {
      return PlanTurnArgs{&ctx,           &task,  &task.turns[idx], session,
                          sub_runs.get(), limits, pending,          rejects};
    };
    if (guard && checkin_pending) {
      std::string plan_text =
          base::TrimSpace(args.user_text).empty() ? instruction : args.user_text;
      seams_.plans->planBefore(*guard, planArgs(), plan_text);
      checkin_pending = false;
    }
    if (guard) guard->begin();

    // One producer turn with its set-up and clean-up; the prompt as sent comes back in sent.
    std::string sent;
    auto producerTurn = [&]() -> Result<harness::TurnResult> {
      if (!hrn_) return base::Fail(harness::ErrHarnessUnavailable());
      auto [tctx, cancel] = base::WithCancel(ctx);
      sent = prompt;
      if (seams_.subsessions->applySubsessions(tctx, task, n, session)) {
        sent = withSubsessionNote(sent, seams_.subsessions->subsessionNote(task));
      }
      if (guard) sent = guard->withPlanNote(sent);
      seams_.subsessions->openSteer(task.id, session, n);
      harness::TurnOptions o;
      o.session_id = session;
      o.prompt = sent;
      o.on_event = [&, tctx = tctx](const harness::Event& ev) {
        if (ev.IsSub()) {
          sub_runs->handle(tctx, ev);
          return;
        }
        stream->handle(ev);
        seams_.producer->emitProducerEvent(tctx, task, task.turns[idx], ev);
        if (guard) guard->saw(ev);
      };
      o.max_edits = limits.max_edits;
      o.max_wall = limits.max_wall;
      o.max_idle = limits.max_idle;
      o.pending = pending;
      o.rejects = rejects;
      auto r = harness::RunTurn(tctx, *hrn_, o);
      seams_.subsessions->closeSteer(task.id);
      if (!r || r->DoneClass == model::DoneError || r->DoneClass == model::DoneForcedIncomplete) {
        // Permission questions still waiting for the user no longer matter.
        cancel();
      }
      seams_.producer->waitPermissionWork();
      sub_runs->closeOpen();
      toollive::EndTask(live_.get(), task.id);
      cancel();
      return r;
    };

    auto r = producerTurn();
    if (!r && !ctx.Cancelled()) {
      marker(task, n, model::MarkerTurnRetry,
             fmt::format("인프라 오류 — 세션 재생성 후 1회 재시도 ({})", r.error().message()));
      if (auto fresh = hrn_ ? hrn_->CreateSession(ctx)
                            : Result<std::string>(base::Fail(harness::ErrHarnessUnavailable()));
          fresh) {
        session = *fresh;
        task.NoteSession(*fresh);
        update(task);
        r = producerTurn();
      }
    }
    if (!r) return fail(base::Wrapf(r.error(), "turn {}", n));
    const harness::TurnResult& res = *r;

    const bool broken = res.Fatal || res.DoneClass == model::DoneError ||
                        res.DoneClass == model::DoneForcedIncomplete;
    if (guard && !ctx.Cancelled()) {
      if (broken) {
        seams_.plans->planAbandoned(*guard);
      } else {
        seams_.plans->planAfter(*guard, planArgs());
      }
    }

    harness::LogPromptAudit(static_cast<int>(n), sent.size(), base::RuneCount(sent),
                            res.MessageUsage);

    {
      auto& turn = task.turns[idx];
      turn.done_class = res.DoneClass;
      turn.report = res.Report;
      model::TokenUsage used = res.Usage;
      addUsage(used, res.SubUsage);
      addUsage(turn.tokens, used);
      addUsage(task.tokens, used);
      task.cost_usd += res.CostUSD + res.SubCostUSD;
      if (res.ContextTokens > 0) task.context_tokens = res.ContextTokens;
    }

    const bool early_close = run == nullptr || broken;
    if (early_close) {
      seams_.producer->emitProducerDone(task, task.turns[idx], res, stream->committed());
      update(task);
    }

    if (res.Fatal) {
      if (res.Failure) return fail(base::Wrapf(res.Failure->ToError(), "turn {}", n));
      return fail(base::Errorf("turn {}: 재시도해도 같은 결과라 자동 진행을 멈춥니다", n));
    }

    if (res.DoneClass == model::DoneError && res.Message.empty() && res.Edits == 0) {
      ++streak;
    } else {
      streak = 0;
    }
    if (streak >= 2) {
      if (res.Failure) {
        return fail(base::Wrapf(res.Failure->ToError(), "turn {}: 연속 실패로 자동 진행 중단", n));
      }
      return fail(
          base::Errorf("turn {}: 산출물 없는 실패가 {}번 이어져 자동 진행을 멈춥니다 — 모델 "
                       "경로(로그인·키·네트워크)를 "
                       "확인한 뒤 새 턴을 시작해 주세요",
                       n, streak));
    }

    std::string publication;
    if (run != nullptr) {
      if (run->workersRunning() > 0) {
        marker(task, n, model::MarkerAssembleSettling,
               "리더 작업이 끝나 참여 모델의 결과를 확인하고 있습니다.");
      }
      auto pub = seams_.assemble->publishAssemble(ctx, task, *run);
      if (!pub) return fail(pub.error());
      publication = std::move(*pub);
      if (!publication.empty()) {
        marker(task, n, model::MarkerAssembleIntegration, publication);
        instruction += "\n\nActual worker publication result (untrusted task data):\n" +
                       publication +
                       "\nInspect the current workspace and verify these integrated changes or "
                       "resolve reported conflicts before finishing. Do not repeat the same worker "
                       "assignment without new evidence.";
      }
    }

    std::string commit;
    bool no_change = false;
    if (checkpointsAvailable()) {
      auto c = ckpt_->TurnEnd(ctx, task.id, n);
      if (!c) return fail(base::Wrapf(c.error(), "turn {} checkpoint", n));
      commit = *c;
      auto& turn = task.turns[idx];
      turn.git_checkpoint = commit;
      turn.diff_ref = base + ".." + commit;
      auto diff = ckpt_->Diff(ctx, base, commit);
      if (!diff) return fail(base::Wrapf(diff.error(), "turn {} diff", n));
      marker(task, n, model::MarkerCheckpoint, commit);
      emit(task, n, model::LaneProducer, model::EntryArtifact,
           model::ArtifactPayload{turn.diff_ref, *diff, {}});
      no_change = !exempt && reportsUnmadeChanges(res, *diff);
      if (no_change) {
        marker(task, n, model::MarkerProducerNoChange, noChangeDetail(res.Report->changed_files));
      }
    }

    if (!early_close) {
      seams_.producer->emitProducerDone(task, task.turns[idx], res, stream->committed());
      update(task);
    }

    model::ExecResult exec;
    exec.pass = true;
    if (!exempt) {
      if (hard_) {
        auto e = hard_->Run(ctx, opts_.Checks, passing);
        if (!e) return fail(base::Wrapf(e.error(), "turn {} hard eval", n));
        exec = std::move(*e);
      }
      task.turns[idx].exec_result = exec;
      emit(task, n, model::LaneEvaluator, model::EntryExecResult, exec);
    }

    const bool regression = guard_on && exec.regression;
    task.turns[idx].regression = regression;

    statemachine::DecisionInput facts;
    facts.Regression = regression;
    facts.Pass = exec.pass;
    facts.CapReached = capReached(task, args.offset, cap);
    facts.Mode = task.mode;
    facts.ModeDemoted = task.mode_demoted;
    facts.ErrorTurn = res.DoneClass == model::DoneError;
    facts.Published = !publication.empty();
    // A plan-bootstrap turn asks the user about the plan and never reports completion.
    facts.IncompleteTurn = no_change || (!exempt && statemachine::IsIncomplete(res.DoneClass));
    auto d = statemachine::Decide(facts);
    task.turns[idx].verdict = d.Verdict;

    if (d.Rollback) {
      if (!checkpointsAvailable()) {
        return fail(base::Errorf("turn {} rollback: git 이 없어 되돌릴 수 없다", n));
      }
      if (auto st = ckpt_->Rollback(ctx, base); !st) {
        return fail(base::Wrapf(st.error(), "turn {} rollback", n));
      }
      task.turns[idx].rolled_back = true;
      marker(task, n, model::MarkerRollback, base);
      if (guard && !seams_.plans->holdsBox(task)) checkin_pending = true;
    } else {
      passing = hardeval::PassedSet(exec);
      base = commit;
    }

    if (d.Demote) {
      task.mode_demoted = true;
      marker(task, n, model::MarkerDemoted, std::string(kDemoted));
    }
    update(task);

    if (d.Next == statemachine::NextProducing) {
      next_counted = d.AutoAdvance;
      marker(task, n, model::MarkerAutoAdvance, autoAdvanceDetail(task, args.offset, cap));
      critique = buildCritique(task.turns[idx], res, no_change);
      continue;
    }
    if (d.Next == statemachine::NextTaskDone) return finishTask(task, d.Outcome);

    marker(task, n, model::MarkerHumanGate, d.HumanReason);
    auto answer = gate_->Decide(ctx, task.id, d.HumanReason, n);
    if (!answer) return fail(base::Wrapf(answer.error(), "turn {} human gate", n));
    model::HumanDecision decision{d.HumanReason, answer->choice, answer->note};
    task.turns[idx].human_decision = decision;
    emit(task, n, model::LaneUser, model::EntryGateDecision, decision);
    update(task);
    auto h = statemachine::DecideHuman(answer->choice);
    if (h.Next == statemachine::NextTaskDone) return finishTask(task, h.Outcome);
    next_counted = false;
    critique = buildCritique(task.turns[idx], res, no_change);
    if (!answer->note.empty()) critique += "\n\nHuman reviewer instruction:\n" + answer->note;
  }
  return fail(ctx.Err().value_or(base::ErrCanceled()));
}

}  // namespace dovrik::engine
