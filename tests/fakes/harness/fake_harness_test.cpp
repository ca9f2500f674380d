/*
 * Checks the fake harness itself, so that tests built on it can rely on its order of events, its
 * records and its error texts. The cases drive it through the same calls an engine would make,
 * then compare what arrives on a subscribed queue and what the read-outs return. Checks that
 * nothing was sent wait a short time on the queue, while expected events get a generous limit.
 */
#include "fake_harness.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace dovrik::fakes {

using namespace harness;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects up to n events, waiting at most 5 seconds for each. It returns fewer when a wait gives
// nothing, so callers must check the size before indexing.
std::vector<Event> Take(const EventQueue& q, std::size_t n) {
  std::vector<Event> out;
  while (out.size() < n) {
    auto ev = q->RecvFor(5s);
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  return out;
}

TEST(FakeHarnessTest, PlaysScriptedRunsInOrderAndRecordsPrompts) {
  FakeHarness h;
  auto ctx = Context::Background();
  auto s1 = h.CreateSession(ctx);
  auto s2 = h.CreateSession(ctx);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, "fake-session-1");
  EXPECT_EQ(*s2, "fake-session-2");

  h.AddRun({MustEvent(EventMessage, MessagePayload{"hi"})});
  // The first run yields busy and message, this one only idle, which makes the three events taken
  // below.
  h.AddRun({MustEvent(EventSessionIdle)}, {}, std::nullopt, /*no_busy=*/true);
  auto q = h.Subscribe(ctx, *s1);
  ASSERT_TRUE(q);
  ASSERT_TRUE(h.Prompt(ctx, *s1, "first"));
  ASSERT_TRUE(h.Prompt(ctx, *s1, "second"));
  auto got = Take(*q, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, EventSessionBusy);
  EXPECT_EQ(got[1].Type, EventMessage);
  EXPECT_EQ(got[2].Type, EventSessionIdle);  // no busy before the NoBusy run
  for (const auto& ev : got) EXPECT_EQ(ev.SessionID, *s1);

  // Both runs were spent on the first session; the second session has no supply of its own, so
  // this prompt fails but is still recorded.
  auto third = h.Prompt(ctx, *s2, "third");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "fake harness: no scripted run for prompt 3");
  EXPECT_EQ(h.Prompts(),
            (std::vector<RecordedPrompt>{{*s1, "first"}, {*s1, "second"}, {*s2, "third"}}));
}

TEST(FakeHarnessTest, FailuresSendNothing) {
  FakeHarness h;
  auto ctx = Context::Background();
  auto s = *h.CreateSession(ctx);
  auto q = *h.Subscribe(ctx, s);

  h.AddRun({MustEvent(EventSessionIdle)}, {}, base::Error("scripted failure"));
  auto st = h.Prompt(ctx, s, "p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scripted failure");

  h.AddRun({MustEvent(EventSessionIdle)},
           [] { return base::Status(base::Fail(base::Error("disk full"))); });
  st = h.Prompt(ctx, s, "p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fake harness: apply: disk full");
  // One wait covers both failed prompts: neither the scripted idle events nor a busy event may
  // have reached the queue.
  EXPECT_EQ(q->RecvFor(50ms), std::nullopt);

  auto unknown = h.Prompt(ctx, "nope", "p");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "fake harness: unknown session \"nope\"");
  EXPECT_FALSE(h.Subscribe(ctx, "nope"));
}

TEST(FakeHarnessTest, AbortWithDeadContextRecordsNothing) {
  FakeHarness h;
  auto s = *h.CreateSession(Context::Background());
  auto [dead, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto st = h.Abort(dead, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fake harness: abort with dead context: context canceled");
  EXPECT_TRUE(h.AbortedSnapshot().empty());
  ASSERT_TRUE(h.Abort(Context::Background(), s));
  EXPECT_EQ(h.AbortedSnapshot(), std::vector<std::string>{s});
}

TEST(FakeHarnessTest, SubscriptionEndsWithContext) {
  FakeHarness h;
  auto s = *h.CreateSession(Context::Background());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto q = *h.Subscribe(ctx, s);
  cancel();
  EXPECT_EQ(q->RecvFor(5s), std::nullopt);
  // RecvFor also gives nothing on a timeout, so only Closed() shows that cancelling the context
  // ended the subscription.
  EXPECT_TRUE(q->Closed());
}

TEST(FakeHarnessTest, ConfiguredErrorsAndRecords) {
  FakeHarness h;
  auto ctx = Context::Background();
  // No session is created in this test, because these calls do not check that the id exists.
  ASSERT_TRUE(h.Steer(ctx, "s", "more"));
  ASSERT_TRUE(h.Notify(ctx, "s", "note"));
  ASSERT_TRUE(h.PromptSub(ctx, "sub", "general", "go", true));
  h.SetSteerErr(base::Error("no steer"));
  EXPECT_FALSE(h.Steer(ctx, "s", "lost"));
  EXPECT_EQ(h.Steers(), (std::vector<RecordedPrompt>{{"s", "more"}}));
  EXPECT_EQ(h.Notes(), (std::vector<RecordedPrompt>{{"s", "note"}}));
  EXPECT_EQ(h.SubPrompts(), (std::vector<RecordedSubPrompt>{{"sub", "general", "go", true}}));

  h.SetReplyErr(base::Error("reply failed"));
  EXPECT_FALSE(h.ReplyPermission(ctx, "s", "q", "once"));
  // The failed reply is recorded, whereas the failed steer "lost" above is not.
  EXPECT_EQ(h.Replies(), (std::vector<RecordedReply>{{"s", "q", "once"}}));

  h.SetSessionDir("s", "/work");
  EXPECT_EQ(*h.SessionDirectory(ctx, "s"), "/work");
  EXPECT_EQ(*h.SessionDirectory(ctx, "x"), "");
}

}  // namespace
}  // namespace dovrik::fakes
