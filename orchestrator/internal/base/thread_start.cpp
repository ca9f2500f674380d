/*
 * Starts threads so that a failure comes back as an error value, and lets tests force such
 * failures. A forced failure is thrown inside the same try block as a real one, so it takes the
 * same path to the caller.
 */
#include "base/thread_start.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

namespace dovrik::base {

namespace {

std::atomic<int> g_thread_starts_failing{0};
// Every start is numbered; the one numbered g_failing_start (0: none) fails.
std::atomic<std::int64_t> g_thread_starts{0};
std::atomic<std::int64_t> g_failing_start{0};

}  // namespace

Result<std::jthread> StartThread(std::function<void()> fn) {
  try {
    std::int64_t serial = ++g_thread_starts;
    if (g_thread_starts_failing.load() > 0 || serial == g_failing_start.load()) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread start refused for a test");
    }
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("start thread: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return Fail(Error("start thread: out of memory"));
  }
}

ThreadStartsFailForTests::ThreadStartsFailForTests() { ++g_thread_starts_failing; }

ThreadStartsFailForTests::ThreadStartsFailForTests(int nth)
    : nth_(nth), first_(g_thread_starts.load() + 1) {
  // If seven starts have happened, first_ is 8, and nth 3 makes the start numbered 10 fail.
  g_failing_start.store(first_ + nth - 1);
}

ThreadStartsFailForTests::~ThreadStartsFailForTests() {
  // nth_ stays 0 for the form that fails every start, so it tells which of the two settings to
  // undo.
  if (nth_ > 0) {
    g_failing_start.store(0);
  } else {
    --g_thread_starts_failing;
  }
}

bool ThreadStartsFailForTests::Reached() const {
  return nth_ > 0 && g_thread_starts.load() >= first_ + nth_ - 1;
}

}  // namespace dovrik::base
