#include "server/run_control.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "history/store.h"
#include "platform/memory_return.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using namespace std::chrono_literals;

// What a run leaves free goes back once the run has ended, not at the next look of the idle
// timer: the end of a run, whether its thread returns or the claim is let go, reaches the
// process's hand-back, which finds no run under way by then.
TEST(RunEnd, HandsMemoryBackWithoutWaitingForTheIdleTimer) {
  auto runs = std::make_shared<RunControl>(nullptr, history::Store::NewMemoryStore(), nullptr);
  std::atomic<int> hand_backs{0};
  platform::MemoryReturnThread memory({.settle = 0s,
                                       .every = 24h,
                                       .min_free = 0,
                                       .busy = [&] { return !runs->Running().empty(); },
                                       .held_free = [] { return std::size_t{1}; },
                                       .hand_back = [&] { ++hand_backs; }});

  // A run on its own thread, held until released.
  std::mutex gate;
  std::unique_lock hold(gate);
  auto claimed = runs->Claim("t1");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_TRUE(
      runs->Start(std::move(*claimed), [&](const base::Context&) { std::lock_guard wait(gate); }));
  EXPECT_EQ(hand_backs.load(), 0);
  hold.unlock();
  ASSERT_TRUE(testkit::WaitUntil([&] { return hand_backs.load() == 1; }));

  // A claim let go without a thread.
  claimed = runs->Claim("t2");
  ASSERT_TRUE(claimed.has_value());
  claimed.reset();
  EXPECT_TRUE(testkit::WaitUntil([&] { return hand_backs.load() == 2; }));
  runs->Shutdown();
}

}  // namespace
}  // namespace dovrik::server
