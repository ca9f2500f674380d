#include "harness/sessions.h"

#include <gtest/gtest.h>

#include "base/thread_start.h"

namespace dovrik::harness {
namespace {

using namespace std::chrono_literals;

// With no thread left to start, subscribing and applying fail with why instead of the program
// ending, and both work again once threads can be had.
TEST(SessionQueuesTest, NoThreadToStartFailsTheCallNotTheProgram) {
  SessionQueues sessions;
  auto ctx = Context::Background();
  auto id = sessions.Create();
  bool applied = false;
  auto apply = [&] {
    applied = true;
    return Status(base::Ok());
  };
  {
    base::ThreadStartsFailForTests no_threads;
    auto q = sessions.Subscribe(ctx, id);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().message().starts_with("fake harness: subscribe: start thread: "))
        << q.error().message();
    auto st = RunApply(ctx, apply);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("fake harness: apply: start thread: "))
        << st.error().message();
    EXPECT_FALSE(applied);
  }
  auto q = sessions.Subscribe(ctx, id);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(RunApply(ctx, apply));
  EXPECT_TRUE(applied);
  Event ev;
  ev.Type = EventSessionIdle;
  ASSERT_TRUE(sessions.Send(ctx, id, {ev}));
  auto got = (*q)->RecvFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, EventSessionIdle);
  EXPECT_EQ(got->SessionID, id);
}

}  // namespace
}  // namespace dovrik::harness
