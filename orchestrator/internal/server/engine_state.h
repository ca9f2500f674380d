// The engine the last build made, and the run slot: which task runs and which plan waits. Each is
// guarded by its own lock, apart from the server's wiring.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
};

class EngineState {
 public:
  // Takes over what a build made; a missing cleanup counts as one that does nothing.
  void Install(BuildResult built);
  // Runs the current cleanup (outside the lock).
  void Close() const;
  std::shared_ptr<engine::Engine> Engine() const;
  base::OrderedJson Info() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<engine::Engine> engine_;
  std::function<void()> cleanup_ = [] {};
  base::OrderedJson info_ = base::OrderedJson::object();
};

class RunSlot {
 public:
  std::string Running() const;
  // The plan waiting for the user's answer, else the one being started; "" when none.
  std::string PlanPending() const;
  void SetRunning(std::string task_id);
  void SetPlanPending(std::string task_id);
  void SetPlanStarting(std::string task_id);

 private:
  mutable std::mutex mu_;
  std::string running_;
  std::string plan_pending_;
  std::string plan_starting_;
};

}  // namespace dovrik::server
