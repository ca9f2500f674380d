// The code-lane turn loop: one producer turn after another, each followed by a checkpoint, the
// hard checks and the decision, until the task is finished, handed to the user or stopped.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/thread_start.h"
#include "base/utf8.h"
#include "config/settings.h"
#include "engine/engine.h"
#include "engine/prompts.h"
#include "harness/report.h"
#include "logging/log.h"
#include "model/turn_meter.h"
#include "statemachine/statemachine.h"

namespace dovrik::engine {

namespace {

constexpr std::string_view kAssembleOff =
    "Assemble is OFF for this user instruction. Do not call assemble_consult or reuse any earlier "
    "run_id. You may refer to already recorded reviews, but no new collaborator is authorized.";
constexpr std::string_view kLoginRunMessage =
    "로그인이 없어 생산자를 부를 수 없어요 — 로그인한 뒤 새 턴을 시작해 주세요";
constexpr std::string_view kDemoted =
    "자동 진행이 한도({}회)에 이르러 auto 모드를 accept 모드로 바꿨어요 — 이 작업에서 auto 모드는 "
    "다시 이어지지 않아요";
constexpr std::string_view kIdleStop =
    "두 턴 연속으로 작업 폴더에 바뀐 내용이 없어 자동 진행을 멈췄어요 — 같은 지시로 다시 돌려도 "
    "비용만 들 수 있어요. 어떻게 할지 정해 주세요";
constexpr std::string_view kRefusedTwice =
    "같은 작업({})을 두 번 거부하셨어요 — 자동 진행을 멈췄어요. 어떻게 할지 정해 주세요";
// Turns in a row that changed nothing in the work folder, whatever they reported, before auto mode
// gives up.
constexpr int kIdleTurns = 2;

// The turn ended because the model's provider kept failing (a server error, a cut or refused
// connection, a time-out, a rate limit): sending the same work back would only fail again and pay
// for it.
bool providerFailed(const harness::TurnResult& res) {
  if (res.DoneClass != model::DoneError || !res.Failure) return false;
  const std::string& k = res.Failure->kind;
  return k == model::RunErrServer || k == model::RunErrNetwork || k == model::RunErrStreamCut ||
         k == model::RunErrTimeout || k == model::RunErrRateLimit;
}

// Why a turn is tried again, in one line for the user: what went wrong with the agent, without
// the chain of internal contexts (which goes to the log).
std::string retryCause(const base::Error* err, std::string_view why) {
  const std::string lower = base::ToLowerASCII(why);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if ((err != nullptr && err->Is(base::ErrDeadlineExceeded())) || has("timed out") ||
      has("timeout") || has("deadline exceeded")) {
    return "코딩 에이전트가 제때 답하지 않았어요";
  }
  if (has(harness::kStreamClosed)) return "코딩 에이전트와의 연결이 끊겼어요";
  if ((err != nullptr && err->Is(harness::ErrHarnessUnavailable())) || has("refused") ||
      has("couldn't connect") || has("unavailable")) {
    return "코딩 에이전트에 연결할 수 없었어요";
  }
  return "코딩 에이전트가 턴을 끝내지 못했어요";
}

// The turn's model calls answered with nothing in them, as the relays read the replies.
bool answeredNothing(const harness::TurnResult& res) {
  return res.Metered && res.Metered->last == model::CallOutcome::kEmpty;
}

// A turn tried twice (its agent lost in between) counts both attempts' calls.
void addMetered(model::MeterTotals& into, const model::MeterTotals& from) {
  into.requests += from.requests;
  into.failed += from.failed;
  into.usage += from.usage;
  into.cost_usd += from.cost_usd;
  into.estimated_cost_usd += from.estimated_cost_usd;
}

// What the relays counted of a turn, on its record and the task's.
void chargeMetered(model::Task& task, model::Turn& turn, const model::MeterTotals& m) {
  turn.tokens += m.usage;
  task.tokens += m.usage;
  turn.model_calls += m.requests;
  turn.failed_model_calls += m.failed;
  turn.cost_usd += m.cost_usd;
  task.cost_usd += m.cost_usd;
  turn.estimated_cost_usd += m.estimated_cost_usd;
  task.estimated_cost_usd += m.estimated_cost_usd;
}

// A path of a completion report as the diff names it: relative to the work folder, with "/".
std::string reportedPath(std::string path, std::string_view root) {
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!root.empty() && path.starts_with(root) && path.size() > root.size() &&
      path[root.size()] == '/') {
    path.erase(0, root.size() + 1);
  }
  while (path.starts_with("./")) path.erase(0, 2);
  return path;
}

// A path as git writes it in a diff's head, C-quoted when it holds unusual bytes.
std::string unquoteDiffPath(std::string_view p) {
  if (p.size() < 2 || p.front() != '"' || p.back() != '"') return std::string(p);
  std::string out;
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    if (p[i] != '\\' || i + 2 >= p.size()) {
      out.push_back(p[i]);
      continue;
    }
    const char c = p[++i];
    if (c >= '0' && c <= '7' && i + 2 < p.size() - 1) {
      out.push_back(
          static_cast<char>(((c - '0') << 6) | ((p[i + 1] - '0') << 3) | (p[i + 2] - '0')));
      i += 2;
      continue;
    }
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The files a diff changes, added and removed ones included, as its heads name them.
std::set<std::string> diffPaths(std::string_view diff) {
  std::set<std::string> out;
  auto take = [&](std::string_view rest, std::string_view prefix) {
    std::string p = unquoteDiffPath(rest);
    if (!prefix.empty()) {
      if (!p.starts_with(prefix)) return;
      p.erase(0, prefix.size());
    }
    if (!p.empty()) out.insert(std::move(p));
  };
  std::size_t at = 0;
  while (at < diff.size()) {
    std::size_t end = diff.find('\n', at);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(at, end - at);
    at = end + 1;
    // git ends these two with a tab when the name holds a space.
    auto named = [](std::string_view l) {
      l.remove_prefix(4);
      if (l.ends_with('\t')) l.remove_suffix(1);
      return l;
    };
    if (line.starts_with("+++ ")) {
      take(named(line), "b/");
    } else if (line.starts_with("--- ")) {
      take(named(line), "a/");
    } else if (line.starts_with("rename from ") || line.starts_with("copy from ")) {
      take(line.substr(line.find("from ") + 5), "");
    } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
      take(line.substr(line.find("to ") + 3), "");
    } else if (line.starts_with("diff --git a/")) {
      // A change with no text lines (a mode, an empty or a binary file): "a/P b/P".
      std::string_view both = line.substr(11);
      if (both.size() % 2 == 1) {
        const std::size_t half = (both.size() - 1) / 2;
        std::string_view a = both.substr(0, half), b = both.substr(half + 1);
        if (a.size() > 2 && b.size() > 2 && a.substr(2) == b.substr(2)) take(b, "b/");
      }
    }
  }
  return out;
}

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

// The hard checks of a turn, started as soon as its commit is made and run beside the turn's diff:
// the commands see the folder as just committed, and the diff reads only git's objects, so neither
// waits for the other. Their entries still come in the same order. When no thread can be had, the
// checks run at once on the caller's thread. A run not taken is stopped and waited for.
class TurnChecksRun {
 public:
  using Fn = std::function<Result<model::ExecResult>(const Context&)>;
  TurnChecksRun(const Context& parent, const Fn& fn)
      : run_(base::WithCancel(parent)),
        side_([ctx = run_.first, fn] { return fn(ctx); },
              [](const base::Error& why) {
                logging::Printf("engine: 스레드를 만들지 못해 검사를 차례로 실행한다: {}",
                                why.message());
              }) {}
  TurnChecksRun(const TurnChecksRun&) = delete;
  TurnChecksRun& operator=(const TurnChecksRun&) = delete;
  // The checks are stopped before they are waited for.
  ~TurnChecksRun() { run_.second(); }
  Result<model::ExecResult> Get() { return side_.Get(); }

 private:
  std::pair<Context, base::CancelFunc> run_;
  base::SideRun<Result<model::ExecResult>> side_;  // goes before run_
};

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

// One run of the code-lane turn loop on the run's thread: what lasts from turn to turn, and one
// method per step of a turn. A step that fails ends the task with its error.
class TurnLoop {
 public:
  TurnLoop(Engine& e, const Context& ctx, model::Task& task, const Engine::LoopArgs& args,
           AssembleRun* run, std::string instruction)
      : e_(e),
        ctx_(ctx),
        task_(task),
        run_(run),
        instruction_(std::move(instruction)),
        user_text_(args.user_text),
        offset_(args.offset),
        guard_on_(!e.opts_.Policy.DisableRegressionGuard && e.checkpointsAvailable()),
        exempt_(e.seams_.plans->planExempt(task)),
        rejects_(e.opts_.Rejects),
        limits_{static_cast<int>(e.opts_.Policy.PerTurnMaxEdits), e.opts_.Policy.PerTurnMaxWall,
                e.opts_.Policy.PerTurnMaxIdle},
        passing_(args.passing),
        base_(args.base),
        session_(args.session_id),
        spent_before_(task.cost_usd) {}

  Result<model::Task> run();

 private:
  // One turn on its way through the steps.
  struct TurnState {
    std::size_t idx = 0;  // the turn's record; the turn list does not grow during the turn
    std::int64_t n = 0;
    std::string prompt;  // as composed
    std::string sent;    // as sent, with the sub-session and plan notes
    std::unique_ptr<ProducerStream> stream;
    std::unique_ptr<SubRuns> sub_runs;
    harness::PendingWorkProbe pending;
    std::unique_ptr<PlanGuard> guard;
    std::optional<harness::TurnResult> result;
    bool broken = false;  // fatal, failed or stopped by a limit
    bool closed = false;  // the producer's entries of the turn are written
    std::string publication;
    std::string commit;
    bool no_change = false;  // the report names changes the turn did not make
    bool changed = false;    // the work folder differs from where the turn started
    std::string ask;         // why the user decides after this turn, "" when nothing asks it
    model::ExecResult exec;
    std::unique_ptr<TurnChecksRun> checks;      // under way beside the diff once the commit is made
    std::optional<model::TaskOutcome> outcome;  // set when the task ends after this turn
    model::MeterTotals unreturned;  // what the relays counted of attempts that returned no result
    bool metered = false;           // the latest attempt reached the agent, and the meter with it
  };
  using Step = Status (TurnLoop::*)(TurnState&);

  Status preflight(TurnState& t);
  Status kickoff(TurnState& t);
  Status open(TurnState& t);
  Status compose(TurnState& t);
  Status produce(TurnState& t);
  Status account(TurnState& t);
  Status haltOnFailure(TurnState& t);
  Status publish(TurnState& t);
  Status checkpoint(TurnState& t);
  Status closeProducer(TurnState& t);
  Status check(TurnState& t);
  Status decide(TurnState& t);
  // Whether this turn runs hard checks at all.
  bool checksRun() const { return !exempt_ && e_.hard_ != nullptr; }
  Result<model::ExecResult> runChecks(const Context& ctx) {
    return e_.hard_->Run(ctx, e_.opts_.Checks, passing_);
  }

  // The steps of every turn, in order.
  static constexpr Step kSteps[] = {
      &TurnLoop::preflight,  &TurnLoop::kickoff,       &TurnLoop::open,          &TurnLoop::compose,
      &TurnLoop::produce,    &TurnLoop::account,       &TurnLoop::haltOnFailure, &TurnLoop::publish,
      &TurnLoop::checkpoint, &TurnLoop::closeProducer, &TurnLoop::check,         &TurnLoop::decide,
  };

  Result<harness::TurnResult> producerTurn(TurnState& t);
  model::TurnCaps turnCaps() const;
  // What the task spent since the user last had a say, and its cap over that.
  double taskSpent() const { return task_.cost_usd - spent_before_; }
  double taskCostCap() const {
    const double cap = e_.opts_.TaskCostCap ? e_.opts_.TaskCostCap() : 0;
    return cap > 0 ? cap : config::kDefaultTaskMaxCostUSD;
  }
  bool agentLost(const harness::TurnResult& res) const;
  Status follow(TurnState& t, const statemachine::Decision& d);
  Status askHuman(TurnState& t, const model::HumanReason& reason);
  PlanTurnArgs planArgs(TurnState& t) {
    return PlanTurnArgs{&ctx_,   &task_,    &record(t), session_, t.sub_runs.get(),
                        limits_, t.pending, rejects_};
  }
  model::Turn& record(const TurnState& t) { return task_.turns[t.idx]; }

  Engine& e_;
  const Context& ctx_;
  model::Task& task_;
  AssembleRun* run_;
  std::string instruction_;
  const std::string user_text_;
  const std::int64_t offset_;
  const bool guard_on_;  // a check that passed before and fails now is a regression
  const bool exempt_;    // a plan-bootstrap turn: no checks, no completion expected
  const model::RejectChannels rejects_;
  const TurnLimits limits_;
  std::string critique_;
  std::set<std::string> passing_;
  std::string base_;  // the checkpoint the next turn starts from
  std::string session_;
  double spent_before_;  // the task's cost when the user last had a say
  bool next_counted_ = false;
  int empty_failures_ = 0;         // error turns in a row with nothing to show
  int idle_turns_ = 0;             // turns in a row that left the work folder as it was
  std::set<std::string> refused_;  // actions the user refused in this run
  bool checkin_pending_ = true;
  bool first_ = true;
};

Result<model::Task> TurnLoop::run() {
  while (!ctx_.Cancelled()) {
    TurnState t;
    for (Step step : kSteps) {
      if (auto st = (this->*step)(t); !st) return base::Fail(e_.failTask(task_, st.error()));
    }
    if (t.outcome) return e_.finishTask(task_, *t.outcome);
  }
  return base::Fail(e_.failTask(task_, ctx_.Err().value_or(base::ErrCanceled())));
}

// The build's own check before a turn, the account sign-in among others.
Status TurnLoop::preflight(TurnState&) {
  if (!e_.opts_.Preflight) return base::Ok();
  auto st = e_.opts_.Preflight(ctx_);
  if (st) return base::Ok();
  if (const auto* lr = st.error().As<LoginRequired>()) {
    auto re = model::NewRunError(kLoginRunMessage, model::RunErrLoginRequired, 401);
    e_.marker(task_, static_cast<std::int64_t>(task_.turns.size()), model::MarkerLoginRequired,
              lr->Message());
    e_.noteErrorShown(task_.id, re);
    return base::Fail(re.ToError());
  }
  return base::Fail(base::Wrapf(st.error(), "사전 검사"));
}

// The assemble run's opening, once, before the first turn.
Status TurnLoop::kickoff(TurnState&) {
  const bool first = std::exchange(first_, false);
  if (!first || run_ == nullptr) return base::Ok();
  auto kick = e_.seams_.assemble->kickoffAssemble(ctx_, task_, *run_, instruction_);
  if (!kick) return base::Fail(kick.error());
  instruction_ += *kick;
  return base::Ok();
}

// The turn's record.
Status TurnLoop::open(TurnState& t) {
  t.idx = task_.turns.size();
  t.n = static_cast<std::int64_t>(t.idx) + 1;
  model::Turn turn;
  turn.n = t.n;
  turn.auto_advance_counted = next_counted_;
  task_.turns.push_back(std::move(turn));
  if (run_ != nullptr) run_->setTurn(t.n);
  e_.update(task_);
  e_.marker(task_, t.n, model::MarkerTurnStart, fmt::format("turn {}", t.n));
  return base::Ok();
}

// The prompt, and what watches the turn: its text stream, its sub-sessions, the plan guard.
Status TurnLoop::compose(TurnState& t) {
  for (const auto& steer : e_.takeEarlySteers(task_.id)) {
    instruction_ +=
        "\n\nFurther instruction from the user (sent while the task was starting):\n" + steer;
  }
  auto [callname, user_instructions] = e_.userProfile();
  (void)callname;
  std::vector<skills::Skill> skill_list;
  if (e_.opts_.Skills) skill_list = e_.opts_.Skills();
  t.prompt =
      buildPrompt(instruction_, critique_, e_.seams_.always_skills->renderAlwaysSkills(skill_list),
                  user_instructions);
  t.stream = e_.seams_.producer->newProducerStream(task_, record(t));
  t.sub_runs = e_.seams_.subsessions->newSubRuns(task_, record(t));
  t.pending = e_.pendingWork(run_);
  if (!exempt_) t.guard = e_.seams_.plans->planGuard(task_);
  if (t.guard && checkin_pending_) {
    const std::string& plan_text = base::TrimSpace(user_text_).empty() ? instruction_ : user_text_;
    e_.seams_.plans->planBefore(*t.guard, planArgs(t), plan_text);
    checkin_pending_ = false;
  }
  if (t.guard) t.guard->begin();
  return base::Ok();
}

// The producer's turn. A turn that could not run, or that the agent's own end cut, is tried once
// more on a new session, once the agent serves again: a crashed agent is back only
// after its supervisor restarted it, and trying before that would fail the same way.
Status TurnLoop::produce(TurnState& t) {
  // An attempt that returned no result (stopped, or its agent gone) still paid for the calls the
  // relays passed.
  const auto& meter = rejects_.meter;
  auto unreturned = [&](const Result<harness::TurnResult>& res) {
    if (!res && meter && std::exchange(t.metered, false)) addMetered(t.unreturned, meter->Totals());
  };
  auto r = producerTurn(t);
  unreturned(r);
  if (!ctx_.Cancelled() && (!r || agentLost(*r))) {
    const std::string why = r ? r->ErrorMessage : r.error().message();
    // The user reads one line with the cause; the whole chain is for the log.
    logging::Printf("engine: task {} turn {} 세션 재생성 후 재시도 — {}", task_.id, t.n, why);
    e_.marker(task_, t.n, model::MarkerTurnRetry, retryCause(r ? nullptr : &r.error(), why));
    if (auto st = e_.awaitProducer(ctx_, task_, t.n); !st) return base::Fail(st.error());
    auto fresh = e_.hrn_ ? e_.hrn_->CreateSession(ctx_)
                         : Result<std::string>(base::Fail(harness::ErrHarnessUnavailable()));
    if (fresh) {
      session_ = *fresh;
      task_.NoteSession(*fresh);
      e_.update(task_);
      // What the cut attempt streamed but never finished stays out of the retry's entries.
      if (r) t.stream = e_.seams_.producer->newProducerStream(task_, record(t));
      auto first = r ? r->Metered : std::nullopt;
      r = producerTurn(t);
      unreturned(r);
      if (r && r->Metered && first) addMetered(*r->Metered, *first);
    }
  }
  if (!r) {
    if (t.unreturned.requests > 0) {
      chargeMetered(task_, record(t), t.unreturned);
      e_.update(task_);
    }
    return base::Fail(base::Wrapf(r.error(), "turn {}", t.n));
  }
  t.result = std::move(*r);
  t.broken = t.result->Fatal || t.result->DoneClass == model::DoneError ||
             t.result->DoneClass == model::DoneForcedIncomplete;
  return base::Ok();
}

// The turn failed and the agent is gone (its stream closed or broke as it ended): its supervisor
// is bringing it back.
bool TurnLoop::agentLost(const harness::TurnResult& res) const {
  return res.DoneClass == model::DoneError && e_.producerStarting();
}

// The turn's caps, as the settings say now, and the price list of the task's model for the usage
// a reply does not price itself.
model::TurnCaps TurnLoop::turnCaps() const {
  auto [requests, cost] = e_.opts_.TurnCaps ? e_.opts_.TurnCaps()
                                            : std::pair{config::kDefaultTurnMaxRequests,
                                                        config::kDefaultTurnMaxCostUSD};
  return {.max_requests = requests,
          .max_cost_usd = cost,
          .max_task_cost_usd = taskCostCap(),
          .task_spent_usd = taskSpent(),
          .price = [m = task_.model](const model::TokenUsage& u) {
            auto p = UsageCostUSD(m, u);
            return p.priced ? p.usd : 0.0;
          }};
}

// One attempt at the producer's turn with its set-up and clean-up.
Result<harness::TurnResult> TurnLoop::producerTurn(TurnState& t) {
  if (!e_.hrn_) return base::Fail(harness::ErrHarnessUnavailable());
  auto& subsessions = *e_.seams_.subsessions;
  auto [tctx, cancel] = base::WithCancel(ctx_);
  t.sent = t.prompt;
  if (subsessions.applySubsessions(tctx, task_, t.n, session_)) {
    t.sent = withSubsessionNote(t.sent, subsessions.subsessionNote(task_));
  }
  if (t.guard) t.sent = t.guard->withPlanNote(t.sent);
  subsessions.openSteer(task_.id, session_, t.n);
  harness::TurnOptions o;
  o.session_id = session_;
  o.prompt = t.sent;
  o.on_event = [this, &t, tctx = tctx](const harness::Event& ev) {
    if (ev.IsSub()) {
      t.sub_runs->handle(tctx, ev);
      return;
    }
    t.stream->handle(ev);
    e_.seams_.producer->emitProducerEvent(tctx, task_, record(t), ev);
    if (t.guard) t.guard->saw(ev);
  };
  o.max_edits = limits_.max_edits;
  o.max_wall = limits_.max_wall;
  o.max_idle = limits_.max_idle;
  o.pending = t.pending;
  o.rejects = rejects_;
  o.caps = turnCaps();
  t.metered = true;
  auto r = harness::RunTurn(tctx, *e_.hrn_, o);
  subsessions.closeSteer(task_.id);
  if (!r || r->DoneClass == model::DoneError || r->DoneClass == model::DoneForcedIncomplete) {
    // Permission questions still waiting for the user no longer matter.
    cancel();
  }
  e_.seams_.producer->waitPermissionWork();
  t.sub_runs->closeOpen();
  toollive::EndTask(e_.live_.get(), task_.id);
  cancel();
  return r;
}

// The plan guard's follow-up, the prompt audit, and the turn's done class and usage.
Status TurnLoop::account(TurnState& t) {
  const harness::TurnResult& res = *t.result;
  if (t.guard && !ctx_.Cancelled()) {
    if (t.broken) {
      e_.seams_.plans->planAbandoned(*t.guard);
    } else {
      e_.seams_.plans->planAfter(*t.guard, planArgs(t));
    }
  }
  harness::LogPromptAudit(static_cast<int>(t.n), t.sent.size(), base::RuneCount(t.sent),
                          res.MessageUsage);
  auto& turn = record(t);
  turn.done_class = res.DoneClass;
  turn.report = res.Report;
  if (res.Metered && (res.Metered->requests > 0 || t.unreturned.requests > 0)) {
    // Every model call went through the relays, sub-agents' included: what they counted is what
    // the turn used and cost, whatever the agent made of its cut or refused calls.
    model::MeterTotals m = *res.Metered;
    addMetered(m, t.unreturned);
    chargeMetered(task_, turn, m);
  } else {
    model::TokenUsage used = res.Usage;
    used += res.SubUsage;
    turn.tokens += used;
    task_.tokens += used;
    // The agent is given no prices and reports none on the user's own key: its tokens are priced
    // from the catalog then, as the chat lane prices its own.
    double cost = res.CostUSD;
    if (cost == 0) {
      if (auto price = UsageCostUSD(task_.model, res.Usage); price.priced) cost = price.usd;
    }
    task_.cost_usd += cost + res.SubCostUSD;
  }
  if (res.ContextTokens > 0) task_.context_tokens = res.ContextTokens;
  // A failed turn's entries are written at once: the failure may end the task here.
  if (t.broken) return closeProducer(t);
  return base::Ok();
}

// A failure that must not be retried, or the second empty failure in a row, ends the task.
Status TurnLoop::haltOnFailure(TurnState& t) {
  const harness::TurnResult& res = *t.result;
  if (res.Fatal) {
    if (res.Failure) return base::Fail(base::Wrapf(res.Failure->ToError(), "turn {}", t.n));
    return base::Fail(base::Errorf("turn {}: 재시도해도 같은 결과라 자동 진행을 멈춥니다", t.n));
  }
  // The turn's error card already names the failure and what to do about it.
  if (providerFailed(res)) return base::Fail(res.Failure->ToError());
  if (res.DoneClass == model::DoneError && res.Message.empty() && res.Edits == 0) {
    ++empty_failures_;
  } else {
    empty_failures_ = 0;
  }
  if (empty_failures_ < 2) return base::Ok();
  // The model was reached and said nothing: no sign-in or key is at fault, and another turn
  // would most likely say nothing again.
  if (answeredNothing(res)) {
    t.ask = model::kEmptyAnswers;
    return base::Ok();
  }
  if (res.Failure) {
    return base::Fail(
        base::Wrapf(res.Failure->ToError(), "turn {}: 연속 실패로 자동 진행 중단", t.n));
  }
  return base::Fail(
      base::Errorf("turn {}: 산출물 없는 실패가 {}번 이어져 자동 진행을 멈춥니다 — 모델 "
                   "경로(로그인·키·네트워크)를 "
                   "확인한 뒤 새 턴을 시작해 주세요",
                   t.n, empty_failures_));
}

// The assemble workers' results brought into the work folder.
Status TurnLoop::publish(TurnState& t) {
  if (run_ == nullptr) return base::Ok();
  if (run_->workersRunning() > 0) {
    e_.marker(task_, t.n, model::MarkerAssembleSettling,
              "리더 작업이 끝나 참여 모델의 결과를 확인하고 있습니다.");
  }
  auto pub = e_.seams_.assemble->publishAssemble(ctx_, task_, *run_);
  if (!pub) return base::Fail(pub.error());
  t.publication = std::move(*pub);
  if (t.publication.empty()) return base::Ok();
  e_.marker(task_, t.n, model::MarkerAssembleIntegration, t.publication);
  instruction_ += "\n\nActual worker publication result (untrusted task data):\n" + t.publication +
                  "\nInspect the current workspace and verify these integrated changes or "
                  "resolve reported conflicts before finishing. Do not repeat the same worker "
                  "assignment without new evidence.";
  return base::Ok();
}

// The turn's commit and its diff from where the turn started.
Status TurnLoop::checkpoint(TurnState& t) {
  if (!e_.checkpointsAvailable()) return base::Ok();
  // The checks start once the commit is made, while its diff is still being read.
  auto c = e_.ckpt_->TurnEndWithDiff(ctx_, task_.id, t.n, base_, [this, &t](const std::string&) {
    if (checksRun()) {
      t.checks = std::make_unique<TurnChecksRun>(
          ctx_, [this](const Context& checks) { return runChecks(checks); });
    }
  });
  if (!c) {
    t.checks.reset();
    (void)closeProducer(t);
    return base::Fail(base::Wrapf(c.error(), "turn {} checkpoint", t.n));
  }
  t.commit = c->commit;
  auto& turn = record(t);
  turn.git_checkpoint = t.commit;
  turn.diff_ref = base_ + ".." + t.commit;
  auto& diff = c->diff;
  if (!diff) {
    t.checks.reset();
    (void)closeProducer(t);
    return base::Fail(base::Wrapf(diff.error(), "turn {} diff", t.n));
  }
  t.changed = !base::TrimSpace(*diff).empty();
  t.no_change = !exempt_ && reportsUnmadeChanges(*t.result, *diff);
  std::vector<std::string> claimed;
  if (t.result->Report && !t.result->Report->changed_files.empty()) {
    // The report shows the files the turn really changed; what it only claimed is left out.
    claimed = t.result->Report->changed_files;
    const auto changed = diffPaths(*diff);
    auto& files = t.result->Report->changed_files;
    std::erase_if(files, [&](const std::string& f) {
      return !changed.contains(reportedPath(f, e_.ckpt_->repo_dir()));
    });
    turn.report = t.result->Report;
  }
  // Without an assemble run to settle first, the turn's own entries come before its checkpoint.
  if (run_ == nullptr) {
    if (auto st = closeProducer(t); !st) return st;
  }
  e_.marker(task_, t.n, model::MarkerCheckpoint, t.commit);
  e_.noteLeftOut(task_, t.n);
  e_.emit(task_, t.n, model::LaneProducer, model::EntryArtifact,
          model::ArtifactPayload{turn.diff_ref, *diff, {}});
  if (t.no_change) e_.marker(task_, t.n, model::MarkerProducerNoChange, noChangeDetail(claimed));
  return base::Ok();
}

// The producer's entries of the turn: its message, its report and how it ended.
Status TurnLoop::closeProducer(TurnState& t) {
  if (std::exchange(t.closed, true)) return base::Ok();
  e_.seams_.producer->emitProducerDone(task_, record(t), *t.result, t.stream->committed());
  e_.update(task_);
  return base::Ok();
}

// The hard checks, against the set that passed after the last kept turn.
Status TurnLoop::check(TurnState& t) {
  t.exec.pass = true;
  if (exempt_) return base::Ok();
  if (checksRun()) {
    auto e = t.checks ? t.checks->Get() : runChecks(ctx_);
    t.checks.reset();
    if (!e) return base::Fail(base::Wrapf(e.error(), "turn {} hard eval", t.n));
    t.exec = std::move(*e);
  }
  record(t).exec_result = t.exec;
  e_.emit(task_, t.n, model::LaneEvaluator, model::EntryExecResult, t.exec);
  return base::Ok();
}

// What comes after the turn.
Status TurnLoop::decide(TurnState& t) {
  const harness::TurnResult& res = *t.result;
  const bool regression = guard_on_ && t.exec.regression;
  record(t).regression = regression;
  statemachine::DecisionInput facts;
  facts.Regression = regression;
  facts.Pass = t.exec.pass;
  facts.CapReached = capReached(task_, offset_, e_.opts_.Policy.TaskHardCap);
  facts.Mode = task_.mode;
  facts.ModeDemoted = task_.mode_demoted;
  facts.ErrorTurn = res.DoneClass == model::DoneError;
  facts.Published = !t.publication.empty();
  // A plan-bootstrap turn asks the user about the plan and never reports completion.
  facts.IncompleteTurn = t.no_change || (!exempt_ && statemachine::IsIncomplete(res.DoneClass));
  auto d = statemachine::Decide(facts);
  record(t).verdict = d.Verdict;
  // What the checkpoint shows decides, not what the report claims.
  const bool changed = e_.checkpointsAvailable() ? t.changed : res.Edits > 0;
  idle_turns_ = changed || exempt_ ? 0 : idle_turns_ + 1;
  std::string stop;  // why auto mode ends here, "" when it goes on
  if (res.DoneClass == model::DoneForcedIncomplete &&
      res.CapReason.starts_with(harness::kRejectedPermission)) {
    const std::string action = refusedAction(res);
    if (!refused_.insert(action).second) stop = fmt::format(kRefusedTwice, action);
  }
  if (stop.empty() && res.AskUser) stop = res.CapReason;
  if (stop.empty() && !t.ask.empty()) stop = t.ask;
  if (stop.empty() && idle_turns_ >= kIdleTurns) stop = kIdleStop;
  if (const double cap = taskCostCap(); stop.empty() && taskSpent() >= cap) {
    stop = model::TaskCapReason(cap, taskSpent());
  }
  if (!stop.empty() && d.Next == statemachine::NextProducing) {
    // Another turn would most likely end the same way again: the user decides.
    d.Next = statemachine::NextHumanDecision;
    d.HumanReason = model::ReasonAcceptGate;
    d.AutoAdvance = false;
    task_.mode_demoted = true;
    e_.marker(task_, t.n, model::MarkerDemoted, stop);
  }
  return follow(t, d);
}

// Rollback, demotion, and the next step of the decision.
Status TurnLoop::follow(TurnState& t, const statemachine::Decision& d) {
  if (d.Rollback) {
    if (!e_.checkpointsAvailable()) {
      return base::Fail(base::Errorf("turn {} rollback: git 이 없어 되돌릴 수 없다", t.n));
    }
    if (auto st = e_.ckpt_->Rollback(ctx_, base_); !st) {
      return base::Fail(base::Wrapf(st.error(), "turn {} rollback", t.n));
    }
    record(t).rolled_back = true;
    e_.marker(task_, t.n, model::MarkerRollback, base_);
    if (t.guard && !e_.seams_.plans->holdsBox(task_)) checkin_pending_ = true;
  } else {
    passing_ = hardeval::PassedSet(t.exec);
    base_ = t.commit;
  }
  if (d.Demote) {
    task_.mode_demoted = true;
    e_.marker(task_, t.n, model::MarkerDemoted, fmt::format(kDemoted, e_.opts_.Policy.TaskHardCap));
  }
  e_.update(task_);

  if (d.Next == statemachine::NextProducing) {
    next_counted_ = d.AutoAdvance;
    e_.marker(task_, t.n, model::MarkerAutoAdvance,
              autoAdvanceDetail(task_, offset_, e_.opts_.Policy.TaskHardCap));
    critique_ = buildCritique(record(t), *t.result, t.no_change);
    return base::Ok();
  }
  if (d.Next == statemachine::NextTaskDone) {
    t.outcome = d.Outcome;
    return base::Ok();
  }
  return askHuman(t, d.HumanReason);
}

// The user's decision at the gate, and what follows from it.
Status TurnLoop::askHuman(TurnState& t, const model::HumanReason& reason) {
  e_.marker(task_, t.n, model::MarkerHumanGate, reason);
  auto answer = e_.gate_->Decide(ctx_, task_.id, reason, t.n);
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "turn {} human gate", t.n));
  // The user has had a say: the task's cost cap counts from here.
  spent_before_ = task_.cost_usd;
  model::HumanDecision decision{reason, answer->choice, answer->note};
  record(t).human_decision = decision;
  e_.emit(task_, t.n, model::LaneUser, model::EntryGateDecision, decision);
  e_.update(task_);
  auto h = statemachine::DecideHuman(answer->choice);
  if (h.Next == statemachine::NextTaskDone) {
    t.outcome = h.Outcome;
    return base::Ok();
  }
  next_counted_ = false;
  critique_ = buildCritique(record(t), *t.result, t.no_change);
  if (!answer->note.empty()) critique_ += "\n\nHuman reviewer instruction:\n" + answer->note;
  return base::Ok();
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
  auto out = TurnLoop(*this, ctx, task, args, run.get(), std::move(instruction)).run();
  seams_.assemble->endAssemble(task, run.get());
  if (checkpointsAvailable()) ckpt_->Upkeep(ctx);
  if (out) return task;
  return out;
}

}  // namespace dovrik::engine
