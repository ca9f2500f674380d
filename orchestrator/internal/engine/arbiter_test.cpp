#include "engine/arbiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace dovrik::engine {
namespace {

using namespace std::chrono_literals;

// A claim made on its own thread, so a test can see whether it was granted yet.
struct Pending {
  std::future<base::Result<ResourceArbiter::Release>> got;
  bool granted(std::chrono::milliseconds wait = 50ms) {
    return got.wait_for(wait) == std::future_status::ready;
  }
};

Pending claim(ResourceArbiter& a, std::vector<ResourceClaim> claims,
              base::Context ctx = base::Context::Background()) {
  return {std::async(std::launch::async, [&a, claims, ctx] { return a.acquire(ctx, claims); })};
}

// Waits until n tickets are queued, so the next claim is known to queue behind them.
void queued(ResourceArbiter& a, std::size_t n) {
  for (int i = 0; i < 1000 && a.waiting() < n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(a.waiting(), n);
}

ResourceArbiter::Release now(ResourceArbiter& a, std::vector<ResourceClaim> claims) {
  auto r = a.acquire(base::Context::Background(), std::move(claims));
  EXPECT_TRUE(r.has_value());
  return r ? *r : ResourceArbiter::Release([] {});
}

TEST(ResourceArbiter, ReadersShareAndAWaitingWriterIsNeverOvertaken) {
  ResourceArbiter a;
  auto r1 = now(a, {{"workspace", false}});
  auto r2 = now(a, {{"workspace", false}});  // a second reader is granted at once
  auto writer = claim(a, {{"workspace", true}});
  queued(a, 1);
  auto late_reader = claim(a, {{"workspace", false}});
  EXPECT_FALSE(late_reader.granted()) << "a reader queued behind a waiting writer must wait";
  auto other_key = claim(a, {{"network", false}});
  EXPECT_TRUE(other_key.granted(2s)) << "a ticket held back on one key does not hold back others";
  r1();
  EXPECT_FALSE(writer.granted());
  r2();
  ASSERT_TRUE(writer.granted(2s));
  EXPECT_FALSE(late_reader.granted());
  auto w = writer.got.get();
  ASSERT_TRUE(w.has_value());
  (*w)();
  EXPECT_TRUE(late_reader.granted(2s));
}

TEST(ResourceArbiter, SeveralClaimsAreGrantedTogetherOrNotAtAll) {
  ResourceArbiter a;
  auto ra = now(a, {{"a", false}});
  auto both = claim(a, {{"a", true}, {"b", true}});
  queued(a, 1);
  // b alone is free, but the earlier waiting ticket wants it for writing.
  auto b_reader = claim(a, {{"b", false}});
  EXPECT_FALSE(b_reader.granted());
  ra();
  ASSERT_TRUE(both.granted(2s));
  auto held = both.got.get();
  ASSERT_TRUE(held.has_value());
  (*held)();
  EXPECT_TRUE(b_reader.granted(2s));
  // A ticket with no claims conflicts with nothing.
  auto none = claim(a, {});
  EXPECT_TRUE(none.granted(2s));
}

TEST(ResourceArbiter, AWaiterWhoseContextEndsLeavesTheQueue) {
  ResourceArbiter a;
  auto reader = now(a, {{"k", false}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto writer = claim(a, {{"k", true}}, ctx);
  queued(a, 1);
  auto blocked = claim(a, {{"k", false}});
  EXPECT_FALSE(blocked.granted());
  cancel();
  ASSERT_TRUE(writer.granted(2s));
  EXPECT_FALSE(writer.got.get().has_value());
  EXPECT_TRUE(blocked.granted(2s)) << "the ticket the cancelled writer held back goes ahead";

  // An already ended context is refused before it queues.
  EXPECT_FALSE(a.acquire(ctx, {{"k", true}}).has_value());
}

TEST(ResourceArbiter, ASecondReleaseChangesNothing) {
  ResourceArbiter a;
  auto w1 = now(a, {{"k", true}});
  w1();
  auto w2 = now(a, {{"k", true}});
  w1();  // must not release w2's hold
  auto w3 = claim(a, {{"k", true}});
  EXPECT_FALSE(w3.granted());
  w2();
  EXPECT_TRUE(w3.granted(2s));
}

}  // namespace
}  // namespace dovrik::engine
