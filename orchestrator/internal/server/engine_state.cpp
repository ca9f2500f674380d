#include "server/engine_state.h"

#include <chrono>
#include <utility>

namespace dovrik::server {

void EngineState::Install(BuildResult built) {
  std::lock_guard lock(mu_);
  engine_ = std::move(built.engine);
  cleanup_ = built.cleanup ? std::move(built.cleanup) : [] {};
  info_ = std::move(built.info);
  producer_live_ = std::move(built.producer_live);
  producer_migrating_ = std::move(built.producer_migrating);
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
  base::OrderedJson info;
  std::function<bool()> live, migrating;
  {
    std::lock_guard lock(mu_);
    info = info_;
    live = producer_live_;
    migrating = producer_migrating_;
  }
  if (!info.is_object()) return info;
  if (live && info.value("producer_live", false)) info["producer_live"] = live();
  if (migrating && migrating()) info["producer_migrating"] = true;
  return info;
}

void EngineState::BeginRebuild() {
  std::lock_guard lock(mu_);
  ++rebuilding_;
}

void EngineState::EndRebuild() {
  {
    std::lock_guard lock(mu_);
    if (rebuilding_ > 0) --rebuilding_;
  }
  rebuilt_.notify_all();
}

bool EngineState::Rebuilding() const {
  std::lock_guard lock(mu_);
  return rebuilding_ > 0;
}

base::Result<std::shared_ptr<engine::Engine>> EngineState::EngineForRun(
    const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  // The context's end is noticed within a moment; a rebuild's end at once.
  while (rebuilding_ > 0) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    rebuilt_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return engine_;
}

std::string RunSlot::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool RunSlot::Claim(std::string task_id, std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  deleted_.wait(lock, [&] { return !deleting_.contains(task_id); });
  if (!running_.empty()) return false;
  running_ = std::move(task_id);
  cancel_ = std::move(cancel);
  changed();
  return true;
}

bool RunSlot::BeginDelete(const std::vector<std::string>& ids,
                          const std::function<bool(const std::string&)>& touches_run) {
  std::lock_guard lock(mu_);
  if (!running_.empty() && touches_run(running_)) return false;
  deleting_.insert(ids.begin(), ids.end());
  return true;
}

void RunSlot::EndDelete(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      if (auto it = deleting_.find(id); it != deleting_.end()) deleting_.erase(it);
    }
  }
  deleted_.notify_all();
}

bool RunSlot::Cancel(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  if (running_.empty() || running_ != task_id || !cancel_) return false;
  cancel_();
  return true;
}

bool RunSlot::Release(std::string_view task_id, bool* rebuild_waited) {
  std::lock_guard lock(mu_);
  if (running_.empty() || running_ != task_id) return false;
  running_.clear();
  cancel_ = nullptr;
  changed();
  if (rebuild_waited) *rebuild_waited = std::exchange(rebuild_pending_, false);
  return true;
}

std::string RunSlot::PlanPending() const {
  std::lock_guard lock(mu_);
  return plan_pending_.empty() ? plan_starting_ : plan_pending_;
}

void RunSlot::SetRunning(std::string task_id) {
  std::lock_guard lock(mu_);
  running_ = std::move(task_id);
  cancel_ = nullptr;
  changed();
}

void RunSlot::SetPlanPending(std::string task_id) {
  std::lock_guard lock(mu_);
  plan_pending_ = std::move(task_id);
}

void RunSlot::SetPlanStarting(std::string task_id) {
  std::lock_guard lock(mu_);
  plan_starting_ = std::move(task_id);
}

bool RunSlot::DeferRebuild() {
  std::lock_guard lock(mu_);
  if (running_.empty()) return false;
  rebuild_pending_ = true;
  return true;
}

bool RunSlot::EndRun() {
  std::lock_guard lock(mu_);
  bool was = !running_.empty();
  running_.clear();
  if (was) changed();
  return std::exchange(rebuild_pending_, false);
}

void RunSlot::NoteRunning(std::function<void(const std::string&)> note) {
  std::lock_guard lock(mu_);
  note_ = std::move(note);
}

void RunSlot::changed() {
  if (note_) note_(running_);
}

}  // namespace dovrik::server
