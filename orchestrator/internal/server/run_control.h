// The life of a run in one place: the one-run slot, the engine a run takes, the run's thread, its
// end, and the engine rebuilds that wait for a run or that a run waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <condition_variable>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timer.h"
#include "config/settings.h"
#include "server/engine_state.h"

namespace dovrik::history {
class Store;
}

namespace dovrik::server {

class RunControl : public std::enable_shared_from_this<RunControl> {
 public:
  using EnginePtr = std::shared_ptr<engine::Engine>;

  // A run that holds the slot. Whoever holds it last ends the run: the slot is freed, a rebuild
  // that waited for it starts, and then the run's context is cancelled.
  class Claimed {
   public:
    Claimed(Claimed&& other) noexcept;
    Claimed& operator=(Claimed&& other) noexcept;
    Claimed(const Claimed&) = delete;
    Claimed& operator=(const Claimed&) = delete;
    ~Claimed() { End(); }

    const std::string& TaskID() const { return id_; }
    // Derived from the server's lifetime context; cancelled by a stop, by shutdown or at the end.
    const base::Context& Context() const { return ctx_; }
    // The engine the run uses, taken once: a rebuild under way is waited for, so no run starts on
    // an engine being torn down, and a rebuild during the run does not change it. An error when
    // there is no engine or the run's context ended first.
    base::Result<EnginePtr> TakeEngine() const;

   private:
    friend class RunControl;
    Claimed(RunControl* owner, std::string id, base::Context ctx, base::CancelFunc cancel)
        : owner_(owner), id_(std::move(id)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    void End();

    RunControl* owner_;
    std::string id_;
    base::Context ctx_;
    base::CancelFunc cancel_;
  };

  // Tasks a delete is taking away: no run claims one of them until the hold ends.
  class DeleteHold {
   public:
    DeleteHold(DeleteHold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), ids_(std::move(other.ids_)) {}
    DeleteHold& operator=(DeleteHold&&) = delete;
    DeleteHold(const DeleteHold&) = delete;
    DeleteHold& operator=(const DeleteHold&) = delete;
    ~DeleteHold();

   private:
    friend class RunControl;
    DeleteHold(RunControl* owner, std::vector<std::string> ids)
        : owner_(owner), ids_(std::move(ids)) {}
    RunControl* owner_;
    std::vector<std::string> ids_;
  };

  // builder: none leaves the server without an engine and its settings read-only. store: where the
  // running task is journaled, so a run the process never finished is ended at the next start
  // (none: no journal). built: told every engine a rebuild installs.
  RunControl(Builder builder, std::shared_ptr<history::Store> store,
             std::function<void(EnginePtr)> built);
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // A plan start that waits for the slot: its folder (what /api/state shows) and what starts it
  // once the run that holds the slot ends.
  struct PendingPlan {
    std::string folder;
    std::function<void()> resume;
  };

  // ---- the slot ----

  // Takes the slot for task_id, or, while another run holds it, keeps plan as the one plan start
  // that waits for the slot (a later one replaces it) and gives none. One step under the slot's
  // lock, so a start can never both run and wait.
  std::optional<Claimed> ClaimOrDefer(std::string task_id, PendingPlan plan);
  // Takes the slot for task_id; none while another run holds it. While a delete holds task_id it
  // waits for the delete to end first, so the caller sees the outcome.
  std::optional<Claimed> Claim(std::string task_id);
  // Runs body on a thread of its own; the run ends when body returns. False when body will not
  // run: after Shutdown, or when no thread could be started; the run has ended then. An
  // exception out of body ends the run with kRunFailed and why as its end marker.
  [[nodiscard]] bool Start(Claimed run, std::function<void(const base::Context&)> body);
  static constexpr std::string_view kRunFailed = "작업이 예상하지 못한 오류로 중단됐어요: ";
  // What a request whose run could not start is answered.
  static constexpr std::string_view kNoRunThread =
      "작업을 실행할 스레드를 만들지 못해 시작하지 못했어요. 잠시 뒤 다시 시도해 주세요.";
  // Cancels the run of task_id; false when that task does not hold the slot.
  bool Stop(std::string_view task_id) const;
  std::string Running() const;
  // The plan waiting for the user's answer, else the one being started; "" when none.
  std::string PlanPending() const;
  // Holds ids against new runs, unless the running task is one a delete must not touch (judged by
  // touches_run under the slot's lock, so no run can start between the check and the hold).
  std::optional<DeleteHold> HoldForDelete(
      std::vector<std::string> ids,
      const std::function<bool(const std::string& running)>& touches_run);
  // The server's lifetime context, from which every run's context derives (background until
  // serving starts).
  base::Context BaseContext() const;
  void SetBaseContext(base::Context ctx);

  // ---- the engine ----

  // The first build: its error is returned unchanged and nothing is installed.
  base::Status FirstBuild(const config::Settings& s);
  EnginePtr Engine() const { return engine_.Engine(); }
  // The facts of the last successful build, with the agent's state as it is now.
  base::OrderedJson EngineInfo() const { return engine_.Info(); }
  // The work folder of the last successful build; "" when there is none.
  std::string RepoDir() const;
  bool CanRebuild() const { return static_cast<bool>(builder_); }
  bool Rebuilding() const { return engine_.Rebuilding(); }
  // `reconfigure`: replaces the engine by a build from s; the old build's cleanup runs first.
  // Rebuilds never overlap. A failed build keeps the previous engine and facts. Without a
  // builder, nothing happens.
  base::Status reconfigure(const config::Settings& s);
  // `reconfigureFromDisk`: rebuilds from the settings file; reports only through the log, naming
  // the reason.
  void reconfigureFromDisk(const std::string& reason);
  // `onSessionChanged`: a sign-in or sign-out; rebuilds on a thread of its own, or after the
  // active run. Returns at once.
  void onSessionChanged();
  // `ScheduleReconfigure`: a debounced rebuild; a burst of requests closer than the delay ends in
  // one rebuild with the last reason. Returns at once.
  void ScheduleReconfigure(const std::string& reason);

  // ---- the way out ----

  // No run starts any more; the active one is cancelled and every run thread waited for.
  void Shutdown();
  // No rebuild starts any more; one under way finishes, then what the current engine started
  // stops.
  void Close();

  // ---- for tests ----

  // The debounce delay; zero or less means 1.2 s.
  void SetReconfigDelayForTests(std::chrono::milliseconds d);
  void SetPlanPendingForTests(std::string task_id);
  void SetPlanStartingForTests(std::string task_id);
  // Called once a delete holds its tasks, before the store deletes them.
  void SetDeleteHeldHookForTests(std::function<void()> hook) { delete_held_ = std::move(hook); }

 private:
  // Threads that are joined on the way out; after Close nothing starts.
  class Threads {
   public:
    bool Spawn(std::function<void()> fn);
    // Nothing starts any more.
    void Refuse();
    // Waits for every thread, including those started meanwhile.
    void Join();

   private:
    struct Worker {
      std::jthread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::list<Worker> workers_;
    bool closed_ = false;
  };

  // `endRun`: frees the slot when task_id holds it, then, on a thread of their own, the rebuild
  // that waited for it and after that the plan start that waited.
  void endRunWithError(const std::string& task_id, const std::string& why);
  void endRun(const std::string& task_id);
  void reconfigureWhenIdle(const std::string& reason);
  // When a run is active: notes a rebuild for its end and answers true (one check under the
  // slot's lock, so a run that ends meanwhile cannot miss it).
  bool deferRebuild();
  void endDelete(const std::vector<std::string>& ids);
  // Under mu_: the journal follows every change of the running task, in order.
  void runningChanged();

  const Builder builder_;
  const std::shared_ptr<history::Store> store_;
  const std::function<void(EnginePtr)> built_;
  EngineState engine_;
  std::mutex reconfig_mu_;  // held for a whole rebuild

  mutable std::mutex mu_;
  base::Context base_ctx_ = base::Context::Background();
  std::condition_variable deleted_;
  std::multiset<std::string, std::less<>> deleting_;
  std::string running_;
  base::CancelFunc cancel_;
  std::optional<PendingPlan> plan_pending_;
  std::string plan_starting_;
  bool rebuild_pending_ = false;
  std::function<void()> delete_held_;

  std::mutex timer_mu_;
  base::Timer reconfig_timer_;                   // timer_mu_
  std::chrono::milliseconds reconfig_delay_{0};  // timer_mu_
  bool closed_ = false;                          // timer_mu_

  Threads runs_;
  Threads rebuilds_;
};

}  // namespace dovrik::server
