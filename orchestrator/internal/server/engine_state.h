// The engine the last build made, and the run slot: which task runs and which plan waits. Each is
// guarded by its own lock, apart from the server's wiring.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <condition_variable>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace dovrik::engine {
class Engine;
}

namespace dovrik::server {

// What one engine build hands the server: the engine (none when the build could not make one), a
// cleanup that stops what the build started, and the engine facts the page shows.
struct BuildResult {
  std::shared_ptr<engine::Engine> engine;
  std::function<void()> cleanup;
  base::OrderedJson info = base::OrderedJson::object();
  // The coding agent's state at the moment of asking (it may give up after the build); none for a
  // build without one.
  std::function<bool()> producer_live;
  // Whether the agent is still moving its older data (sessions wait for it meanwhile).
  std::function<bool()> producer_migrating;
};

class EngineState {
 public:
  // Takes over what a build made; a missing cleanup counts as one that does nothing.
  void Install(BuildResult built);
  // Runs the current cleanup (outside the lock).
  void Close() const;
  std::shared_ptr<engine::Engine> Engine() const;
  // The facts of the last build, with producer_live and producer_migrating as the agent is now.
  base::OrderedJson Info() const;

  // A rebuild in progress: what the old build started is being stopped, so no run may start
  // against its engine. Marks nest (rebuilds queue up behind one another).
  void BeginRebuild();
  void EndRebuild();
  bool Rebuilding() const;
  // The engine for a run that has claimed the run slot: waits while a rebuild is in progress and
  // then gives the engine it left; the context's error when ctx ends first.
  base::Result<std::shared_ptr<engine::Engine>> EngineForRun(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable rebuilt_;
  std::shared_ptr<engine::Engine> engine_;
  std::function<void()> cleanup_ = [] {};
  base::OrderedJson info_ = base::OrderedJson::object();
  std::function<bool()> producer_live_;
  std::function<bool()> producer_migrating_;
  int rebuilding_ = 0;
};

// One top-level run at a time: the task that holds the slot and the cancel of its run.
class RunSlot {
 public:
  std::string Running() const;
  // Takes the slot for task_id; false (and nothing changed) while another run holds it. While a
  // delete holds task_id it waits for the delete to end first, so the caller sees the outcome.
  bool Claim(std::string task_id, std::function<void()> cancel);
  // Marks ids as being deleted, unless the running task is one a delete must not touch (judged by
  // touches_run under the slot's lock, so no run can start between the check and the mark).
  // False marks nothing. Every true is followed by EndDelete with the same ids.
  bool BeginDelete(const std::vector<std::string>& ids,
                   const std::function<bool(const std::string& running)>& touches_run);
  void EndDelete(const std::vector<std::string>& ids);
  // Cancels the run of task_id (under the slot's lock); false when that task does not hold it.
  bool Cancel(std::string_view task_id) const;
  // Frees the slot when task_id holds it; false otherwise. rebuild_waited (when given) tells
  // whether a rebuild waited for this moment (the note is then taken).
  bool Release(std::string_view task_id, bool* rebuild_waited = nullptr);
  // The plan waiting for the user's answer, else the one being started; "" when none.
  std::string PlanPending() const;
  void SetRunning(std::string task_id);
  void SetPlanPending(std::string task_id);
  void SetPlanStarting(std::string task_id);
  // When a run is active: notes a rebuild for its end and answers true (one check under the
  // slot's lock, so a run that ends meanwhile cannot miss it).
  bool DeferRebuild();
  // Clears the running task; true when a rebuild waited for this moment (the note is cleared).
  bool EndRun();
  // Told the running task ("" when none) at every change, under the slot's lock, so the notes
  // keep the order of the changes.
  void NoteRunning(std::function<void(const std::string&)> note);

 private:
  void changed();

  mutable std::mutex mu_;
  std::function<void(const std::string&)> note_;
  std::condition_variable deleted_;
  std::multiset<std::string, std::less<>> deleting_;
  std::string running_;
  std::function<void()> cancel_;
  std::string plan_pending_;
  std::string plan_starting_;
  bool rebuild_pending_ = false;
};

}  // namespace dovrik::server
