// The run of one instruction: the setting's checks, opening and closing, the paragraph that tells
// the lead model about it, and the consultation entry points of both lanes.
#include <cmath>

#include <fmt/format.h>

#include "assemble/internal.h"
#include "base/id.h"
#include "base/utf8.h"
#include "engine/prompts.h"

namespace dovrik::assemble {

namespace {

// A run begins with checks of the setting and a plan budget, becomes the assembler's single active
// run, serves consultations from the code or chat lane, and ends by adding its tokens and cost to
// the task. The active pointer is guarded by the assembler's mutex, while the run's counts, staged
// workers and published paths are guarded by its own. Each successful startActivity needs one
// finishActivity, because ending a run waits for the started work to drain. Both lanes pass
// through the same request checks before a worker starts, but the chat lane also publishes at
// once.
constexpr char kNoModels[] = "어셈블에 사용할 모델이 없습니다";
constexpr char kExpired[] = "어셈블 실행이 만료되었습니다";
constexpr char kRunEnded[] = "어셈블 실행이 끝났습니다";
constexpr char kNoCollaboratorCall[] = "이번 작업에서는 추가 모델 검토가 실행되지 않았습니다.";
constexpr std::size_t kInstructionMax = 4000;
// The limits here count bytes, so a question in Korean, at three bytes a character, reaches this
// one after about 1,333 characters.
constexpr std::size_t kQuestionMax = 4000;
constexpr std::size_t kContextMax = 24000;

const std::set<std::string, std::less<>> kRoles = {"implement", "plan",     "design",
                                                   "review",    "research", "alternative"};

// NaN compares false with both bounds and would pass without the finite test. Zero is accepted
// because prompt() reads a zero weekly share as not set.
bool badShare(double v) { return !std::isfinite(v) || v < 0 || v > 100; }

std::string join(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ", "));
}

constexpr std::string_view kPromptParagraph =
    "Before your normal execution the engine runs a kickoff pass; once its actual record is "
    "supplied, use its assignments and proposals as the starting plan and do not repeat the "
    "kickoff. Use assemble_consult for concrete planning, design and evidence tasks and for "
    "ongoing collaboration, choosing the model, the role and the deliverable; the engine "
    "authorises each call against the user's budget. One participant is enough when it is "
    "enough; add a second when it is useful. Ask follow-up questions when new evidence, open "
    "issues or changes warrant them, never identical repeats. Share task evidence and artifacts, "
    "never private reasoning. Collaborators run their own tool loops. For file work give tools "
    "and exact write_paths; the engine stages those files and publishes them at safe boundaries "
    "after version and permission checks. You keep the shell and desktop tools and must verify "
    "integrated changes; never claim a staged file as published and never copy staged changes "
    "onto the originals by hand. Explain which proposals you adopted or rejected and any open "
    "disagreement. Your initial planning call also uses the collaboration budget, while the call "
    "limit counts only participant calls. When a call fails or the budget runs out, say so and go "
    "on with your own work; never simulate a meeting or claim work that was not done.\n";

}  // namespace

// ---- slots ----

Status Slots::acquire(const Context& ctx) {
  while (true) {
    // The event is copied under the same lock as the count, so a release that comes between the
    // unlock and the wait fires the very event this waiter holds, and no wakeup is lost.
    base::EventPtr changed;
    {
      std::lock_guard lock(mu_);
      // Tested before the count, so a caller whose context has ended does not take a slot even
      // when one is free.
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (free_ > 0) {
        --free_;
        return base::Ok();
      }
      changed = changed_;
    }
    base::Select().On(*changed, [] {}).On(ctx.Done(), [] {}).Wait();
  }
}

void Slots::release() {
  base::EventPtr fired;
  {
    std::lock_guard lock(mu_);
    ++free_;
    // Each release retires the current event and puts in a fresh one for later waiters. All
    // holders of the old event wake and compete for the slot; the losers loop and wait on the new
    // event. Firing happens after the unlock, so the woken ones do not run straight into a held
    // mutex.
    fired = std::exchange(changed_, std::make_shared<base::Event>());
  }
  fired->Fire();
}

// ---- the run's own operations ----

Run::~Run() {
  // The function is empty for a run that beginAssemble did not set up.
  if (cancel) cancel();
}

std::string Run::prompt() {
  std::string call_sentence =
      config.max_calls == 0
          ? "Automatic: you decide when further collaboration is useful; there is no separate "
            "collaborator-call count limit"
          : fmt::format(
                "User-selected limit: at most {} calls total across all collaborators "
                "for this instruction",
                config.max_calls);
  std::string budget_sentence;
  if (plan) {
    // The weekly share wins when it is set; otherwise a fifth of the plan share is shown, so a
    // plan share of 10% reads as 2% of the week.
    double share =
        config.max_week_percent != 0 ? config.max_week_percent : config.max_plan_percent / 5;
    // Dividing the limit by the rate turns it into dollars: 500 milli at 100 milli per dollar
    // prints $5.0000. The rate must be above zero whenever a plan is set.
    budget_sentence = fmt::format(
        "Plan reviews may use up to {:.4g}% of the full weekly allowance, clamped to the "
        "remaining allowance (estimated USD equivalent: ${:.4f}). BYOK reviews have a separate "
        "${:.4f} budget",
        share, static_cast<double>(plan->limit_milli) / plan->milli_per_usd, config.max_cost_usd);
  } else {
    budget_sentence = fmt::format("Estimated model cost ceiling for this instruction: ${:.4f}",
                                  config.max_cost_usd);
  }
  return fmt::format(
             "\n\nAssemble is ON. You are the selected lead model. Active run_id: {}.\nAllowed "
             "collaborators: {}. Available worker tools: {}. {}. {} (separate from your normal "
             "execution). Existing task/tool-loop controls still apply.\n",
             id, join(config.models), join(worker_tools), call_sentence, budget_sentence) +
         std::string(kPromptParagraph);
}

int Run::workersRunning() { return workers_looping.load(); }

harness::PendingWork Run::pendingWork() {
  std::lock_guard lock(mu);
  // The event is created on first use. The flag and the event are taken under one lock, so any
  // change after this reading fires the event handed out with it.
  if (!work_changed) work_changed = std::make_shared<base::Event>();
  return {active_count > 0, work_changed};
}

// The caller holds mu. One event announces one change: the old one is fired and replaced, so
// whoever waits again must fetch the new event through pendingWork().
void Run::notifyActivityLocked() {
  if (work_changed) work_changed->Fire();
  work_changed = std::make_shared<base::Event>();
}

Status Run::startActivity() {
  std::lock_guard lock(mu);
  // endAssemble sets closed under this same mutex, so no activity can be added once it has begun
  // to wait for the active ones.
  if (closed || ctx.Err()) return base::Fail(base::Error(kRunEnded));
  active.Add();
  ++active_count;
  notifyActivityLocked();
  return base::Ok();
}

void Run::finishActivity() {
  {
    std::lock_guard lock(mu);
    --active_count;
    notifyActivityLocked();
  }
  // Done comes last because endAssemble may go on as soon as it is called; the count and the event
  // must be settled by then.
  active.Done();
}

void Run::cleanupWorkers() {
  std::vector<std::shared_ptr<Worker>> list;
  {
    std::lock_guard lock(mu);
    // Taken out under the lock but closed after it, so removing staging folders does not hold up
    // others who need mu.
    list.swap(staged);
  }
  for (auto& w : list) w->close();
}

// ---- checks, opening and closing ----

Status Assembler::ValidateAssemble(const std::optional<model::AssembleConfig>& config,
                                   const std::string& model_id, const std::string& kind) {
  // An absent or disabled setting is valid; beginAssemble repeats this test and then returns an
  // empty run.
  if (!config || !config->enabled) return base::Ok();
  const chat::Registry* reg = e_.chatModels();
  if (reg == nullptr) return base::Fail(base::Error(kNoModels));
  std::string lead = model_id;
  // A code task's lead must be among the engine's code models, a chat task's lead in the chat
  // registry. An empty id stands for the lane's default in both cases.
  if (kind == model::KindCode) {
    if (lead.empty()) lead = e_.codeDefaultModel();
    if (!e_.codeModels().contains(lead)) {
      return base::Fail(base::Error("진행 모델을 다시 선택해 주세요"));
    }
  } else {
    if (lead.empty()) lead = reg->DefaultID();
    if (reg->Find(lead) == nullptr)
      return base::Fail(base::Error("진행 모델을 다시 선택해 주세요"));
  }
  const auto& c = *config;
  if (c.models.empty() || c.models.size() > 2) {
    return base::Fail(base::Error("참여 모델을 1~2개 선택해 주세요"));
  }
  if (c.max_calls < 0 || c.max_calls > 8) {
    return base::Fail(base::Error("검토 횟수는 자동(0) 또는 1~8회를 선택해 주세요"));
  }
  if (badShare(c.max_week_percent) || badShare(c.max_plan_percent)) {
    return base::Fail(
        base::Error("플랜 검토 예산은 주간 한도의 0% 초과 100% 이하로 선택해 주세요"));
  }
  if (!std::isfinite(c.max_cost_usd) || c.max_cost_usd <= 0 || c.max_cost_usd > 5) {
    return base::Fail(base::Error("추가 검토 추정 비용 한도는 $0 초과 $5 이하입니다"));
  }
  // Starting the set with the lead lets one insertion catch both mistakes: with lead "a", the list
  // "a" fails at once and "b", "b" fails at its second entry.
  std::set<std::string> seen = {lead};
  for (const auto& m : c.models) {
    if (!seen.insert(m).second) {
      return base::Fail(base::Error("참여 모델은 진행 모델과 서로 달라야 합니다"));
    }
    const chat::ModelInfo* info = reg->Find(m);
    if (info == nullptr || info->source == "demo") {
      return base::Fail(base::Errorf("참여 모델 {}을 사용할 수 없습니다", m));
    }
    // The usage is empty because the amount does not matter here, just whether the model has known
    // rates; without them the dollar ceiling could not be applied.
    if (!engine::UsageCostUSD(m, model::TokenUsage{}).priced) {
      return base::Fail(
          base::Errorf("{}의 요율을 알 수 없어 검토 비용 상한을 적용할 수 없습니다", m));
    }
  }
  return base::Ok();
}

Result<std::shared_ptr<engine::AssembleRun>> Assembler::beginAssemble(
    const Context& ctx, model::Task& task, const std::string& instruction, std::int64_t turn) {
  if (auto st = ValidateAssemble(task.assemble, task.model, task.kind); !st) {
    return base::Fail(st.error());
  }
  // A null run with success means the feature is off. endAssemble and assembleCreatedFiles both
  // accept null.
  if (!task.assemble || !task.assemble->enabled) return std::shared_ptr<engine::AssembleRun>();
  model::AssembleConfig config = *task.assemble;
  std::vector<std::string> models = config.models;
  // The lead is added because its planning call draws on the same budget as the participants.
  models.push_back(task.model);
  auto plan = assemblePlanBudget(ctx, config, models);
  if (!plan) return base::Fail(plan.error());

  auto run = std::make_shared<Run>();
  // The run gets a child context: ending the run leaves the caller's context alone, while
  // canceling the caller also stops the run.
  std::tie(run->ctx, run->cancel) = base::WithCancel(ctx);
  run->id = base::NewID();
  run->task_id = task.id;
  run->leader = task.model;
  run->instruction = BoundedCut(instruction, kInstructionMax);
  run->kind = task.kind;
  run->config = std::move(config);
  run->turn = turn;
  run->plan = *plan;
  run->worker_tools = {"read_file", "list_files", "grep_files", "fetch_url", "write_file"};
  if (e_.searchClient() != nullptr) run->worker_tools.push_back("web_search");
  {
    std::lock_guard lock(mu_);
    // Set last, when the run is filled in, because from here on a consultation on another thread
    // can pick it up. It replaces any run that was active before.
    active_ = run;
  }
  return std::shared_ptr<engine::AssembleRun>(run);
}

void Assembler::endAssemble(model::Task& task, engine::AssembleRun* base_run) {
  auto* run = static_cast<Run*>(base_run);
  if (run == nullptr) return;
  {
    std::lock_guard lock(run->mu);
    // Closing comes before the cancel and the wait. If it came later, new work could start while
    // this function was already waiting for the old work to finish.
    run->closed = true;
  }
  run->cancel();
  run->active.Wait();
  // No started activity is left by now. Workers still staged at this point lose their changes
  // unpublished.
  run->cleanupWorkers();
  {
    std::lock_guard lock(mu_);
    // A newer run may have taken the place already, and it must not be cleared by the end of this
    // one.
    if (active_.get() == run) active_.reset();
  }
  std::int64_t calls = 0;
  {
    // The totals are added after the wait, so usage settled by the last finishing calls is
    // included.
    std::lock_guard lock(run->mu);
    task.tokens.prompt += run->tokens.prompt;
    task.tokens.completion += run->tokens.completion;
    task.tokens.cache_hit += run->tokens.cache_hit;
    task.cost_usd += run->cost;
    calls = run->calls;
  }
  if (calls == 0) marker(*run, model::MarkerAssembleNotice, kNoCollaboratorCall);
  e_.update(task);
}

// ---- consultations ----

Result<std::string> Assembler::consultAssemble(const Context& ctx, Run* run,
                                               const AssembleRequest& req) {
  // A request that carries the id of an earlier run is refused even though another run is active.
  if (run == nullptr || req.run_id != run->id) return base::Fail(base::Error(kExpired));
  const auto& allowed = run->config.models;
  if (std::find(allowed.begin(), allowed.end(), req.model) == allowed.end()) {
    return base::Fail(base::Error("사용자가 허용한 참여 모델이 아닙니다"));
  }
  if (!kRoles.contains(req.role)) {
    return base::Fail(base::Error("올바른 협업 역할을 지정해 주세요"));
  }
  // The question is trimmed just for the blank test; its size is taken with the surrounding
  // spaces. An empty context passes.
  if (base::TrimSpace(req.question).empty() || req.question.size() > kQuestionMax ||
      req.context.size() > kContextMax) {
    return base::Fail(base::Error("검토 질문은 4 KB, 전달 자료는 24 KB 이내로 지정해 주세요"));
  }
  const std::string& r = req.reasoning_effort;
  // Empty means that no effort was asked for; a value such as "medium" is refused.
  if (!r.empty() && r != "low" && r != "high" && r != "max") {
    return base::Fail(base::Error("추론 강도는 low, high, max 중에서 지정해 주세요"));
  }
  return runAssembleWorker(ctx, *run, req);
}

Result<std::string> Assembler::ConsultAssemble(const Context& ctx, const AssembleRequest& req) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the run alive for the whole consultation, even if endAssemble
    // clears active_ meanwhile.
    run = active_;
  }
  if (!run || run->kind != model::KindCode) {
    return base::Fail(base::Error(engine::kAssembleNotInCodeTask));
  }
  // Nothing is published here: the worker's staged files wait for a separate publishAssemble call.
  return consultAssemble(ctx, run.get(), req);
}

Result<std::string> Assembler::consultChat(const Context& ctx, model::Task& task,
                                           engine::AssembleRun& base_run,
                                           std::string_view raw_args) {
  auto req = engine::DecodeAssembleRequest(raw_args);
  if (!req) return base::Fail(req.error());
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = active_;
  }
  // The active run must be the very object the caller holds and belong to this task, so a call
  // that outlives its run is turned away.
  if (!run || run.get() != &base_run || run->task_id != task.id || run->kind != model::KindChat) {
    return base::Fail(base::Error(kExpired));
  }
  auto handoff = consultAssemble(ctx, run.get(), *req);
  if (!handoff) return base::Fail(handoff.error());
  // Runs after each successful consultation, so the lead's answer can already build on the
  // integrated files.
  auto pub = publishAssemble(ctx, task, *run);
  if (!pub) return base::Fail(pub.error());
  std::string out = *handoff;
  // Empty text means no worker was staged, since each published worker adds a line that starts
  // with its model.
  if (!pub->empty()) {
    out +=
        "\nActual publication result:\n" + *pub + "\nVerify the integrated files before answering.";
  }
  return out;
}

std::vector<std::string> Assembler::assembleCreatedFiles(engine::AssembleRun* base_run,
                                                         std::vector<std::string> files) {
  auto* run = static_cast<Run*>(base_run);
  if (run == nullptr) return files;
  std::lock_guard lock(run->mu);
  for (const auto& p : run->published) {
    // Paths appended here are searched too, so a file published twice in the run is listed once,
    // after the caller's own files.
    if (std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
  }
  return files;
}

// ---- recording ----

void Assembler::emitPayload(Run& run, const model::AssemblePayload& p) {
  // A bare task with nothing but its id set is enough to address the event. The turn is atomic
  // because setTurn may change it without taking mu.
  model::Task task;
  task.id = run.task_id;
  e_.emit(task, run.turn.load(), model::LaneAssistant, model::EntryAssemble, p);
}

void Assembler::marker(Run& run, const std::string& kind, const std::string& detail) {
  model::Task task;
  task.id = run.task_id;
  e_.marker(task, run.turn.load(), kind, detail);
}

// The engine is held by reference and must outlive the returned object.
std::shared_ptr<engine::Assemble> New(engine::Engine& e) { return std::make_shared<Assembler>(e); }

}  // namespace dovrik::assemble
