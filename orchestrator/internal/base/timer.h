// One process-wide timer thread for delayed calls (deadlines, throttles, debounces).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace dovrik::base {

class Timer {
 public:
  Timer() = default;
  // Prevents the call if it has not started; true when it was still pending.
  bool Stop();
  bool Active() const { return id_ != 0; }

 private:
  friend Timer AfterFunc(std::chrono::steady_clock::duration, std::function<void()>);
  explicit Timer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Calls fn on the timer thread after d. fn must be short; hand longer work to another thread.
Timer AfterFunc(std::chrono::steady_clock::duration d, std::function<void()> fn);

}  // namespace dovrik::base
