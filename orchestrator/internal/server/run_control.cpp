/*
 * Hands out the one run slot and fits engine rebuilds and waiting plan starts around it. A claim
 * takes the slot under mu_; however it ends, endRun frees the slot and starts on a rebuilds_
 * thread whatever waited for it. Rebuild paths mark engine_ before they look at the slot, and
 * TakeEngine waits on that mark, so neither side can miss the other. Shutdown has to come before
 * Close, because ending a run can still put work on rebuilds_.
 */
#include "server/run_control.h"

#include <utility>

#include "base/thread_start.h"
#include "history/store.h"
#include "logging/log.h"
#include "platform/memory_return.h"
#include "server/routes.h"

namespace dovrik::server {

// ---- threads ----

bool RunControl::Threads::Spawn(std::function<void()> fn) {
  // Held until the worker is listed: once Refuse returns, a thread that got past the closed_ check
  // is already where Join will find it.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Threads that are done are joined here, so the list stays short.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    // The thread sets done as its last step, so this join is short although mu_ is held.
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = base::StartThread([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  if (!started) {
    logging::Printf("server: 스레드를 만들지 못했다: {}", started.error().message());
    return false;
  }
  workers_.push_back({std::move(*started), done});
  return true;
}

void RunControl::Threads::Refuse() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void RunControl::Threads::Join() {
  // Joins happen outside mu_, since a thread being joined may itself call Spawn, which needs the
  // lock. The loop goes round until it finds the list empty, which catches workers added during a
  // pass.
  for (;;) {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    if (workers.empty()) return;
    for (auto& w : workers) w.thread.join();
  }
}

// ---- a claimed run ----

RunControl::Claimed::Claimed(Claimed&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(std::move(other.id_)),
      ctx_(std::move(other.ctx_)),
      cancel_(std::move(other.cancel_)) {}

RunControl::Claimed& RunControl::Claimed::operator=(Claimed&& other) noexcept {
  if (this != &other) {
    // A claim still held here must end first, or its slot would stay taken with nobody left to
    // free it. After a move from this object owner_ is null and End does nothing.
    End();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::move(other.id_);
    ctx_ = std::move(other.ctx_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

void RunControl::Claimed::End() {
  // Clearing owner_ first makes End work once: Start calls it explicitly and the destructor calls
  // it again.
  RunControl* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  owner->endRun(id_);
  if (cancel_) cancel_();
  // What the run held is free now; it is handed back once the process is quiet.
  platform::NoteBurstEnded();
}

// Call this only on a claim that was neither moved from nor ended, since both leave owner_ null.
base::Result<RunControl::EnginePtr> RunControl::Claimed::TakeEngine() const {
  auto eng = owner_->engine_.Settled(ctx_);
  if (!eng) return base::Fail(eng.error());
  if (!*eng) return base::Fail(base::Error("engine not ready"));
  return *eng;
}

RunControl::DeleteHold::~DeleteHold() {
  if (owner_ != nullptr) owner_->endDelete(ids_);
}

// ---- the slot ----

RunControl::RunControl(Builder builder, std::shared_ptr<history::Store> store,
                       std::function<void(EnginePtr)> built)
    : builder_(std::move(builder)), store_(std::move(store)), built_(std::move(built)) {}

RunControl::~RunControl() {
  Shutdown();
  Close();
}

base::Context RunControl::BaseContext() const {
  std::lock_guard lock(mu_);
  return base_ctx_;
}

void RunControl::SetBaseContext(base::Context ctx) {
  std::lock_guard lock(mu_);
  base_ctx_ = std::move(ctx);
}

std::optional<RunControl::Claimed> RunControl::Claim(std::string task_id) {
  // BaseContext locks mu_ itself, so the context is made before mu_ is taken below. When the slot
  // turns out to be busy, the unused context is cancelled on the way out.
  auto [ctx, cancel] = base::WithCancel(BaseContext());
  {
    std::unique_lock lock(mu_);
    // The wait lets go of mu_, so endDelete can get in and the slot can change hands meanwhile;
    // running_ is therefore read only afterwards.
    deleted_.wait(lock, [&] { return !deleting_.contains(task_id); });
    if (running_.empty()) {
      running_ = task_id;
      // Stop knows only a task id and uses this copy; the claim carries its own.
      cancel_ = cancel;
      runningChanged();
      return Claimed(this, std::move(task_id), std::move(ctx), std::move(cancel));
    }
  }
  cancel();
  return std::nullopt;
}

std::optional<RunControl::Claimed> RunControl::ClaimOrDefer(std::string task_id, PendingPlan plan) {
  auto [ctx, cancel] = base::WithCancel(BaseContext());
  {
    std::lock_guard lock(mu_);
    if (running_.empty()) {
      running_ = task_id;
      cancel_ = cancel;
      runningChanged();
      return Claimed(this, std::move(task_id), std::move(ctx), std::move(cancel));
    }
    plan_pending_ = std::move(plan);
  }
  cancel();
  return std::nullopt;
}

// The claim sits in a shared_ptr because std::function needs a copyable callable and Claimed can
// only be moved.
bool RunControl::Start(Claimed run, std::function<void(const base::Context&)> body) {
  // The thread takes the claim over; when it cannot start, the claim ends here.
  auto held = std::make_shared<Claimed>(std::move(run));
  return runs_.Spawn([this, held, body = std::move(body)]() mutable {
    try {
      body(held->Context());
    } catch (const std::exception& e) {
      // Whatever nothing on the run's way caught (a thread that could not start deep in a tool)
      // ends this run with why, not the program.
      endRunWithError(held->TaskID(), e.what());
    }
    // Ended here, not when the lambda is destroyed: that comes after done is set, and Spawn would
    // then wait for the whole end of the run while holding its lock.
    held->End();
  });
}

void RunControl::endRunWithError(const std::string& task_id, const std::string& why) {
  logging::Printf("server: 실행 {}이(가) 예상하지 못한 오류로 끝났다: {}", task_id, why);
  auto task = store_ ? store_->Task(task_id) : nullptr;
  if (!task) return;
  const bool chat = task->kind == model::KindChat;
  // A chat's marker is placed at 0, a task's after its turns: with 3 turns, at 3.
  taskMarkerAt(store_.get(), *task, chat ? 0 : static_cast<std::int64_t>(task->turns.size()),
               chat ? model::MarkerChatError : model::MarkerTaskError,
               std::string(kRunFailed) + why);
  // An outcome that was already decided stays; only a pending one becomes unapproved.
  if (!chat && task->final_outcome == model::OutcomePending) {
    model::Task ended = *task;
    ended.final_outcome = model::OutcomeUnapproved;
    store_->TaskUpdated(ended);
  }
}

bool RunControl::Stop(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  // The id check keeps a late stop for a finished task from cancelling the run that came after it.
  // Shutdown may pass "" when nothing runs, which ends here too.
  if (running_.empty() || running_ != task_id || !cancel_) return false;
  cancel_();
  return true;
}

std::string RunControl::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string RunControl::PlanPending() const {
  std::lock_guard lock(mu_);
  // endRun moves the folder from one field to the other under this lock, so a reader sees no gap
  // between waiting and starting.
  return plan_pending_ ? plan_pending_->folder : plan_starting_;
}

std::optional<RunControl::DeleteHold> RunControl::HoldForDelete(
    std::vector<std::string> ids, const std::function<bool(const std::string&)>& touches_run) {
  {
    std::lock_guard lock(mu_);
    // touches_run is called with mu_ held, so it must not call back into members that lock mu_.
    if (!running_.empty() && touches_run(running_)) return std::nullopt;
    deleting_.insert(ids.begin(), ids.end());
  }
  DeleteHold hold(this, std::move(ids));
  if (delete_held_) delete_held_();
  return hold;
}

void RunControl::endDelete(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      // Erases one entry, not all equal ones. If two deletes hold "t1", the set has it twice; the
      // first to end leaves one, and Claim("t1") keeps waiting.
      if (auto it = deleting_.find(id); it != deleting_.end()) deleting_.erase(it);
    }
  }
  // Waiters for different ids share this condition variable, so all are woken and each checks its
  // own id.
  deleted_.notify_all();
}

void RunControl::endRun(const std::string& task_id) {
  // Marked before the slot frees, so a run that claims it next waits for the rebuild.
  engine_.BeginRebuild();
  bool waited = false;
  std::optional<PendingPlan> plan;
  {
    std::lock_guard lock(mu_);
    if (!running_.empty() && running_ == task_id) {
      running_.clear();
      cancel_ = nullptr;
      runningChanged();
      waited = std::exchange(rebuild_pending_, false);
      if (plan_pending_) {
        plan = std::move(plan_pending_);
        // A moved-from optional still has a value; without the reset the same plan would be
        // started again after the next run.
        plan_pending_.reset();
        plan_starting_ = plan->folder;
      }
    }
  }
  // With no rebuild waiting the mark is dropped at once. Otherwise it stays until the thread below
  // has rebuilt, or until that thread could not be started.
  if (!waited) engine_.EndRebuild();
  if (!waited && !plan) return;
  auto plan_started = [this] {
    std::lock_guard lock(mu_);
    plan_starting_.clear();
  };
  bool started = rebuilds_.Spawn([this, waited, plan = std::move(plan), plan_started] {
    if (waited) {
      reconfigureFromDisk("보류된 세션 변경");
      engine_.EndRebuild();
    }
    if (plan) {
      if (plan->resume) plan->resume();
      plan_started();
    }
  });
  if (!started) {
    if (waited) engine_.EndRebuild();
    plan_started();
  }
}

void RunControl::runningChanged() {
  if (store_) store_->SetActiveRun(running_);
}

// ---- the engine ----

base::Status RunControl::FirstBuild(const config::Settings& s) {
  // Takes neither reconfig_mu_ nor the rebuild mark and does not tell built_, so it belongs before
  // anything can ask for a rebuild.
  if (!builder_) return base::Ok();
  auto built = builder_(s);
  if (!built) return base::Fail(built.error());
  engine_.Install(std::move(*built));
  return base::Ok();
}

base::Status RunControl::reconfigure(const config::Settings& s) {
  if (!builder_) return base::Ok();
  std::lock_guard lock(reconfig_mu_);
  // From here until the new engine is in place no run may start: the old one is being stopped.
  engine_.BeginRebuild();
  // Drops the mark on every return, a failed build included. Declared after the lock, it is
  // destroyed before reconfig_mu_ is released.
  struct EndMark {
    EngineState& e;
    ~EndMark() { e.EndRebuild(); }
  } end{engine_};
  // What the old build started stops first; its engine answers requests until the new one is in
  // place.
  engine_.Close();
  auto built = builder_(s);
  if (!built) return base::Fail(built.error());
  auto eng = built->engine;
  engine_.Install(std::move(*built));
  if (built_) built_(std::move(eng));
  return base::Ok();
}

void RunControl::reconfigureFromDisk(const std::string& reason) {
  auto settings = config::LoadSettings();
  // Nothing has been closed at this point, so the engine goes on untouched; a failure in
  // reconfigure comes after the old build's cleanup.
  if (!settings) {
    logging::Printf("server: {} 후 설정 읽기 실패 — 엔진을 그대로 둔다: {}", reason,
                    settings.error().message());
    return;
  }
  if (auto st = reconfigure(*settings); !st) {
    logging::Printf("server: {} 후 엔진 재구성 실패 — 앱을 다시 시작하면 반영된다: {}", reason,
                    st.error().message());
    return;
  }
  logging::Printf("server: {} — 엔진 재구성 완료", reason);
}

void RunControl::onSessionChanged() {
  if (!builder_) return;
  // The mark comes before the look at the run slot: a run that claims the slot after the look
  // waits for the rebuild instead of starting on the engine being stopped.
  engine_.BeginRebuild();
  if (deferRebuild()) {
    engine_.EndRebuild();
    logging::Print("server: 세션이 바뀌었지만 태스크 실행 중 — 재구성을 태스크 종료 뒤로 미룬다");
    return;
  }
  // The mark set above passes to this thread, which drops it after the rebuild; if the thread does
  // not start, it is dropped here.
  bool started = rebuilds_.Spawn([this] {
    reconfigureFromDisk("세션 변경");
    engine_.EndRebuild();
  });
  if (!started) engine_.EndRebuild();
}

void RunControl::ScheduleReconfigure(const std::string& reason) {
  if (!builder_) return;
  std::lock_guard lock(timer_mu_);
  if (closed_) return;
  // Each call replaces the timer before it. With the default delay, calls at 0, 500 and 900 ms
  // give one rebuild at about 2100 ms.
  reconfig_timer_.Stop();
  auto delay = reconfig_delay_.count() > 0 ? reconfig_delay_ : std::chrono::milliseconds(1200);
  // The timer thread is shared: the rebuild itself runs on a thread of its own.
  reconfig_timer_ = base::AfterFunc(delay, [weak = weak_from_this(), reason] {
    if (auto self = weak.lock()) {
      // A plain pointer is enough because Close joins this thread before the object goes. An
      // owning one could be the last, and the destructor would then join the thread it runs on.
      RunControl* rc = self.get();
      (void)rc->rebuilds_.Spawn([rc, reason] { rc->reconfigureWhenIdle(reason); });
    }
  });
}

void RunControl::reconfigureWhenIdle(const std::string& reason) {
  engine_.BeginRebuild();
  if (deferRebuild()) {
    engine_.EndRebuild();
    logging::Printf("server: {} — 작업이 도는 중이라 엔진 재구성을 그 뒤로 미룬다", reason);
    return;
  }
  reconfigureFromDisk(reason);
  engine_.EndRebuild();
}

bool RunControl::deferRebuild() {
  std::lock_guard lock(mu_);
  if (running_.empty()) return false;
  // A flag, not a count: several requests during one run end in a single rebuild.
  rebuild_pending_ = true;
  return true;
}

// ---- the way out ----

void RunControl::Shutdown() {
  // Refused before the stop, or a run started just after it would be waited for without having
  // been cancelled.
  runs_.Refuse();
  (void)Stop(Running());
  runs_.Join();
}

void RunControl::Close() {
  {
    // Set together with stopping the timer, so ScheduleReconfigure cannot arm a new one
    // afterwards. A callback already under way is turned down by Spawn after the Refuse below.
    std::lock_guard lock(timer_mu_);
    closed_ = true;
    reconfig_timer_.Stop();
  }
  rebuilds_.Refuse();
  // A rebuild under way finishes first, so the cleanup below stops what it started.
  rebuilds_.Join();
  engine_.Close();
}

// ---- for tests ----

void RunControl::SetReconfigDelayForTests(std::chrono::milliseconds d) {
  std::lock_guard lock(timer_mu_);
  reconfig_delay_ = d;
}

void RunControl::SetPlanPendingForTests(std::string task_id) {
  std::lock_guard lock(mu_);
  plan_pending_ = PendingPlan{std::move(task_id), nullptr};
}

void RunControl::SetPlanStartingForTests(std::string task_id) {
  std::lock_guard lock(mu_);
  plan_starting_ = std::move(task_id);
}

std::string RunControl::RepoDir() const {
  base::OrderedJson info = EngineInfo();
  if (!info.is_object()) return "";
  auto it = info.find("repo_dir");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace dovrik::server
