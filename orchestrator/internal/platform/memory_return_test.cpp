#include "platform/memory_return.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/wait.h"

namespace dovrik::platform {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryReturn::Clock;

// Bursts and looks at times (seconds from the start), with what is held and whether a run is
// under way; the hand-backs are counted.
TEST(MemoryReturnTest, HandsBackOnlyWhenSettledQuietAndWorthIt) {
  struct Step {
    double at;
    bool burst = false;  // a burst ends at `at`; else the policy is looked at then
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t held = 64u << 20;
    bool busy = false;
    int hand_backs;
  } cases[] = {
      {.name = "a burst is handed back once it settled",
       .steps = {{0, true}, {1}, {2}},
       .hand_backs = 1},
      {.name = "nothing before it settled", .steps = {{0, true}, {1.9}}, .hand_backs = 0},
      {.name = "bursts close together are one hand-back",
       .steps = {{0, true}, {1, true}, {2}, {2.5, true}, {3}, {4.5}, {5}},
       .hand_backs = 1},
      {.name = "a burst that settled is not handed back twice",
       .steps = {{0, true}, {2}, {3}, {4}},
       .hand_backs = 1},
      {.name = "too little held is kept",
       .steps = {{0, true}, {2}},
       .held = 1u << 20,
       .hand_backs = 0},
      {.name = "runs back to back: each end is handed back, the idle timer waits for a pause",
       .steps = {{0, true}, {2}, {60}, {120}, {121, true}, {123}},
       .busy = true,
       .hand_backs = 2},
      {.name = "the idle timer hands back without a burst",
       .steps = {{30}, {59}, {60}, {61}, {120}},
       .hand_backs = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int hand_backs = 0;
    const auto t0 = Clock::time_point{} + 1000s;
    MemoryReturn m({.settle = 2s,
                    .every = 60s,
                    .min_free = 8u << 20,
                    .busy = [&] { return c.busy; },
                    .held_free = [&] { return c.held; },
                    .hand_back = [&] { ++hand_backs; }},
                   t0);
    for (const auto& s : c.steps) {
      auto now =
          t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
      if (s.burst) {
        m.BurstEnded(now);
      } else {
        m.Tick(now);
      }
    }
    EXPECT_EQ(hand_backs, c.hand_backs);
  }
}

// The next look is when the pending burst settles, else at the idle timer.
TEST(MemoryReturnTest, TickSaysWhenToLookAgain) {
  const auto t0 = Clock::time_point{} + 1000s;
  MemoryReturn m({.settle = 2s, .every = 60s, .held_free = [] { return 0u; }}, t0);
  EXPECT_EQ(m.Tick(t0 + 10s), t0 + 60s);
  m.BurstEnded(t0 + 20s);
  EXPECT_EQ(m.Tick(t0 + 21s), t0 + 22s);
  EXPECT_EQ(m.Tick(t0 + 22s), t0 + 82s);
}

// A burst noted anywhere in the process reaches the running thread, and none after it is gone.
TEST(MemoryReturnTest, NoteBurstEndedReachesTheThread) {
  std::atomic<int> hand_backs{0};
  {
    MemoryReturnThread t({.settle = 0s,
                          .every = 3600s,
                          .min_free = 0,
                          .held_free = [] { return 0u; },
                          .hand_back = [&] { ++hand_backs; }});
    NoteBurstEnded();
    EXPECT_TRUE(testkit::WaitUntil([&] { return hand_backs.load() == 1; }));
  }
  NoteBurstEnded();
  EXPECT_EQ(hand_backs.load(), 1);
}

}  // namespace
}  // namespace dovrik::platform
