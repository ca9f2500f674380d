/*
 * Guards a one-way flag and a table of callbacks with one mutex, so a callback is either stored
 * before the fire and run by it, or run by AddWatcher itself.
 */
#include "base/event.h"

#include <vector>

namespace dovrik::base {

bool Event::Fire() {
  std::map<std::uint64_t, std::function<void()>> watchers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    // Taking the table under the lock and calling it afterwards lets a callback use this event
    // again without deadlock. A RemoveWatcher that comes after the swap finds nothing to erase.
    watchers.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : watchers) fn();
  return true;
}

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return fired_; });
}

std::uint64_t Event::AddWatcher(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      std::uint64_t id = next_id_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::RemoveWatcher(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

}  // namespace dovrik::base
