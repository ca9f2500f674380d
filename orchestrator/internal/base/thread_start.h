// Starting a thread fails when the system has none left to give (a pids or tasks limit, no memory
// for a stack), and std::thread and std::async throw then. On a path where that exception would
// reach nothing that catches it, the failure must come back as an error the caller can end its
// own work with, not end the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"

namespace dovrik::base {

// A thread running fn, or why none could be started (fn is then not run).
Result<std::jthread> StartThread(std::function<void()> fn);

// A piece of work run beside the caller's own, whose result the caller takes with Get. Running it
// beside only saves time: when no thread can be had, no_thread is told why and the work runs at
// once on the caller's thread. Destroying it waits for the work.
template <class T>
class SideRun {
 public:
  SideRun(std::function<T()> fn, const std::function<void(const Error&)>& no_thread) {
    auto started = StartThread([this, fn] { result_.emplace(fn()); });
    if (started) {
      thread_ = std::move(*started);
      return;
    }
    no_thread(started.error());
    result_.emplace(fn());
  }
  SideRun(const SideRun&) = delete;
  SideRun& operator=(const SideRun&) = delete;
  T Get() {
    if (thread_.joinable()) thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<T> result_;
  std::jthread thread_;  // joined before result_ goes
};

// For tests: while one of these lives, every StartThread fails as on a system out of threads;
// made with nth, only the nth start from then on fails (one at a time), so that a path's starts
// can be made to fail each in turn.
class ThreadStartsFailForTests {
 public:
  ThreadStartsFailForTests();
  explicit ThreadStartsFailForTests(int nth);
  ~ThreadStartsFailForTests();
  // Made with nth: whether the nth start has come (and failed).
  bool Reached() const;
  ThreadStartsFailForTests(const ThreadStartsFailForTests&) = delete;
  ThreadStartsFailForTests& operator=(const ThreadStartsFailForTests&) = delete;

 private:
  int nth_ = 0;
  std::int64_t first_ = 0;
};

}  // namespace dovrik::base
