/*
 * Puts an Engine together from its parts, starts and continues code tasks, and records what
 * happens to them. Engine::New fills the seams and the With methods replace parts before work
 * begins. RunTask and ContinueTask wait for the coding agent, get a session, attachments and a
 * baseline checkpoint ready, and hand a LoopArgs to runLoop; a failure on the way ends the task in
 * failTask. Entries are masked in emitEncoded before the sink gets them. The errors already shown
 * for a task are kept in shown_ under shown_mu_, so that failTask need not show one twice.
 */
#include "engine/engine.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gotext.h"
#include "base/id.h"
#include "base/thread_start.h"
#include "config/reasoning.h"
#include "engine/attachments.h"
#include "engine/chat_skills.h"
#include "engine/planguard.h"
#include "engine/producer.h"
#include "engine/subsessions.h"
#include "harness/prepare.h"
#include "logging/log.h"
#include "tools/args.h"

namespace dovrik::engine {

// Names the members for compile-time reflection; a new member has to be added here as well to be
// seen by code that relies on it.
BOOST_DESCRIBE_STRUCT(AssembleRequest, (),
                      (run_id, model, role, question, context, reasoning_effort, tools,
                       write_paths))

namespace {

// The marker of a code task waiting for the coding agent to come up.
constexpr char kMarkerProducerStarting[] = "producer-starting";
constexpr std::string_view kProducerStartingText =
    "코딩 에이전트(OpenCode)가 아직 시작되는 중이에요 — 준비되면 이어서 진행해요";
// The placeholder takes the whole minutes waited so far. It is used from the first full minute on;
// before that the plain starting text is repeated.
constexpr std::string_view kProducerStillStartingText =
    "코딩 에이전트(OpenCode)가 {}분째 시작되는 중이에요 — 진행되고 있는 동안은 계속 기다려요";
constexpr std::string_view kProducerRestartingText =
    "코딩 에이전트(OpenCode)가 시작하다 멈춰 있어 다시 시작하는 중이에요 — 준비되면 이어서 "
    "진행하고, 끝내 시작하지 못하면 알려 드려요";

// Opens the prompt of a follow-up, ahead of the recap and the new instruction.
constexpr std::string_view kFollowUpHeader =
    "This is a follow-up request on an existing task. The workspace already contains your prior "
    "work — read the current files and build on them.";

// Goes at the end of a follow-up prompt when the task began as a plan bootstrap and is still
// exempt from the plan, so that the answer just given leads to boxes and not to work.
constexpr std::string_view kBootstrapAnswered =
    "[Plan bootstrap — the user has answered]\n"
    "Lay the work plan out now with the dovrik_plan_edit tool, one call per box: give each box a "
    "`title`; set `status` to done for work that is already finished and todo for the rest; set "
    "`after` to the ids of its prerequisite boxes, creating prerequisites first so that their ids "
    "are known; list in `docs` the documents the box needs; add a one-line `comment`. Keep to what "
    "the user confirmed. Create nothing when the answer says to leave the plan empty or to wait. "
    "When something essential is still unclear, ask one more short question instead of guessing. "
    "Do not start any of the work yourself. Finish with one short line telling the user what you "
    "laid out.";

// What Seams::Defaults puts in a seam left empty: a stand-in that does nothing. Engine::New gives
// every seam its real part but the assemble consultation, which an engine build adds; tests that
// pass only some seams get these for the rest.
class NoProducerStream : public ProducerStream {
 public:
  void handle(const harness::Event&) override {}
  bool committed() const override { return false; }
};
// Hands out a real stream object that ignores its events, so a caller can use the result without a
// null check.
class NoProducerEvents : public ProducerEvents {
 public:
  std::unique_ptr<ProducerStream> newProducerStream(model::Task&, model::Turn&) override {
    return std::make_unique<NoProducerStream>();
  }
  void emitProducerEvent(const Context&, model::Task&, model::Turn&,
                         const harness::Event&) override {}
  void emitProducerDone(model::Task&, model::Turn&, const harness::TurnResult&, bool) override {}
  void waitPermissionWork() override {}
  void forgetTaskPermissions(const std::string&) override {}
};
class NoSubRuns : public SubRuns {
 public:
  void handle(const Context&, const harness::Event&) override {}
  void closeOpen() override {}
};
class NoSubsessions : public Subsessions {
 public:
  bool applySubsessions(const Context&, model::Task&, std::int64_t, const std::string&) override {
    return false;
  }
  std::string subsessionNote(const model::Task&) override { return ""; }
  std::unique_ptr<SubRuns> newSubRuns(model::Task&, model::Turn&) override {
    return std::make_unique<NoSubRuns>();
  }
  void openSteer(const std::string&, const std::string&, std::int64_t) override {}
  void closeSteer(const std::string&) override {}
};
// Here planGuard returns null, unlike the factories above. The methods that take a PlanGuard& can
// therefore be called only after the caller has checked that it got one.
class NoPlanGuards : public PlanGuards {
 public:
  bool planExempt(const model::Task&) override { return false; }
  std::unique_ptr<PlanGuard> planGuard(const model::Task&) override { return nullptr; }
  void planBefore(PlanGuard&, const PlanTurnArgs&, const std::string&) override {}
  void planAfter(PlanGuard&, const PlanTurnArgs&) override {}
  void planAbandoned(PlanGuard&) override {}
  bool holdsBox(const model::Task&) override { return false; }
};
class NoAttachments : public Attachments {
 public:
  Result<SavedAttachments> save(const Context&, const std::vector<Attachment>&) override {
    return SavedAttachments{};
  }
  std::string augment(const std::string& text, const std::vector<Attachment>&,
                      const SavedAttachments&) override {
    // The text goes on unchanged, so a prompt built without a real attachments part is just the
    // instruction.
    return text;
  }
};
// The event is null along with a count of zero, so a caller that waits for a change has to allow
// for having none.
class NoApprovals : public Approvals {
 public:
  int pendingApprovals() override { return 0; }
  base::EventPtr approvalsChanged() override { return nullptr; }
};
// Accepts every configuration and starts no run. ConsultAssemble is not overridden here, so a
// consultation gets the answer of the base class.
class NoAssemble : public Assemble {
 public:
  Status ValidateAssemble(const std::optional<model::AssembleConfig>&, const std::string&,
                          const std::string&) override {
    return base::Ok();
  }
  Result<std::shared_ptr<AssembleRun>> beginAssemble(const Context&, model::Task&,
                                                     const std::string&, std::int64_t) override {
    // A success that holds a null run: callers must test the pointer as well as the result.
    return std::shared_ptr<AssembleRun>();
  }
  Result<std::string> kickoffAssemble(const Context&, model::Task&, AssembleRun&,
                                      const std::string&) override {
    return std::string();
  }
  Result<std::string> publishAssemble(const Context&, model::Task&, AssembleRun&) override {
    return std::string();
  }
  void endAssemble(model::Task&, AssembleRun*) override {}
};

}  // namespace

// Fills the empty seams and leaves the given ones alone. Code in this file calls through seams_
// without null checks, which is sound only because the seams pass through here.
Seams Seams::Defaults(Seams s) {
  if (!s.producer) s.producer = std::make_shared<NoProducerEvents>();
  if (!s.subsessions) s.subsessions = std::make_shared<NoSubsessions>();
  if (!s.plans) s.plans = std::make_shared<NoPlanGuards>();
  if (!s.attachments) s.attachments = std::make_shared<NoAttachments>();
  // The exception among the defaults: skills get their real renderer, which needs nothing from the
  // engine.
  if (!s.always_skills) s.always_skills = NewPromptSkills();
  if (!s.approvals) s.approvals = std::make_shared<NoApprovals>();
  if (!s.assemble) s.assemble = std::make_shared<NoAssemble>();
  return s;
}

// Reason is set between the dash and the advice on logging in, followed by a blank, so it should
// read as a complete sentence.
std::string LoginRequired::Message() const {
  return "미렐 계정 로그인이 필요해요 — " + Reason +
         " 사이드바의 [→] 로그인으로 로그인한 뒤 새 턴을 시작해 주세요.";
}

// The message is made before lr is moved into the error, since it reads lr.Reason.
base::Error NewLoginRequired(std::string reason) {
  LoginRequired lr{std::move(reason)};
  std::string msg = lr.Message();
  return base::Error::Typed(std::move(lr), std::move(msg));
}

// One error object made on first use and handed out by reference, so callers share the same
// sentinel.
const base::Error& ErrNoGitRewind() {
  static const base::Error e = base::Error::Sentinel("git 이 없어 작업 폴더를 되돌릴 수 없어요");
  return e;
}

// Stores the parts first and builds the helpers afterwards, because those take the engine itself
// and read fields such as repo_dir_ and the options.
std::shared_ptr<Engine> Engine::New(Options opts, std::shared_ptr<harness::Harness> hrn,
                                    std::shared_ptr<const hardeval::Runner> hard,
                                    std::shared_ptr<checkpoint::Checkpointer> ckpt,
                                    std::string repo_dir, std::shared_ptr<HumanGate> gate,
                                    std::shared_ptr<Sink> sink) {
  std::shared_ptr<Engine> e(new Engine());
  e->opts_ = std::move(opts);
  e->hrn_ = std::move(hrn);
  e->hard_ = std::move(hard);
  e->ckpt_ = std::move(ckpt);
  e->repo_dir_ = std::move(repo_dir);
  e->gate_ = std::move(gate);
  e->sink_ = std::move(sink);
  e->now_ = [] { return model::Time::Now(); };
  toollive::FrameSink frames;
  // Live tool output is an extra that a sink may or may not support. Without it frames stays
  // empty, and the tracker is created all the same. With it the lambda shares ownership of the
  // sink.
  if (auto live_sink = std::dynamic_pointer_cast<engine_api::ToolLiveSink>(e->sink_)) {
    frames = [live_sink](const toollive::Frame& f) { live_sink->ToolLive(f); };
  }
  e->live_ =
      toollive::Tracker::New(e->opts_.Secrets, std::move(frames), toollive::kDefaultInterval);
  // Kept twice, as subs_ and as the seam, so that both names reach the same object and the same
  // state.
  e->subs_ = std::make_shared<engineSubsessions>(*e);
  // always_skills and assemble are not named here and so come from Defaults. The parts built on *e
  // keep to this engine and are owned by it.
  e->seams_ = Seams::Defaults({.producer = std::make_shared<producerEvents>(*e),
                               .subsessions = e->subs_,
                               .plans = NewPlanGuards(*e),
                               .attachments = NewWorkspaceAttachments(e->repo_dir_),
                               .approvals = e->approvals_});
  return e;
}

// Like the setters below it returns the engine for chaining and takes no lock, so it belongs to
// the set-up before tasks run.
Engine& Engine::WithChatModels(std::shared_ptr<const chat::Registry> reg) {
  chat_reg_ = std::move(reg);
  return *this;
}
// Maps a model id, as a task carries it, to the reference the harness is given. applyCodeModel
// falls back to default_model for an id that is not in the map.
Engine& Engine::WithCodeModels(std::map<std::string, std::string> models,
                               std::string default_model) {
  code_models_ = std::move(models);
  code_default_ = std::move(default_model);
  return *this;
}
Engine& Engine::WithSearch(std::shared_ptr<SearchClient> search) {
  search_ = std::move(search);
  return *this;
}
Engine& Engine::WithDocRenderer(std::shared_ptr<DocRenderer> renderer) {
  doc_renderer_ = std::move(renderer);
  return *this;
}
Engine& Engine::WithPlanBudgetSource(std::shared_ptr<PlanBudgetSource> source) {
  plan_budget_ = std::move(source);
  return *this;
}
Engine& Engine::WithSubAgents(std::vector<SubAgent> agents) {
  sub_agents_ = std::move(agents);
  return *this;
}
Engine& Engine::WithSubBackground(bool on) {
  sub_background_ = on;
  return *this;
}
// Null does not leave the seam empty: it puts the do-nothing part back, so calls through the seam
// stay valid.
Engine& Engine::WithAssemble(std::shared_ptr<Assemble> assemble) {
  seams_.assemble = assemble ? std::move(assemble) : Seams::Defaults().assemble;
  return *this;
}

Result<std::string> Engine::ConsultAssemble(const Context& ctx, const AssembleRequest& req) {
  return seams_.assemble->ConsultAssemble(ctx, req);
}

// Fields the request does not know are ignored instead of refused, so an extra one from the model
// does not spoil the call.
Result<AssembleRequest> DecodeAssembleRequest(std::string_view raw) {
  auto a = tools::DecodeArgs<AssembleRequest>(raw, tools::Unknown::kIgnore);
  if (!a) return base::Fail(a.error());
  return std::move(*a);
}

// A seam left empty keeps its present part, apart from always_skills and assemble, which go back
// to their defaults. To combine both setters, call WithAssemble after this one.
Engine& Engine::WithSeams(Seams seams) {
  if (!seams.producer) seams.producer = seams_.producer;
  if (!seams.attachments) seams.attachments = seams_.attachments;
  if (!seams.subsessions) seams.subsessions = seams_.subsessions;
  if (!seams.plans) seams.plans = seams_.plans;
  if (!seams.approvals) seams.approvals = seams_.approvals;
  seams_ = Seams::Defaults(std::move(seams));
  return *this;
}

// ---- recording ----

void Engine::emitEncoded(const model::Task& task, std::int64_t turn, const model::Lane& lane,
                         const model::EntryType& type, const Result<std::string>& payload) {
  // A payload that could not be encoded costs this one entry and a log line; the task itself goes
  // on.
  if (!payload) {
    logging::Printf("engine: dropping {} entry: {}", type, payload.error().message());
    return;
  }
  // Masking works on the encoded payload before the entry exists, so the sink receives the masked
  // text only.
  auto e = model::NewEntryRaw(task.id, turn, lane, type, maskSecrets(*this, *payload), now_());
  if (!e) {
    logging::Printf("engine: dropping {} entry: {}", type, e.error().message());
    return;
  }
  sink_->Emit(std::move(*e));
}

namespace {

// Walks arrays and objects down to their strings and masks those in place. Keys, numbers and
// booleans stay as they are, which keeps the shape of the payload.
void RedactJsonTexts(base::OrderedJson& j, const std::vector<std::string>& secrets) {
  if (j.is_string()) {
    auto& text = j.get_ref<std::string&>();
    text = redact::RedactKept(text, secrets);
  } else if (j.is_structured()) {
    for (auto& v : j) RedactJsonTexts(v, secrets);
  }
}

}  // namespace

// Returns the payload with known secrets masked. The secrets are fetched on each call, so a newly
// added one counts from the next entry on. The two early returns spare the parse when there is no
// source of secrets or no sign of one in the text.
std::string maskSecrets(const Engine& e, std::string payload) {
  if (!e.options().Secrets) return payload;
  const std::vector<std::string> secrets = toollive::prepareSecrets(e.options().Secrets());
  // A reply cut inside a secret leaves its beginning at a text's end, which is masked as well.
  if (!redact::MayHoldSecret(payload, secrets)) return payload;
  // Masked value by value, so that no mask can fall across the payload's own syntax.
  if (auto j = base::ParseOrderedJson(payload); j) {
    RedactJsonTexts(*j, secrets);
    if (auto out = base::EncodeGo(*j); out) return std::move(*out);
  }
  // Reached when the payload is not JSON or cannot be written back: it is then masked as one plain
  // text rather than let through.
  return redact::RedactKept(payload, secrets);
}

// Records a plain engine marker, one without an error attached. Errors go through errorMarker,
// which also remembers them.
void Engine::marker(const model::Task& task, std::int64_t turn, const std::string& kind,
                    const std::string& detail) {
  emit(task, turn, model::LaneEngine, model::EntryEngineMarker,
       model::MarkerPayload{kind, detail, std::nullopt});
}

namespace {
// Large untracked files a checkpoint left out (they stay in the work folder as they are).
constexpr char kMarkerCheckpointLeftOut[] = "checkpoint-left-out";
}  // namespace

// Tells the user which files the last checkpoint left out, with one marker for those too large and
// another for those that could not be read. Without a checkpointer there is nothing to tell.
void Engine::noteLeftOut(const model::Task& task, std::int64_t turn) {
  if (!ckpt_) return;
  if (auto large = ckpt_->TakeLargeLeftOut(); !large.empty()) {
    // The shift by 20 turns bytes into MiB: 10,485,760 would be printed as 10.
    marker(task, turn, kMarkerCheckpointLeftOut,
           fmt::format("{} — {}MiB를 넘는 새 파일이라 체크포인트에 넣지 않았어요(작업 폴더에는 "
                       "그대로 있고, 되돌리기에도 지워지지 않아요)",
                       fmt::join(large, ", "), checkpoint::kCheckpointFileMax >> 20));
  }
  if (auto unreadable = ckpt_->TakeUnreadableLeftOut(); !unreadable.empty()) {
    marker(task, turn, kMarkerCheckpointLeftOut,
           fmt::format("{} — 읽을 수 없는 파일이라 체크포인트에 넣지 않았어요(작업 폴더에는 "
                       "그대로 있고, 되돌리기에도 지워지지 않아요)",
                       fmt::join(unreadable, ", ")));
  }
}

// Shows an error and notes it as shown. When the same error later ends the task, failTask finds it
// and leaves out a second marker.
void Engine::errorMarker(const model::Task& task, std::int64_t turn, const std::string& kind,
                         const std::string& detail, const model::RunError& err) {
  emit(task, turn, model::LaneEngine, model::EntryEngineMarker,
       model::MarkerPayload{kind, detail, err});
  noteErrorShown(task.id, err);
}

// Errors pile up per task id until finishTask or failTask erases the list. The lock is needed
// because tasks share the map.
void Engine::noteErrorShown(const std::string& task_id, const model::RunError& err) {
  std::lock_guard lock(shown_mu_);
  shown_[task_id].push_back(err);
}

// Publishes the task. The context limit is looked up again each time, so it follows a change of
// model; without a lookup function the old value stays.
void Engine::update(model::Task& task) {
  if (opts_.ContextLimit) task.context_limit = opts_.ContextLimit(task.model);
  sink_->TaskUpdated(task);
}

// Ends a task with an outcome: drops its permissions and its noted errors, writes the done marker
// under the last turn, then publishes. Returns a copy of the final task.
model::Task Engine::finishTask(model::Task& task, const model::TaskOutcome& outcome) {
  task.final_outcome = outcome;
  seams_.producer->forgetTaskPermissions(task.id);
  {
    // The inner block frees the lock before the marker and the update call into the sink.
    std::lock_guard lock(shown_mu_);
    shown_.erase(task.id);
  }
  marker(task, static_cast<std::int64_t>(task.turns.size()), model::MarkerTaskDone, outcome);
  update(task);
  return task;
}

// Ends a task with an error and returns that error unchanged, so callers can write
// base::Fail(failTask(...)). A negative turn means the number of turns the task has so far.
base::Error Engine::failTask(model::Task& task, const base::Error& err, std::int64_t turn) {
  task.final_outcome = model::OutcomeUnapproved;
  seams_.producer->forgetTaskPermissions(task.id);
  // Null when the error carries no RunError. Such an error cannot be matched with one shown
  // before, so it gets a marker.
  const model::RunError* classified = err.As<model::RunError>();
  bool shown = false;
  {
    std::lock_guard lock(shown_mu_);
    // A failure that may pass if tried again goes without its own marker only when it ends the
    // task as it is, with nothing added to say why the task ends here.
    if (classified != nullptr && (!classified->retryable || err.message() == classified->message)) {
      // Only an error that a marker really showed may go without its own: anything else would
      // end the task with no visible reason.
      const auto& list = shown_[task.id];
      // The whole RunError must be equal, not just its message. The brackets above may have
      // created an empty list, which the erase below removes again.
      shown = std::find(list.begin(), list.end(), *classified) != list.end();
    }
    shown_.erase(task.id);
  }
  if (!shown) {
    // The marker shows the full message, with what was added on the way up, but keeps the other
    // fields of the classified error. So the message is saved, the record overwritten, and the
    // message put back.
    model::RunError rec = model::NewRunError(err.message(), "", 0);
    if (classified != nullptr) {
      std::string message = rec.message;
      rec = *classified;
      rec.message = std::move(message);
    }
    emit(task, turn >= 0 ? turn : static_cast<std::int64_t>(task.turns.size()), model::LaneEngine,
         model::EntryEngineMarker, model::MarkerPayload{model::MarkerTaskError, rec.message, rec});
  }
  update(task);
  return err;
}

// The function wins over the fixed values when there is one, so a profile changed at run time is
// seen by the next caller.
std::pair<std::string, std::string> Engine::userProfile() const {
  if (opts_.UserProfile) return opts_.UserProfile();
  return {opts_.UserCallname, opts_.UserInstructions};
}

// Settles which model and reasoning level a code task uses and tells the harness. With models
// {"m": "p/m"} and default "m", a task asking for "x" becomes "m" and the harness gets "p/m". With
// no models set, nothing is touched.
void Engine::applyCodeModel(model::Task& task) {
  if (code_models_.empty()) return;
  std::string ref;
  if (auto it = code_models_.find(task.model); it != code_models_.end()) {
    ref = it->second;
  } else {
    task.model = code_default_;
    if (auto d = code_models_.find(code_default_); d != code_models_.end()) ref = d->second;
  }
  // Comes after the model is settled, because the levels are resolved against the final model id.
  task.reasoning = config::ResolveReasoning(task.model, "code", task.reasoning);
  // A harness need not support choosing a model or a variant; As gives null then and the step is
  // skipped. An empty ref, when even the default is not in the map, leaves the harness's model
  // alone.
  if (auto* ms = harness::As<harness::ModelSetter>(hrn_.get()); ms != nullptr && !ref.empty()) {
    ms->SetModel(ref);
  }
  if (auto* vs = harness::As<harness::VariantSetter>(hrn_.get()); vs != nullptr) {
    vs->SetVariant(task.reasoning);
  }
}

// Takes the raw pointer, which may be null. Callers use ckpt_ straight after a true answer without
// a null check of their own.
bool Engine::checkpointsAvailable() const {
  return checkpoint::Checkpointer::Available(ckpt_.get());
}

// The full qualification picks the free function. The bare name would find this method and call
// itself without end.
std::vector<std::string> Engine::attachmentNames(const std::vector<Attachment>& a) const {
  return ::dovrik::engine::attachmentNames(a);
}

// ---- starts ----

bool Engine::producerStarting() const { return opts_.ProducerStarting && opts_.ProducerStarting(); }

// A code task never runs without the coding agent: it waits for one still coming up, and ends
// with the reason when there is none.
Status Engine::awaitProducer(const Context& ctx, model::Task& task, std::int64_t turn) {
  // Without a readiness function there is nothing to wait for, and the task goes on.
  if (!opts_.ProducerReady) return base::Ok();
  // When the agent is not in the middle of starting, its answer is taken directly and no marker is
  // written.
  if (!producerStarting()) return opts_.ProducerReady(ctx);
  marker(task, turn, kMarkerProducerStarting, std::string(kProducerStartingText));
  // A start on a loaded machine may take minutes while the agent is getting on: the user hears
  // that it still is, every so often, while the wait goes on.
  struct Waited {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> ready;
  };
  // Holds the result the two threads share. The waiter keeps its own reference, but it also uses
  // ctx by reference, so this method must join it before returning.
  auto waited = std::make_shared<Waited>();
  auto waiter = base::StartThread([this, &ctx, waited] {
    Status ready = opts_.ProducerReady(ctx);
    std::lock_guard lock(waited->mu);
    waited->ready = std::move(ready);
    waited->cv.notify_all();
  });
  // Without a thread to wait beside, the wait goes on here, only without the reminders.
  if (!waiter) return opts_.ProducerReady(ctx);
  // The lower bound of 10 ms keeps a setting of zero from turning the wait into a busy loop that
  // floods the task with markers.
  const auto every = std::max(opts_.ProducerStillStartingEvery, std::chrono::milliseconds(10));
  const auto began = std::chrono::steady_clock::now();
  auto restarts = [this] { return opts_.ProducerRestarts ? opts_.ProducerRestarts() : 0; };
  const int restarts_before = restarts();
  std::unique_lock lock(waited->mu);
  // Ends only once the result is stored. Each time the interval passes without one, the body runs
  // and may write a reminder.
  while (!waited->cv.wait_for(lock, every, [&] { return waited->ready.has_value(); })) {
    // The start is over but the answer is not in yet: keep waiting without telling the user that
    // it is still starting.
    if (!producerStarting()) continue;
    // The lock is given up while the marker goes to the sink, so the waiter can store its result
    // meanwhile. A notification in that time is not lost, since the next wait_for tests the
    // condition first.
    lock.unlock();
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    // A start that stood still was ended and is started again: that, not that it is getting on,
    // is what the user is told. (A supervisor that gave up counts its restarts from zero again.)
    const int now_restarts = restarts();
    // With 2 restarts before the wait, 3 now means a restart, and so does 1, counted afresh after
    // a reset. A count of 0 now does not: it was reset but nothing has been started again.
    const bool restarting =
        now_restarts > restarts_before || (now_restarts < restarts_before && now_restarts > 0);
    std::string text;
    if (restarting) {
      text = kProducerRestartingText;
    } else if (minutes.count() <= 0) {
      text = kProducerStartingText;
    } else {
      text = fmt::format(kProducerStillStartingText, minutes.count());
    }
    marker(task, turn, kMarkerProducerStarting, text);
    lock.lock();
  }
  Status ready = std::move(*waited->ready);
  lock.unlock();
  // Ends the thread's use of ctx before control goes back to the caller, who owns it.
  waiter->join();
  return ready;
}

// A kind other than code is checked as chat, an empty one included.
Status Engine::ValidateAssemble(const std::optional<model::AssembleConfig>& config,
                                const std::string& model_id, const std::string& kind) {
  return seams_.assemble->ValidateAssemble(
      config, model_id, kind == model::KindCode ? model::KindCode : model::KindChat);
}

// Writes one marker per notice, so the user learns of each attachment that was not stored; the
// task continues with the rest.
void Engine::noteUnsavedAttachments(model::Task& task, std::int64_t turn,
                                    const std::vector<Attachment>& attachments,
                                    const SavedAttachments& saved) {
  for (const auto& notice : unsavedAttachmentNotices(attachments, saved.unsaved)) {
    marker(task, turn, model::MarkerAttachmentUnsaved, notice);
  }
}

namespace {

// The marker of a new task whose first turn waits for the agent's session or the baseline.
constexpr char kMarkerTurnPreparing[] = "turn-preparing";
constexpr std::string_view kPreparingBoth =
    "코딩 에이전트가 작업 세션을 열고 작업 폴더의 시작 체크포인트를 만드는 중이에요({}분째) — "
    "끝나면 바로 시작해요";
constexpr std::string_view kPreparingSession =
    "코딩 에이전트가 작업 세션을 여는 중이에요({}분째) — 열리면 바로 시작해요";
constexpr std::string_view kPreparingBaseline =
    "작업 폴더의 시작 체크포인트를 만드는 중이에요({}분째) — 끝나면 바로 시작해요";

}  // namespace

// What a new task does between its agent serving and its first turn (the agent's session, the
// baseline checkpoint), told to the user every so often while it lasts and logged when done.
class Engine::PreparingWatch {
 public:
  // Starts the reminders at once, and the clock for both durations with them. If no thread is to
  // be had the durations are still measured, just without reminders. The thread uses this object
  // by address.
  PreparingWatch(Engine& e, const model::Task& task)
      : e_(e), task_(task), began_(std::chrono::steady_clock::now()) {
    auto t = base::StartThread([this] { remind(); });
    if (t) thread_ = std::move(*t);
  }
  // Marks both steps as done so that the reminder loop ends, then joins. RunTask can leave early
  // with a step still open, and without the flags the join would wait forever.
  ~PreparingWatch() {
    {
      std::lock_guard lock(mu_);
      session_ = baseline_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void BaselineDone() { done(baseline_, baseline_took_); }
  void SessionDone() { done(session_, session_took_); }
  // Meant for when both steps are done; a step still open would be logged with a duration of zero.
  void Log() {
    std::lock_guard lock(mu_);
    logging::Printf("engine: task {} 첫 턴 준비 — 세션 {} · 시작 체크포인트 {}", task_.id,
                    base::FormatDuration(session_took_), base::FormatDuration(baseline_took_));
  }

 private:
  // Only the first call for a step sets its duration. Both are measured from the same start: a
  // session after 4 s and a baseline after 9 s are logged as 4 and 9, and the wait was 9, not 13.
  void done(bool& flag, base::Duration& took) {
    {
      std::lock_guard lock(mu_);
      if (!flag) took = std::chrono::steady_clock::now() - began_;
      flag = true;
    }
    cv_.notify_all();
  }
  void remind() {
    const auto every = std::max(e_.opts_.ProducerStillStartingEvery, std::chrono::milliseconds(10));
    std::unique_lock lock(mu_);
    int n = 0;
    // A wake-up with one step still open does not cause a reminder; the wait goes on to the same
    // deadline.
    while (!cv_.wait_for(lock, every, [&] { return session_ && baseline_; })) {
      ++n;
      // A reminder in the first minute says 1 rather than 0; after 150 seconds it says 2.
      const auto minutes =
          std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::minutes>(
                                        std::chrono::steady_clock::now() - began_)
                                        .count());
      // Names just what is still open. The flags are read under the lock, so the text fits one
      // moment.
      std::string_view text = !session_ && !baseline_ ? kPreparingBoth
                              : !session_             ? kPreparingSession
                                                      : kPreparingBaseline;
      const std::string line = fmt::format(fmt::runtime(text), minutes);
      // Without this a slow sink would hold up BaselineDone and SessionDone, and with them the
      // start of the first turn.
      lock.unlock();
      e_.marker(task_, 0, kMarkerTurnPreparing, line);
      lock.lock();
    }
  }

  Engine& e_;
  const model::Task task_;  // a copy: the run goes on changing its own
  const std::chrono::steady_clock::time_point began_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool session_ = false, baseline_ = false;
  base::Duration session_took_{}, baseline_took_{};
  std::jthread thread_;
};

// Starts a new code task: checks the request, publishes the task, waits for the agent, makes the
// session beside the attachments and the baseline, then enters runLoop. Errors after the task is
// published go through failTask, so the page sees the task end.
Result<model::Task> Engine::RunTask(const Context& ctx, const TaskStart& start) {
  // A refusal here comes before there is a task, so it leaves no entry and is simply returned.
  if (auto st = seams_.assemble->ValidateAssemble(start.assemble, start.model, "code"); !st) {
    return base::Fail(st.error());
  }
  model::Task task;
  task.id = start.id.empty() ? base::NewID() : start.id;
  task.kind = model::KindCode;
  task.instruction = start.instruction;
  task.mode = start.mode;
  task.model = start.model;
  task.reasoning = start.reasoning;
  task.assemble = start.assemble;
  task.subsessions = start.subsessions;
  task.final_outcome = model::OutcomePending;
  task.repo_dir = repo_dir_;
  // Kept on the task because ContinueTask needs it later to decide on the bootstrap text.
  task.plan_bootstrap = !start.bootstrap_prompt.empty();
  // Runs before the first update, so the task is published with the model it will really use.
  applyCodeModel(task);

  // A message sent while the task comes up steers its first turn; whatever the run leaves unread
  // goes with it.
  openEarlySteers(task.id);
  struct DropEarlySteers {
    Engine& e;
    const std::string& id;
    ~DropEarlySteers() {
      if (auto left = e.takeEarlySteers(id); !left.empty()) {
        logging::Printf("engine: task {} 가 첫 턴 전에 끝나 보낸 지시 {}개를 쓰지 못했다", id,
                        left.size());
      }
    }
  } drop_early_steers{*this, task.id};
  // The task is published at once with its instruction: the page and a follow-up may ask for it
  // while the agent comes up and makes its session, which takes seconds on a first start. A
  // follow-up sent the moment the task shows waits for the instruction, so it stays below it.
  {
    std::lock_guard lock(steer_mu_);
    update(task);
    emit(task, 0, model::LaneUser, model::EntryUserInstruction,
         model::UserInstructionPayload{start.instruction,
                                       attachmentNames(start.attachments),
                                       {},
                                       model::InstructionLists::kNames});
  }
  if (auto st = awaitProducer(ctx, task, 0); !st) return base::Fail(failTask(task, st.error()));

  // The agent makes its session (and chooses its model) while the attachments are saved and the
  // baseline is committed: neither waits for the other, and the first request to the model comes
  // sooner.
  // A system out of threads ends the task with why instead of the program.
  std::optional<Result<std::string>> made;  // outlives the thread that fills it
  // On a loaded machine either may take minutes after the agent serves: the user hears which one
  // the first turn still waits for, and the log keeps how long each took.
  PreparingWatch watch(*this, task);
  // The thread works on ctx, made and watch by reference. From here to the join there must be no
  // return: a failed save is therefore only noted and reported further down.
  auto making = base::StartThread([this, &ctx, &made, &watch] {
    auto r = hrn_ ? hrn_->CreateSession(ctx)
                  : Result<std::string>(base::Fail(harness::ErrHarnessUnavailable()));
    // The session's model is chosen here too, beside the baseline, not on the way to the prompt.
    if (auto* prep = harness::As<harness::SessionPreparer>(hrn_.get()); prep != nullptr && r) {
      // Needs a session that was really made, and is skipped for a harness that cannot prepare
      // one.
      prep->PrepareSession(ctx, *r);
    }
    // Written without a lock: this method reads made only after the join, which puts the write
    // before the read.
    made.emplace(std::move(r));
    watch.SessionDone();
  });
  if (!making) return base::Fail(failTask(task, base::Wrapf(making.error(), "create session")));
  auto saved = seams_.attachments->save(ctx, start.attachments);
  std::optional<Result<std::string>> committed;
  // The baseline is taken after the attachments are saved, so their files are already in the
  // folder when it is made. After a failed save it is skipped.
  if (saved) {
    // Refresh goes first so that the question about availability is answered for the present
    // state.
    if (ckpt_) ckpt_->Refresh(ctx);
    if (checkpointsAvailable()) committed = ckpt_->Baseline(ctx, task.id);
  }
  // Called even when no baseline was made; otherwise the reminders would go on naming it.
  watch.BaselineDone();
  making->join();
  watch.Log();
  auto session = std::move(*made);
  // When the session and the attachments both failed, the session's error is the one reported.
  if (!session) return base::Fail(failTask(task, base::Wrapf(session.error(), "create session")));
  task.NoteSession(*session);
  update(task);

  if (!saved) return base::Fail(failTask(task, base::Wrapf(saved.error(), "write attachments")));
  noteUnsavedAttachments(task, 0, start.attachments, *saved);
  std::string prompt = seams_.attachments->augment(start.instruction, start.attachments, *saved);

  std::string baseline;
  // Empty here means that checkpoints are not available. The task then runs with an empty base and
  // no baseline marker.
  if (committed) {
    if (!*committed) {
      return base::Fail(failTask(task, base::Wrapf(committed->error(), "baseline checkpoint")));
    }
    baseline = **committed;
    marker(task, 0, model::MarkerBaseline, baseline);
    noteLeftOut(task, 0);
  }

  LoopArgs args;
  args.session_id = task.session_id;
  // A bootstrap prompt takes the place of the instruction for the agent, while user_text still
  // holds what the user wrote.
  args.first_prompt = start.bootstrap_prompt.empty() ? prompt : start.bootstrap_prompt;
  args.base = baseline;
  args.offset = 0;
  args.user_text = start.instruction;
  return runLoop(ctx, task, std::move(args));
}

// Looks from the newest turn back to the first one that has an execution result. With results on
// turns 1 and 2 but none on turn 3, the set of turn 2 is returned; with no results the set is
// empty.
std::set<std::string> lastPassedSet(const model::Task& task) {
  for (auto it = task.turns.rbegin(); it != task.turns.rend(); ++it) {
    if (it->exec_result) return hardeval::PassedSet(*it->exec_result);
  }
  return {};
}

// Runs a follow-up on an existing task, working on its own copy. Fields left empty in the
// follow-up keep the task's values. The steps are those of RunTask but one after the other, and an
// existing session is used again.
Result<model::Task> Engine::ContinueTask(const Context& ctx, model::Task task,
                                         const TaskFollowUp& in) {
  task.final_outcome = model::OutcomePending;
  // Accept can be chosen at any time, but auto is refused once the task has been demoted. Another
  // value leaves the mode as it was.
  if (in.mode == model::ModeAccept || (in.mode == model::ModeAuto && !task.mode_demoted)) {
    task.mode = in.mode;
  }
  if (!in.model.empty()) task.model = in.model;
  if (!in.reasoning.empty()) task.reasoning = in.reasoning;
  if (in.subsessions) task.subsessions = in.subsessions;

  applyCodeModel(task);
  // With 3 turns behind it, the entries of this follow-up, errors included, are filed under turn
  // 4.
  const auto n = static_cast<std::int64_t>(task.turns.size());
  update(task);
  emit(task, n + 1, model::LaneUser, model::EntryUserInstruction,
       model::UserInstructionPayload{
           in.text, attachmentNames(in.attachments), {}, model::InstructionLists::kNames});

  auto saved = seams_.attachments->save(ctx, in.attachments);
  if (!saved) {
    return base::Fail(
        failTask(task, base::Wrapf(saved.error(), "continue: write attachments"), n + 1));
  }
  noteUnsavedAttachments(task, n + 1, in.attachments, *saved);
  std::string prompt = std::string(kFollowUpHeader) + "\n\n";
  // The recap is put under its own heading with the new instruction after it, so the agent can
  // tell the past conversation from the present request.
  if (!in.recap.empty()) {
    prompt += "## 이 태스크의 지금까지 대화 로그\n" + in.recap + "\n\n## 새 지시\n";
  }
  prompt += seams_.attachments->augment(in.text, in.attachments, *saved);
  if (task.plan_bootstrap && seams_.plans->planExempt(task)) {
    prompt += "\n\n";
    prompt += kBootstrapAnswered;
  }

  if (auto st = awaitProducer(ctx, task, n + 1); !st) {
    return base::Fail(failTask(task, st.error(), n + 1));
  }
  // A task may have no session yet, for instance when its first run failed before one was made.
  if (task.session_id.empty()) {
    auto session = hrn_ ? hrn_->CreateSession(ctx)
                        : Result<std::string>(base::Fail(harness::ErrHarnessUnavailable()));
    if (!session) {
      return base::Fail(
          failTask(task, base::Wrapf(session.error(), "continue: create session"), n + 1));
    }
    task.NoteSession(*session);
  }

  std::string baseline;
  // Each follow-up gets a baseline of its own, taken with the new attachments already in the
  // folder.
  if (ckpt_) ckpt_->Refresh(ctx);
  if (checkpointsAvailable()) {
    auto b = ckpt_->Baseline(ctx, task.id);
    // A refusal (a git lock a live git holds) answers the new instruction, not the turn before.
    if (!b) return base::Fail(failTask(task, base::Wrapf(b.error(), "continue: baseline"), n + 1));
    baseline = *b;
    marker(task, n + 1, model::MarkerBaseline, baseline);
    noteLeftOut(task, n + 1);
  }

  LoopArgs args;
  args.session_id = task.session_id;
  args.first_prompt = std::move(prompt);
  args.passing = lastPassedSet(task);
  args.base = baseline;
  // Continues the count of automatic advances, where a new task starts from 0.
  args.offset = task.AutoAdvanceCount();
  args.user_text = in.text;
  return runLoop(ctx, task, std::move(args));
}

// ---- operations of the local API ----

std::vector<std::string> Engine::DeleteProducerSessions(const Context& ctx,
                                                        const std::vector<std::string>& ids) {
  // Returns the ids that could not be deleted. With no harness that is the whole list as given.
  if (!hrn_) return ids;
  std::vector<std::string> failed;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    // One failure is logged and reported but does not stop the rest. Empty ids were skipped above
    // and count neither as deleted nor as failed.
    if (auto st = hrn_->DeleteSession(ctx, id); !st) {
      logging::Printf("engine: 프로듀서 세션을 지우지 못했다 {}: {}", id, st.error().message());
      failed.push_back(id);
    }
  }
  return failed;
}

Result<std::string> Engine::SessionDirectory(const Context& ctx, const std::string& session_id) {
  // Nothing to look up is not an error: the caller gets an empty path.
  if (!hrn_ || session_id.empty()) return std::string();
  return hrn_->SessionDirectory(ctx, session_id);
}

Result<std::string> Engine::RewindWorkspace(const Context& ctx, const std::string& checkpoint) {
  // This check comes first, so a missing git is named as the reason even when the checkpoint is
  // empty too. It also guards the use of ckpt_ below.
  if (!checkpointsAvailable()) return base::Fail(ErrNoGitRewind());
  if (checkpoint.empty()) return base::Fail(base::Error("되돌릴 체크포인트가 없어요"));
  return ckpt_->Rollback(ctx, checkpoint);
}

}  // namespace dovrik::engine
