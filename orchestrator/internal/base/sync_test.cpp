/*
 * Exercises the channel, select, context, timer and wait group primitives, mostly with real
 * threads. Short sleeps make one side act late so that the other is likely to be blocked first,
 * and long limits such as 1h stand for something that must not end by itself. Threads are
 * std::jthread, so clearing a vector or leaving a scope joins them; the tests rely on this before
 * they read shared counters.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/timer.h"

namespace dovrik::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedSendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(4));  // closed
  EXPECT_EQ(ch.Recv(), 1);   // queued items survive the close
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  // An empty closed channel reports kClosed, so a caller that polls can tell the end of the stream
  // from an item.
  std::optional<int> v;
  EXPECT_EQ(ch.TryRecv(v), Chan<int>::RecvState::kClosed);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      // Recv gives nullopt only when the channel is closed and drained, which is what ends each
      // consumer.
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  {
    // The inner scope joins all producers before Close; closing earlier would make some Send calls
    // fail and the totals fall short.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ch.Send(i);
      });
    }
  }
  ch.Close();
  // Joins the consumers, so both counters are final when they are read.
  consumers.clear();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each producer sends 1 to 2000, which adds up to 2,001,000; four of them make 8,004,000. The
  // count catches lost items and the sum also catches altered ones.
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(SelectTest, FirstReadyCaseInOrderWins) {
  Chan<int> a(1), b(1);
  Event sig;
  b.TrySend(2);
  sig.Fire();
  int got = 0;
  // Channel a is empty while b and sig are both ready. The second case, index 1, must win because
  // it was added before the event.
  std::size_t index = Select()
                          .Recv<int>(a, [&](std::optional<int> v) { got = v.value_or(-1); })
                          .Recv<int>(b, [&](std::optional<int> v) { got = v.value_or(-1); })
                          .On(sig, [&] { got = 99; })
                          .Wait();
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(got, 2);
}

TEST(SelectTest, WakesOnLaterSendEventOrTimer) {
  Chan<std::string> ch(1);
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send("late");
  });
  std::string got;
  Select()
      .Recv<std::string>(ch, [&](std::optional<std::string> v) { got = v.value_or("(closed)"); })
      .Wait();
  EXPECT_EQ(got, "late");

  // From here on ch is empty and still open, so its Recv case cannot become ready and only the
  // event or the timer can end the wait.
  Event sig;
  std::jthread firer([&] {
    std::this_thread::sleep_for(20ms);
    sig.Fire();
  });
  bool fired = false;
  Select().Recv<std::string>(ch, [](auto) {}).On(sig, [&] { fired = true; }).Wait();
  EXPECT_TRUE(fired);

  bool timed_out = false;
  Select().Recv<std::string>(ch, [](auto) {}).After(10ms, [&] { timed_out = true; }).Wait();
  EXPECT_TRUE(timed_out);
}

TEST(SelectTest, ClosedChannelAndDefault) {
  Chan<int> ch(1);
  bool closed = false, defaulted = false;
  Select().Recv<int>(ch, [](auto) {}).Default([&] { defaulted = true; }).Wait();
  EXPECT_TRUE(defaulted);
  ch.Close();
  // A closed, empty channel counts as ready and hands nullopt to the callback.
  Select().Recv<int>(ch, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
}

TEST(SelectTest, SendWaitsForRoom) {
  Chan<int> ch(1);
  ch.Send(1);
  std::jthread drainer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Recv();
  });
  bool sent = false;
  // The buffer of one is full until the drainer takes the 1. Receiving 2 afterwards shows that the
  // waiting send really delivered its value.
  Select().Send(ch, 2, [&] { sent = true; }).Wait();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // With an hour to go, the grandchild can end here only through its parent, so its error must be
  // the cancel and not the deadline.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Done().WaitFor(1s));
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(parent.Cancelled());
  cancel_parent();
  EXPECT_TRUE(parent.Err()->Is(ErrCanceled()));
  auto [late, cancel_late] = WithCancel(parent);  // child of a done context starts done
  EXPECT_TRUE(late.Cancelled());
}

TEST(ContextTest, DeadlineAndCause) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ASSERT_TRUE(ctx.Done().WaitFor(5s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));  // the first ending stays

  static const Error kStopped = Error::Sentinel("stopped by user");
  auto [c2, cancel2] = WithCancelCause(Context::Background());
  cancel2(kStopped);
  // Err stays the general cancel error whatever cause was given; the particular reason is found
  // through Cause.
  EXPECT_TRUE(c2.Err()->Is(ErrCanceled()));
  EXPECT_TRUE(c2.Cause()->Is(kStopped));

  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 10ms);
  auto [inner, cancel_inner] = WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());  // a child never outlives its parent's deadline
}

TEST(ContextTest, ValuesAndDetachedChildren) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context valued = WithValue(ctx, "task", std::string("t1"));
  // Detaching cuts off the cancel but keeps the values, so "task" must still be found after ctx
  // ends.
  Context detached = WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Cancelled());
  EXPECT_FALSE(detached.Cancelled());
  EXPECT_EQ(std::any_cast<std::string>(detached.Value("task")), "t1");
  EXPECT_FALSE(detached.Value("other").has_value());
}

// Some waiters may reach the select before the cancel and others after it; both must wake. Three
// cancels race as well, and the repeated rounds vary the timing.
TEST(ContextTest, ConcurrentCancelAndWatchers) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> woke{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, c = ctx] {
        Chan<int> never(1);
        Select().Recv<int>(never, [](auto) {}).On(c.Done(), [&] { ++woke; }).Wait();
      });
    }
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 3; ++i) cancellers.emplace_back([c = cancel] { c(); });
    cancellers.clear();
    // Joining the waiters makes woke final; a missed wake-up would hang here instead of failing
    // the check below.
    waiters.clear();
    EXPECT_EQ(woke.load(), 4);
  }
}

TEST(TimerTest, StopPreventsTheCall) {
  std::atomic<int> calls{0};
  Event release, done;
  // Calls run one at a time on the timer thread, in due order: holding it busy keeps the
  // timer below pending however late this thread gets to Stop on a loaded machine.
  AfterFunc(0ms, [&] { release.WaitFor(1h); });
  Timer stopped = AfterFunc(30ms, [&] { ++calls; });
  AfterFunc(60ms, [&] { done.Fire(); });
  EXPECT_TRUE(stopped.Stop());
  release.Fire();
  // done is due after the stopped timer, so once it fires, a timer still in the queue would
  // already have made its call.
  ASSERT_TRUE(done.WaitFor(30s));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(stopped.Stop());
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 5; ++i) {
    // Add comes before the thread starts; inside the thread it could come too late, and Wait might
    // return with work outstanding.
    wg.Add();
    threads.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 5);
}

}  // namespace
}  // namespace dovrik::base
