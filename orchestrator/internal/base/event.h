// One-shot event: fires once, stays fired; waiters and watchers are released at the fire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace dovrik::base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the event; only the first call has an effect. Returns true for that first call.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  // True when the event fired before the time ran out.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs fn once when the event fires (at once, on this thread, when it already has).
  // Returns a handle for RemoveWatcher, 0 when fn already ran.
  std::uint64_t AddWatcher(std::function<void()> fn) const;
  void RemoveWatcher(std::uint64_t id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable std::uint64_t next_id_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> watchers_;
};

using EventPtr = std::shared_ptr<Event>;

}  // namespace dovrik::base
