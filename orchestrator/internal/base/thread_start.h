// Starting a thread fails when the system has none left to give (a pids or tasks limit, no memory
// for a stack), and std::thread and std::async throw then. On a path where that exception would
// reach nothing that catches it, the failure must come back as an error the caller can end its
// own work with, not end the process.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace dovrik::base {

// A thread running fn, or why none could be started (fn is then not run).
Result<std::jthread> StartThread(std::function<void()> fn);

// For tests: while one of these lives, every StartThread fails as on a system out of threads.
class ThreadStartsFailForTests {
 public:
  ThreadStartsFailForTests();
  ~ThreadStartsFailForTests();
  ThreadStartsFailForTests(const ThreadStartsFailForTests&) = delete;
  ThreadStartsFailForTests& operator=(const ThreadStartsFailForTests&) = delete;
};

}  // namespace dovrik::base
