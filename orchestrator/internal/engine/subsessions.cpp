/*
 * Decides whether a turn may open sub-sessions and turns the agent's reports about them into child
 * tasks with logs of their own. Before a turn, deny rules go to the harness and a matching note to
 * the prompt. During it, subRuns receives the events: a start creates a child, later events go to
 * that child's stream, and a done event or the end of the turn closes it, with the start and the
 * result also shown in the parent. The steer target and the set of user-stopped sessions are read
 * by other operations too, so each has its own mutex.
 */
#include "engine/subsessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/id.h"
#include "base/utf8.h"
#include "config/reasoning.h"
#include "engine/engine.h"
#include "logging/log.h"
#include "toollive/toollive.h"

namespace dovrik::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kResultLimit = 8000;  // code points of a child's result kept in its record
// One limit for both steps of stopOrphan, the stop and the note to the parent, so each orphan
// delays the end of a turn by about this much at most, provided the harness honours the context.
constexpr auto kOrphanStopLimit = 5s;
constexpr std::string_view kAgentPrefix = "dovrik-";
constexpr std::string_view kDefaultTitle = "하위 세션";
constexpr std::string_view kSubsessionOffDetail =
    "하위 세션 설정을 적용하지 못해 이번 턴은 하위 세션 없이 진행합니다";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Whitespace runs become one blank, with none at either end.
std::string collapseSpace(std::string_view s) {
  // A blank is only noted when seen and written before the next visible character, which is why
  // none ends up at the end. For example, "  a \n b " becomes "a b".
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(s, i, len);
    // Guarantees progress: a decode that consumed nothing would otherwise loop forever.
    if (len == 0) len = 1;
    if (base::IsSpace(r)) {
      // Whitespace before the first visible character is dropped, since there is nothing to
      // separate yet.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// A child's instruction as its log shows it: the text and no attachments.
base::OrderedJson childInstruction(const std::string& text) {
  base::OrderedJson j = base::OrderedJson::object();
  j["text"] = text;
  j["attachments"] = base::OrderedJson::array();
  return j;
}

// Adds tokens only; close() sums the cost separately.
void addUsage(model::TokenUsage& to, const harness::UsagePayload& u) {
  to.prompt += u.prompt;
  to.completion += u.completion;
  to.cache_hit += u.cache_hit;
}

}  // namespace

std::string subStopNote(const std::string& session_id, const std::string& title,
                        const std::string& reason) {
  // The title is collapsed so that a line break in it cannot split the summary line. The reason is
  // followed directly by "It will not report.", so it has to be a complete sentence.
  return fmt::format(
      "<task id=\"{}\" state=\"cancelled\">\n<summary>Background task stopped: {}</summary>\n"
      "<task_error>\n{} It will not report. Whatever it already changed in the workspace is still "
      "there. Do not wait for it.\n</task_error>\n</task>",
      session_id, collapseSpace(title), reason);
}

// ---- rules, note and steer target ----

std::pair<bool, bool> engineSubsessions::pushSubsessions(const Context& ctx,
                                                         const model::Task& task,
                                                         const std::string& session_id) {
  // Returns whether sub-sessions are on and whether they are off because the rules could not be
  // set. Only the second case is worth telling the user, as the others follow from the harness or
  // the task's own setting.
  auto* control = harness::As<harness::SubsessionControl>(e_.harness());
  if (!harness::CanStartSubagents(e_.harness())) return {false, false};
  if (!model::Allowed(task.subsessions)) {
    control->SetSubsessions(session_id, false);
    return {false, false};
  }
  std::vector<harness::PermissionRule> rules;
  for (const auto& agent : e_.subAgents()) {
    // One deny rule for each agent whose model the task rules out; for the rest no rule is sent.
    if (model::Denies(task.subsessions, agent.ModelID)) {
      rules.push_back({"task", agent.Name, "deny"});
    }
  }
  if (auto st = control->SetSessionRules(ctx, session_id, rules); !st) {
    logging::Printf("engine: 하위 세션 규칙 적용 실패(세션 {}): {}", session_id,
                    st.error().message());
    // A failure matters only if something was to be denied. With one denied agent, going on would
    // let it be started, so sub-sessions are switched off; with an empty list nothing is lost and
    // they stay on.
    if (!rules.empty()) {
      control->SetSubsessions(session_id, false);
      return {false, true};
    }
  }
  control->SetSubsessions(session_id, true);
  return {true, false};
}

bool engineSubsessions::applySubsessions(const Context& turn_ctx, model::Task& task,
                                         std::int64_t turn, const std::string& session_id) {
  auto [on, failed] = pushSubsessions(turn_ctx, task, session_id);
  // A cancelled turn can make the rule call fail as well; a marker about settings would then
  // mislead the user.
  if (failed && !turn_ctx.Cancelled()) {
    e_.marker(task, turn, model::MarkerSubsessionOff, std::string(kSubsessionOffDetail));
  }
  return on;
}

std::string engineSubsessions::subsessionNote(const model::Task& task) {
  std::vector<std::string> allowed;
  for (const auto& agent : e_.subAgents()) {
    // The same test as in pushSubsessions, so the agent is not offered a name that its rules deny.
    if (model::Denies(task.subsessions, agent.ModelID)) continue;
    allowed.push_back(fmt::format("{} ({})", base::Quote(agent.Name), agent.Label));
  }
  std::string out =
      "## Sub-sessions\n"
      "You can hand a self-contained piece of work to another model with the `subagent` tool.\n"
      "Each call opens a sub-session that the user watches in the app: it works in the same "
      "folder with a fresh context, in the background. The call returns at once, and the final "
      "report arrives by itself as a `<background-result>` message.\n";
  if (!allowed.empty()) {
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) list += ", ";
      list += allowed[i];
    }
    out += fmt::format(
        "- Pick the model with agent: {}. \"general\" runs on your own model. Use only these.\n",
        list);
  } else {
    out += "- Use agent \"general\", which runs on your own model; no other model is available.\n";
  }
  out +=
      "- `description` is a 3-6 word title in the user's language; `prompt` is a complete brief: "
      "the goal, the files, the constraints and exactly what to report back.\n"
      "- Start independent pieces in one message so they run in parallel. Do not redo delegated "
      "work, and check a report before you rely on it.\n"
      "- Delegate when it helps (independent parallel work, a second model's review, a wide "
      "search); do small steps yourself.\n"
      "- Meanwhile work only on what does not overlap the delegated work, or end your reply. "
      "Never wait, sleep or poll for a report.\n";
  // The management tools are mentioned only where background sub-sessions are in use.
  if (e_.subBackground()) {
    out +=
        "- Manage them with \"dovrik_sub_list\" (what each one is doing), \"dovrik_sub_send\" (a "
        "further instruction to a running one) and \"dovrik_sub_stop\" (stop one); a finished one "
        "gets more work when you call `subagent` again with its `sessionID`.\n";
  }
  return out;
}

std::unique_ptr<SubRuns> engineSubsessions::newSubRuns(model::Task& task, model::Turn& turn) {
  return std::make_unique<subRuns>(*this, task, turn);
}

// There is one target for the whole engine: opening a second replaces the first.
void engineSubsessions::openSteer(const std::string& task_id, const std::string& session_id,
                                  std::int64_t turn) {
  std::lock_guard lock(steer_mu_);
  steer_at_ = {task_id, session_id, turn};
}

void engineSubsessions::closeSteer(const std::string& task_id) {
  std::lock_guard lock(steer_mu_);
  // Compared first so that a late close from one task does not wipe a target that another has
  // opened since.
  if (steer_at_.task_id == task_id) steer_at_ = {};
}

engineSubsessions::steerTarget engineSubsessions::steerAt() {
  std::lock_guard lock(steer_mu_);
  return steer_at_;
}

// The mark outlives this call and waits for finish() or closeOpen(); setting it twice has no
// further effect.
void engineSubsessions::markStopped(const std::string& session_id) {
  std::lock_guard lock(stopped_mu_);
  sub_stopped_.insert(session_id);
}

// Reads and removes the mark in one step, so a single stop explains a single end.
bool engineSubsessions::takeStopped(const std::string& session_id) {
  std::lock_guard lock(stopped_mu_);
  return sub_stopped_.erase(session_id) > 0;
}

// ---- child runs ----

subRuns::~subRuns() {
  // Releases questions still waiting on the user. This includes those of children that finished
  // normally, since close() leaves their ask context in place.
  for (auto& [id, run] : runs_) {
    if (run->ask_cancel) run->ask_cancel(ErrSubsessionEnded());
  }
}

// Null for an unknown session. Otherwise the pointer is good for as long as this object keeps the
// run.
const model::Task* subRuns::child(const std::string& session_id) const {
  auto it = runs_.find(session_id);
  return it == runs_.end() ? nullptr : &it->second->task;
}

// Start, prompt and done events change which children exist or what they are doing; the rest are
// looked up by ev.Sub. A payload that does not decode is dropped, and the child stays as it was.
void subRuns::handle(const Context& turn_ctx, const harness::Event& ev) {
  if (ev.Type == harness::EventSubStarted) {
    harness::SubStartedPayload p;
    if (harness::DecodePayload(ev.Payload, p)) start(p);
    return;
  }
  if (ev.Type == harness::EventSubPrompt) {
    harness::SubPromptPayload p;
    if (harness::DecodePayload(ev.Payload, p)) prompted(p);
    return;
  }
  if (ev.Type == harness::EventSubDone) {
    harness::SubDonePayload p;
    if (harness::DecodePayload(ev.Payload, p)) finish(p);
    return;
  }
  if (ev.Type == harness::EventSubIdle || ev.Type == harness::EventSubWoke) return;
  auto it = runs_.find(ev.Sub);
  // Events that arrive after a child is closed are ignored, so its totals and outcome stay as
  // recorded until it is reopened.
  if (it == runs_.end() || it->second->done) return;
  childEvent(turn_ctx, *it->second, ev);
}

void subRuns::childEvent(const Context& turn_ctx, subRun& run, const harness::Event& ev) {
  if (ev.Type == harness::EventUsage) {
    harness::UsagePayload p;
    if (!harness::DecodePayload(ev.Payload, p) || p.message_id.empty()) return;
    // Usage is kept per message and a newer report replaces the older one. Reports of 100 and then
    // 150 prompt tokens for the same message count as 150, not 250. Reports without an id cannot
    // be matched and are skipped.
    if (!run.usage.contains(p.message_id)) run.usage_order.push_back(p.message_id);
    run.usage[p.message_id] = p;
    return;
  }
  if (ev.Type == harness::EventSessionBusy || ev.Type == harness::EventPermissionReplied) return;
  if (ev.Type == harness::EventSessionError) {
    harness::ErrorPayload p;
    (void)harness::DecodePayload(ev.Payload, p);
    // An error is noted in the child's log but does not end the child; that takes a done event or
    // the end of the turn.
    model::RunError err = p.info ? *p.info : model::NewRunError(p.message, "", 0);
    e_.emit(run.task, run.turn().n, model::LaneEngine, model::EntryEngineMarker,
            model::MarkerPayload{model::MarkerProducerError, err.message, err});
    return;
  }
  if (ev.Type == harness::EventPermissionAsked) {
    harness::PermissionAskedPayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    p.actor = std::string("하위 세션 · ") + run.task.title;
    // Created at the first question and shared by later ones of this child. It derives from the
    // turn's context, so it ends with the turn, or earlier when close() cancels it.
    if (!run.ask_ctx) {
      auto [ctx, cancel] = base::WithCancelCause(turn_ctx);
      run.ask_ctx = ctx;
      run.ask_cancel = cancel;
    }
    // The user answers a child's question in the parent's conversation.
    e_.producer().emitProducerEvent(*run.ask_ctx, parent_, turn_,
                                    harness::MustEvent(harness::EventPermissionAsked, p));
    return;
  }
  run.stream->handle(ev);
  e_.producer().emitProducerEvent(turn_ctx, run.task, run.turn(), ev);
}

// Creates a child for a new session. A session already known is reopened if it had finished; if
// still running, it can only move from foreground to background, and other repeats change nothing.
void subRuns::start(const harness::SubStartedPayload& p) {
  if (p.session_id.empty()) return;
  if (auto it = runs_.find(p.session_id); it != runs_.end()) {
    subRun& run = *it->second;
    if (run.done) {
      reopen(run, p);
    } else if (p.background && !run.background) {
      run.background = true;
      run.task.sub_background = true;
      e_.update(run.task);
    }
    return;
  }

  // Starts from the parent's model and prefers the id the agent reports. If "provider/model"
  // matches a configured code model, that model's own id is used; with no match the reported id
  // stays.
  std::string model_id = parent_.model;
  if (!p.model_id.empty()) {
    model_id = p.model_id;
    const std::string ref = p.provider_id + "/" + p.model_id;
    for (const auto& [id, r] : e_.codeModels()) {
      if (r == ref) {
        model_id = id;
        break;
      }
    }
  }
  std::string reasoning;
  // Prefixed agents get the default reasoning of their model. Others inherit the parent's only on
  // the same model, and otherwise it stays empty.
  if (p.agent.starts_with(kAgentPrefix)) {
    reasoning = config::ResolveReasoning(model_id, "code", "");
  } else if (model_id == parent_.model) {
    reasoning = parent_.reasoning;
  }

  auto run = std::make_unique<subRun>();
  model::Task& child = run->task;
  child.id = base::NewID();
  child.kind = model::KindCode;
  child.parent_id = parent_.id;
  child.title = trimmed(p.title);
  if (child.title.empty()) child.title = kDefaultTitle;
  child.sub_agent = p.agent;
  child.sub_state = model::SubRunning;
  child.sub_background = p.background;
  child.instruction = p.prompt;
  child.model = model_id;
  child.mode = parent_.mode;
  child.repo_dir = parent_.repo_dir;
  child.reasoning = reasoning;
  child.final_outcome = model::OutcomePending;
  child.NoteSession(p.session_id);
  model::Turn first;
  first.n = 1;
  // The turn has to exist before run->turn() is used to build the stream below.
  child.turns.push_back(std::move(first));
  run->background = p.background;
  // Kept so that prompted() can recognise the agent's echo of this text.
  run->brief = p.prompt;
  run->stream = std::make_unique<producerStream>(e_, run->task, run->turn());
  // Stays valid after the move into the map, since only the owning pointer changes hands.
  subRun& r = *run;
  runs_[p.session_id] = std::move(run);
  // Appended only for new sessions; a reopened child keeps its place, so closeOpen() visits it
  // once.
  order_.push_back(p.session_id);

  // The child's task goes out before its first log entry and before the parent's activity, both of
  // which refer to its id.
  e_.update(r.task);
  delegatePlanBox(e_, &parent_, &r.task);
  e_.emit(r.task, 0, model::LaneUser, model::EntryUserInstruction, childInstruction(p.prompt));
  model::ActivityPayload a;
  a.kind = "sub-session";
  a.detail = r.task.title;
  a.status = model::ActivityRunning;
  a.sub = model::SubSessionRef{.task_id = r.task.id,
                               .title = r.task.title,
                               .model = r.task.model,
                               .agent = r.task.sub_agent,
                               .instruction = r.task.instruction};
  // The parent shows the child as running; close() later writes a second activity with the same
  // task id and the result.
  producerEntry(e_, parent_, turn_, model::EntryActivity, base::Marshal(a));
}

// Continues in the same task and turn, so close() adds the new usage to what was counted before.
// State, outcome and done class return to those of a running child.
void subRuns::reopen(subRun& run, const harness::SubStartedPayload& p) {
  run.done = false;
  run.background = p.background;
  run.brief = p.prompt;
  run.task.sub_state = model::SubRunning;
  run.task.sub_background = p.background;
  run.task.sub_untold = false;
  run.task.final_outcome = model::OutcomePending;
  run.turn().done_class.clear();
  e_.update(run.task);
  // Logged here as the new instruction; the brief set above keeps its echo from being logged
  // again.
  if (!base::TrimSpace(p.prompt).empty()) {
    e_.emit(run.task, run.turn().n, model::LaneUser, model::EntryUserInstruction,
            childInstruction(p.prompt));
  }
}

void subRuns::prompted(const harness::SubPromptPayload& p) {
  auto it = runs_.find(p.session_id);
  if (it == runs_.end() || it->second->done || base::TrimSpace(p.prompt).empty()) return;
  subRun& run = *it->second;
  // The agent echoes the start prompt once; that one is already in the child's log.
  if (!run.brief.empty() && run.brief == p.prompt) {
    // Cleared after one match, so the same words sent again later count as a new instruction.
    run.brief.clear();
    return;
  }
  e_.emit(run.task, run.turn().n, model::LaneUser, model::EntryUserInstruction,
          childInstruction(p.prompt));
}

void subRuns::finish(const harness::SubDonePayload& p) {
  auto it = runs_.find(p.session_id);
  // A repeated done event is ignored, and the first result stands.
  if (it == runs_.end() || it->second->done) return;
  model::SubState state = model::SubDone;
  std::string error = p.error;
  if (p.failed) {
    state = model::SubFailed;
    // Taken before looking at p.stopped, so the mark is used up even when the agent itself reports
    // a stop; left behind, it could turn a later failure into a stop. A stop carries no error
    // text.
    const bool user_stop = subs_.takeStopped(p.session_id);
    if (user_stop || p.stopped) {
      state = model::SubStopped;
      error.clear();
    }
  }
  close(*it->second, state, p.output, error);
}

// The single way a child ends: it settles usage, outcome and the result shown in the parent.
// Callers make sure the run is not already done, as the totals are added to and not replaced.
void subRuns::close(subRun& run, const model::SubState& state, const std::string& output,
                    const std::string& error) {
  model::Task& child = run.task;
  toollive::EndTask(e_.live(), child.id);
  run.done = true;
  if (run.ask_ctx && state != model::SubDone) {
    // A question of the child still waiting for the user is given up without a reply.
    run.ask_cancel(ErrSubsessionEnded());
    run.ask_ctx.reset();
    run.ask_cancel = nullptr;
  }
  // Buffered output is written out before the outcome is recorded.
  run.stream->flush();

  model::TokenUsage sum;
  double cost = 0;
  // Each prompt counts towards the sum, but the context size is the largest single one. Prompts of
  // 1000, 4000 and 3000 tokens add 8000 to the prompt total and set context_tokens to 4000.
  std::int64_t largest = 0;
  for (const auto& id : run.usage_order) {
    const auto& u = run.usage[id];
    addUsage(sum, u);
    cost += u.cost_usd;
    largest = std::max(largest, u.prompt);
  }
  // Emptied so that a reopened child does not count the same messages twice.
  run.usage.clear();
  run.usage_order.clear();
  for (auto* t : {&run.turn().tokens, &child.tokens}) {
    t->prompt += sum.prompt;
    t->completion += sum.completion;
    t->cache_hit += sum.cache_hit;
  }
  child.cost_usd += cost;
  // Without usage in this round the earlier value is kept.
  if (largest > 0) child.context_tokens = largest;

  child.sub_state = state;
  model::ActivityStatus status = model::ActivityDone;
  bool stopped = false;
  if (state == model::SubDone) {
    run.turn().done_class = model::DoneComplete;
    child.final_outcome = model::OutcomeApproved;
  } else if (state == model::SubStopped) {
    run.turn().done_class = model::DoneForcedIncomplete;
    child.final_outcome = model::OutcomeUnapproved;
    status = model::ActivityFailed;
    stopped = true;
  } else {
    run.turn().done_class = model::DoneError;
    child.final_outcome = model::OutcomeUnapproved;
    status = model::ActivityFailed;
  }
  e_.update(child);

  const std::string_view out = base::TrimSpace(output);
  // The cut counts code points, so no character is split. A result of 9000 code points keeps the
  // first 8000, and the shorter byte size then sets result_truncated.
  const std::string_view cut = base::CutRunes(out, kResultLimit);
  model::ActivityPayload a;
  a.kind = "sub-session";
  a.detail = child.title;
  a.status = status;
  a.sub = model::SubSessionRef{.task_id = child.id,
                               .title = child.title,
                               .model = child.model,
                               .agent = child.sub_agent,
                               .instruction = child.instruction,
                               .result = std::string(cut),
                               .result_truncated = cut.size() < out.size(),
                               .error = trimmed(error),
                               .stopped = stopped};
  producerEntry(e_, parent_, turn_, model::EntryActivity, base::Marshal(a));
}

void subRuns::closeOpen() {
  // Goes through the children in the order they started. The stop mark is removed for finished
  // ones too, because finish() takes it only on a failure.
  for (const auto& id : order_) {
    (void)subs_.takeStopped(id);
    subRun& run = *runs_.at(id);
    if (run.done) continue;
    // Set before close(), whose update then stores it: until the note gets through, the record
    // says that the parent has not been told.
    run.task.sub_untold = run.background;
    close(run, model::SubStopped, "", "");
    // Closing changes only our records; a background child may still be working and has to be
    // stopped at the harness.
    if (run.background) stopOrphan(run);
  }
}

void subRuns::stopOrphan(subRun& run) {
  // Its own time limit: the run's context may already be over.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kOrphanStopLimit);
  model::Task& child = run.task;
  auto* hrn = e_.harness();
  if (!child.session_id.empty() && hrn != nullptr) {
    auto* stopper = harness::As<harness::SubsessionStopper>(hrn);
    // The quiet stop needs the parent's session as well as a harness that supports it; otherwise
    // the child's session is aborted directly.
    Status st = stopper != nullptr && !parent_.session_id.empty()
                    ? stopper->StopSubsessionQuietly(ctx, parent_.session_id, child.session_id)
                    : hrn->Abort(ctx, child.session_id);
    if (!st) {
      logging::Printf("engine: 남은 백그라운드 하위 세션 {} 을 멈추지 못했다: {}",
                      base::Quote(child.title), st.error().message());
    }
  }
  // Sent even if the stop failed. If the note fails, sub_untold stays true and the child's record
  // is left as close() wrote it.
  if (auto st = e_.NoteSubStopped(ctx, parent_.session_id, child, std::string(kOrphanStopReason));
      !st) {
    logging::Printf(
        "engine: 하위 세션 {} 의 멈춤을 부모 세션에 알리지 못했다(다음 지시 앞에서 다시 "
        "알린다): {}",
        base::Quote(child.title), st.error().message());
    cancel();
    return;
  }
  cancel();
  child.sub_untold = false;
  e_.update(child);
}

// ---- plan box hand-over ----

void delegatePlanBox(Engine& e, const model::Task* parent, const model::Task* child) {
  const auto& plans = e.options().Plans;
  if (!plans || parent == nullptr || child == nullptr || parent->kind == model::KindChat) return;
  const std::string folder = parent->repo_dir.empty() ? e.repoDir() : parent->repo_dir;
  if (folder.empty()) return;
  // The choice rests on the child's instruction and title, joined as one text; an empty result
  // means no box was handed over.
  auto box =
      plans->Delegate(folder, parent->id, child->id, child->instruction + "\n" + child->title);
  if (box) {
    logging::Printf("engine: 계획 박스 {}({})를 하위 세션 {} 에 이었다", box->first, box->second,
                    base::Quote(child->title));
  }
}

// ---- the engine's public operations ----

const base::Error& ErrSteerUnavailable() {
  // One shared object, so that the different refusals in SteerTask give the caller the same error
  // to recognise.
  static const base::Error e = base::Error::Sentinel(
      "지금은 도는 작업에 지시를 넣을 수 없어요 — 작업이 끝나면 이어서 보내 주세요");
  return e;
}

}  // namespace dovrik::engine
