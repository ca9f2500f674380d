#include "base/thread_start.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

namespace dovrik::base {

namespace {

std::atomic<int> g_thread_starts_failing{0};

}  // namespace

Result<std::jthread> StartThread(std::function<void()> fn) {
  try {
    if (g_thread_starts_failing.load() > 0) {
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

ThreadStartsFailForTests::~ThreadStartsFailForTests() { --g_thread_starts_failing; }

}  // namespace dovrik::base
