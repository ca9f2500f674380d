#include "platform/thread_stacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrik::platform {
namespace {

using ::testing::HasSubstr;

// Threads parked where a stuck way out would hold them (a wait, a sleep): each is listed by its id
// and name with its own frames, and the writing thread with its own.
TEST(ThreadStacks, EveryThreadIsListedWithItsFrames) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> ready{0};
  std::vector<pid_t> tids(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), ("stack-probe-" + std::to_string(i)).c_str());
      tids[static_cast<std::size_t>(i)] = static_cast<pid_t>(::syscall(SYS_gettid));
      ++ready;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
    });
  }
  while (ready.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string stacks = AllThreadStacks(std::chrono::seconds(10));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  EXPECT_THAT(stacks, HasSubstr("thread " + std::to_string(::syscall(SYS_gettid)) + " ("));
  EXPECT_THAT(stacks, HasSubstr("), writing this:\n  #0 "));
  for (int i = 0; i < 3; ++i) {
    std::string head = "thread " + std::to_string(tids[static_cast<std::size_t>(i)]) +
                       " (stack-probe-" + std::to_string(i) + "):\n";
    EXPECT_THAT(stacks, HasSubstr(head + "  #0 ")) << stacks;
  }
  // Frames are named by their functions as the source writes them, not left as addresses (the
  // program exports its symbols, as the orchestrator does).
  EXPECT_THAT(stacks, HasSubstr(" dovrik::platform::AllThreadStacks")) << stacks;
}

}  // namespace
}  // namespace dovrik::platform
