#include "server/engine_state.h"

namespace dovrik::server {

void EngineState::Install(BuildResult built) {
  std::lock_guard lock(mu_);
  engine_ = std::move(built.engine);
  cleanup_ = built.cleanup ? std::move(built.cleanup) : [] {};
  info_ = std::move(built.info);
}

void EngineState::Close() const {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mu_);
    cleanup = cleanup_;
  }
  if (cleanup) cleanup();
}

std::shared_ptr<engine::Engine> EngineState::Engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

base::OrderedJson EngineState::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

std::string RunSlot::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string RunSlot::PlanPending() const {
  std::lock_guard lock(mu_);
  return plan_pending_.empty() ? plan_starting_ : plan_pending_;
}

void RunSlot::SetRunning(std::string task_id) {
  std::lock_guard lock(mu_);
  running_ = std::move(task_id);
}

void RunSlot::SetPlanPending(std::string task_id) {
  std::lock_guard lock(mu_);
  plan_pending_ = std::move(task_id);
}

void RunSlot::SetPlanStarting(std::string task_id) {
  std::lock_guard lock(mu_);
  plan_starting_ = std::move(task_id);
}

}  // namespace dovrik::server
