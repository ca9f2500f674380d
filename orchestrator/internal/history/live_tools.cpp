/*
 * Holds the last state and the joined output of tool calls in calls_, under one lock. Add folds a
 * frame into its call and trims the output, while Running and Output return replace frames, so a
 * receiver can overwrite what it already shows. Calls that stop running are queued in done_, and
 * the oldest leave both containers.
 */
#include "history/live_tools.h"

namespace dovrik::history {

void LiveTools::Add(const engine_api::Frame& f, const std::function<void()>& send) {
  if (f.call_id.empty()) return;
  std::lock_guard lock(mu_);
  auto [it, created] = calls_.try_emplace(f.call_id);
  Call& c = it->second;
  if (f.mode == engine_api::FrameReplace) {
    c.out = f.text;
  } else {
    c.out += f.text;
  }
  if (c.out.size() > LiveToolKeepBytes) c.out = engine_api::CapOutput(c.out, LiveToolKeepBytes);
  // A call whose first frame is already a finished one counts as running before it, or it would
  // never enter done_ and never be evicted. A repeated finished frame adds no second entry.
  bool was_running = created || c.meta.state == engine_api::ToolRunning;
  c.meta = f;
  c.meta.mode.clear();
  c.meta.text.clear();
  if (was_running && f.state != engine_api::ToolRunning) {
    done_.push_back(f.call_id);
    while (done_.size() > LiveToolsDoneKept) {
      calls_.erase(done_.front());
      done_.pop_front();
    }
  }
  if (send) send();
}

engine_api::Frame LiveTools::Whole(const Call& c) {
  engine_api::Frame f = c.meta;
  f.mode = engine_api::FrameReplace;
  f.text = c.out;
  return f;
}

std::vector<engine_api::Frame> LiveTools::Running() const {
  std::lock_guard lock(mu_);
  std::vector<engine_api::Frame> out;
  for (const auto& [id, c] : calls_) {
    if (c.meta.state == engine_api::ToolRunning) out.push_back(Whole(c));
  }
  return out;
}

std::optional<engine_api::Frame> LiveTools::Output(std::string_view task_id,
                                                   std::string_view call_id) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(std::string(call_id));
  if (it == calls_.end() || it->second.meta.task_id != task_id) return std::nullopt;
  return Whole(it->second);
}

}  // namespace dovrik::history
