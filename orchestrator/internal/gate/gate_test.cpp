/*
 * Drives RestGate from both sides: an Asker thread blocks in Decide or DecidePermission as the
 * engine would, while the test thread plays the page through PendingDetail and ResolveAuthorized.
 * The asking thread starts at its own pace, so a test first waits until the question is open and
 * only then answers. Covered are refused answers, the single answer per question, late answers to
 * a question that is gone, and how permission questions queue for the one slot and leave it when
 * their context ends.
 */
#include "gate/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "testkit/result.h"
#include "testkit/wait.h"

namespace dovrik::gate {
namespace {

using testkit::IsError;
using testkit::IsOk;
using testkit::WaitUntil;

// The gate checks only the id of a request. The kind varies between tests to show that the same
// rules hold for bash, edit and skill_write.
model::PermissionRequest Perm(std::string kind, std::string id) {
  model::PermissionRequest r;
  r.id = std::move(id);
  r.permission = std::move(kind);
  r.patterns = {"*"};
  return r;
}

// One question asked on a thread of its own, as the engine asks it; Cancel ends its context.
class Asker {
 public:
  // A decision after a turn.
  Asker(RestGate& g, std::string task, model::HumanReason reason, std::int64_t turn)
      : ctx_(base::WithCancel(base::Context::Background())) {
    // task and reason are copied into the lambda, because the constructor's parameters may be gone
    // before the thread reads them. The gate is held by reference and must outlive the Asker, so
    // tests declare it first.
    thread_ = std::jthread([this, &g, task, reason, turn] {
      auto r = g.Decide(ctx_.first, task, reason, turn);
      decide_.set_value(r);
    });
  }
  // A permission question.
  Asker(RestGate& g, std::string task, model::PermissionRequest req)
      : ctx_(base::WithCancel(base::Context::Background())) {
    thread_ = std::jthread([this, &g, task, req] {
      auto r = g.DecidePermission(ctx_.first, task, req);
      permission_.set_value(r);
    });
  }
  // Ends the context before thread_ is joined; a thread still blocked in the gate would otherwise
  // keep the join waiting forever.
  ~Asker() { Cancel(); }

  void Cancel() { ctx_.second(); }
  // Works once per Asker, since a promise gives out its future only once. It must match the
  // constructor used: Permission() on a decision would wait for a value that is not coming.
  base::Result<engine::GateAnswer> Decision() { return decide_.get_future().get(); }
  base::Result<model::HumanChoice> Permission() { return permission_.get_future().get(); }

 private:
  // The context the question runs under, and the function that ends it.
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::promise<base::Result<engine::GateAnswer>> decide_;
  std::promise<base::Result<model::HumanChoice>> permission_;
  // Declared last, so it is destroyed and joined first, while the context and promises its lambda
  // uses still exist.
  std::jthread thread_;
};

// Answering before the asking thread has entered its question would only give "no pending
// decision".
bool Open(const RestGate& g, const std::string& task) {
  return WaitUntil([&] { return g.PendingDetail(task).has_value(); });
}

TEST(Gate, AnswersAreCheckedAgainstTheOpenQuestion) {
  // A case sets reason or request, not both. The first case sets neither, so no Asker runs and the
  // task has nothing open.
  struct Case {
    const char* name;
    std::optional<model::HumanReason> reason;         // a decision after a turn
    std::optional<model::PermissionRequest> request;  // or a permission question
    std::string choice;
    bool ui = true;
    std::string permission_id;
    std::string error;  // "" when the answer is accepted
  } cases[] = {
      {.name = "nothing open", .choice = "accept", .error = "gate: no pending decision for task t"},
      {.name = "agent token on a decision",
       .reason = model::ReasonAcceptGate,
       .choice = "accept",
       .ui = false,
       .error = "이 승인은 앱 화면에서만 할 수 있습니다"},
      {.name = "agent token on bash",
       .request = Perm("bash", "p1"),
       .choice = "once",
       .ui = false,
       .permission_id = "p1",
       .error = "이 승인은 앱 화면에서만 할 수 있습니다"},
      {.name = "agent token on skill_write",
       .request = Perm("skill_write", "p1"),
       .choice = "once",
       .ui = false,
       .permission_id = "p1",
       .error = "이 승인은 앱 화면에서만 할 수 있습니다"},
      {.name = "choice case matters",
       .reason = model::ReasonAcceptGate,
       .choice = "Accept",
       .error = "gate: invalid choice \"Accept\" for accept-gate"},
      {.name = "permission choice on a decision",
       .reason = model::ReasonAcceptGate,
       .choice = "once",
       .error = "gate: invalid choice \"once\" for accept-gate"},
      {.name = "decision choice on a permission",
       .request = Perm("bash", "p1"),
       .choice = "accept",
       .permission_id = "p1",
       .error = "gate: invalid choice \"accept\" for permission"},
      {.name = "skill_write with its id",
       .request = Perm("skill_write", "p1"),
       .choice = "once",
       .permission_id = "p1"},
      {.name = "skill_write with a stale id",
       .request = Perm("skill_write", "p1"),
       .choice = "always",
       .permission_id = "p0",
       .error = std::string(kPermissionChanged)},
      {.name = "skill_write without an id",
       .request = Perm("skill_write", "p1"),
       .choice = "once",
       .error = std::string(kPermissionChanged)},
      {.name = "bash without an id",
       .request = Perm("bash", "p1"),
       .choice = "always",
       .error = std::string(kPermissionChanged)},
      {.name = "bash with a stale id",
       .request = Perm("bash", "p1"),
       .choice = "always",
       .permission_id = "p0",
       .error = std::string(kPermissionChanged)},
      {.name = "bash with its id",
       .request = Perm("bash", "p1"),
       .choice = "always",
       .permission_id = "p1"},
      {.name = "revise with a note", .reason = model::ReasonCapFallback, .choice = "revise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestGate g;
    // Declared after the gate, so the asking thread is joined before the gate goes away, also when
    // an ASSERT leaves the test early.
    std::optional<Asker> asker;
    if (c.reason) asker.emplace(g, "t", *c.reason, 3);
    if (c.request) asker.emplace(g, "t", *c.request);
    if (asker) {
      ASSERT_TRUE(Open(g, "t"));
    }

    auto st = g.ResolveAuthorized("t", c.choice, "note", c.ui, c.permission_id);
    if (!c.error.empty()) {
      EXPECT_THAT(st, IsError(c.error));
      if (!c.ui) {
        // The refusal must be recognisable as the shared sentinel, not just carry the same text.
        EXPECT_TRUE(st.error().Is(ErrUIOnly()));
      }
      if (asker) {
        EXPECT_TRUE(g.PendingDetail("t").has_value()) << "a refused answer leaves it open";
        asker->Cancel();
      }
      continue;
    }
    ASSERT_THAT(st, IsOk());
    if (c.reason) {
      auto got = asker->Decision();
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->choice, c.choice);
      EXPECT_EQ(got->note, "note");
    } else {
      EXPECT_THAT(asker->Permission(), ::testing::Optional(c.choice));
    }
    // No wait is needed: the asker's result is set after the gate call has returned, and by then
    // the question has been removed.
    EXPECT_FALSE(g.PendingDetail("t").has_value());
    EXPECT_THAT(g.ResolveAuthorized("t", c.choice, "", true, c.permission_id),
                IsError("gate: no pending decision for task t"));
  }
}

TEST(Gate, ShowsTheOpenQuestion) {
  RestGate g;
  // Turn 7 marks this question and the refused decision below carries 8, so reading 7 again later
  // shows that the first one was not replaced.
  Asker after(g, "t", model::ReasonCapFallback, 7);
  ASSERT_TRUE(Open(g, "t"));
  auto d = g.PendingDetail("t");
  EXPECT_EQ(d->reason, "cap-fallback");
  EXPECT_EQ(d->turn, 7);
  EXPECT_FALSE(d->permission.has_value());
  // A decision after a turn is not counted; only permission questions are.
  EXPECT_EQ(g.Waiting(), 0);

  // A second question for the same task is refused; the first stays.
  auto ctx = base::Context::Background();
  // Both refused calls can run on the test thread because enter turns them away without waiting
  // for an answer.
  EXPECT_THAT(g.Decide(ctx, "t", model::ReasonAcceptGate, 8),
              IsError("gate: task t already has a pending decision"));
  EXPECT_THAT(g.DecidePermission(ctx, "t", Perm("bash", "p1")),
              IsError("gate: task t already has a pending decision"));
  EXPECT_EQ(g.PendingDetail("t")->turn, 7);
  // The refused permission question had been counted and had taken the slot; returning gave both
  // back.
  EXPECT_EQ(g.Waiting(), 0);
  ASSERT_THAT(g.ResolveAuthorized("t", "end", "", true, ""), IsOk());
  EXPECT_EQ(after.Decision()->choice, "end");
}

TEST(Gate, AQuestionWithoutAnIdGetsOne) {
  RestGate g;
  Asker asker(g, "t", Perm("bash", ""));
  ASSERT_TRUE(Open(g, "t"));
  // Read back through PendingDetail, as the page would get it. An answer without this id is
  // refused, even though the asker never supplied one.
  std::string id = g.PendingDetail("t")->permission->id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_THAT(g.ResolveAuthorized("t", "once", "", true, ""), IsError(kPermissionChanged));
  ASSERT_THAT(g.ResolveAuthorized("t", "reject", "", true, id), IsOk());
  EXPECT_THAT(asker.Permission(), ::testing::Optional(std::string("reject")));
}

TEST(Gate, OneAnswerPerQuestion) {
  RestGate g;
  // The run holds still after taking the first answer, while its question is still open.
  std::promise<void> taken, go;
  std::shared_future<void> resume = go.get_future().share();
  // Runs on the asking thread between taking the answer and removing the question. It is set
  // before the Asker starts, because the gate reads the hook without a lock.
  g.SetAnswerTakenHookForTests([&] {
    // A promise can be set only once, which holds here because the question's answer is taken
    // once.
    taken.set_value();
    resume.wait();
  });
  Asker asker(g, "t", model::ReasonAcceptGate, 1);
  ASSERT_TRUE(Open(g, "t"));
  ASSERT_THAT(g.ResolveAuthorized("t", "revise", "first", true, ""), IsOk());
  // Returns once the asker has emptied the channel and stopped inside the hook, so the question is
  // still open for the next check.
  taken.get_future().wait();
  ASSERT_TRUE(g.PendingDetail("t").has_value());
  // The channel is empty again, yet the second answer must not land where no one reads it.
  EXPECT_THAT(g.ResolveAuthorized("t", "end", "second", true, ""),
              IsError("gate: decision already submitted for task t"));
  // Must come before Decision(): until then the asker is held in the hook and cannot return its
  // result.
  go.set_value();
  auto got = asker.Decision();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->note, "first");
  // The error differs from the one above because the question has now been removed, not just
  // answered.
  EXPECT_THAT(g.ResolveAuthorized("t", "end", "late", true, ""),
              IsError("gate: no pending decision for task t"));
}

TEST(Gate, AStaleAnswerNeverReachesTheNextQuestion) {
  RestGate g;
  // Held by pointer so that it can be destroyed, and its thread joined, in the middle of the test.
  auto first = std::make_unique<Asker>(g, "t", Perm("bash", "p1"));
  ASSERT_TRUE(Open(g, "t"));
  // The run stops while the question is open: it goes away and the asker is refused.
  first->Cancel();
  // Waiting for this result also makes sure that the question is gone before the next line looks
  // for it.
  EXPECT_THAT(first->Permission(), IsError("context canceled"));
  EXPECT_FALSE(g.PendingDetail("t").has_value());
  EXPECT_THAT(g.ResolveAuthorized("t", "always", "", true, "p1"),
              IsError("gate: no pending decision for task t"));
  first.reset();

  // The same command asked again: the page's late "always" for p1 must not allow it.
  Asker next(g, "t", Perm("bash", "p2"));
  ASSERT_TRUE(Open(g, "t"));
  EXPECT_THAT(g.ResolveAuthorized("t", "always", "", true, "p1"), IsError(kPermissionChanged));
  EXPECT_EQ(g.PendingDetail("t")->permission->id, "p2");
  ASSERT_THAT(g.ResolveAuthorized("t", "once", "", true, "p2"), IsOk());
  EXPECT_THAT(next.Permission(), ::testing::Optional(std::string("once")));
  // Exact without waiting, because the count is lowered before DecidePermission returns and the
  // result above was already received.
  EXPECT_EQ(g.Waiting(), 0);
}

TEST(Gate, OnePermissionQuestionOpenAcrossTasks) {
  RestGate g;
  // Either thread may get the slot first, so the test finds out which one did and continues with
  // first and second.
  Asker a(g, "a", Perm("bash", "pa"));
  Asker b(g, "b", Perm("edit", "pb"));
  // A decision after a turn never waits for the permission slot.
  Asker c(g, "c", model::ReasonAcceptGate, 2);
  ASSERT_TRUE(Open(g, "c"));
  // Both must be counted before the test goes on. Otherwise the second question could be missing
  // from the page merely because its thread had not asked yet.
  ASSERT_TRUE(WaitUntil([&] {
    return g.Waiting() == 2 &&
           (g.PendingDetail("a").has_value() || g.PendingDetail("b").has_value());
  }));
  bool a_first = g.PendingDetail("a").has_value();
  const std::string first = a_first ? "a" : "b", second = a_first ? "b" : "a";
  EXPECT_FALSE(g.PendingDetail(second).has_value());
  EXPECT_EQ(g.Waiting(), 2);

  // The id is built from the task name: task "a" asked with "pa", task "b" with "pb".
  ASSERT_THAT(g.ResolveAuthorized(first, "once", "", true, "p" + first), IsOk());
  ASSERT_TRUE(Open(g, second));
  // Needs a wait: the first asker frees the slot before it lowers the count, so the second
  // question can already be open while Waiting still says 2.
  EXPECT_TRUE(WaitUntil([&] { return g.Waiting() == 1; }));
  ASSERT_THAT(g.ResolveAuthorized(second, "reject", "", true, "p" + second), IsOk());
  EXPECT_THAT((a_first ? a : b).Permission(), ::testing::Optional(std::string("once")));
  EXPECT_THAT((a_first ? b : a).Permission(), ::testing::Optional(std::string("reject")));
  EXPECT_TRUE(WaitUntil([&] { return g.Waiting() == 0; }));

  ASSERT_THAT(g.ResolveAuthorized("c", "accept", "", true, ""), IsOk());
  EXPECT_EQ(c.Decision()->choice, "accept");
}

TEST(Gate, AContextThatEndsWhileWaitingForTheSlot) {
  RestGate g;
  Asker holder(g, "a", Perm("bash", "pa"));
  ASSERT_TRUE(Open(g, "a"));
  Asker queued(g, "b", Perm("bash", "pb"));
  // A count of 2 shows that the second question has been asked. It cannot open, since the holder
  // keeps the slot.
  ASSERT_TRUE(WaitUntil([&] { return g.Waiting() == 2; }));
  queued.Cancel();
  EXPECT_THAT(queued.Permission(), IsError("context canceled"));
  // Only the holder is left in the count; the cancelled question never had the slot and so had
  // nothing to give back.
  EXPECT_TRUE(WaitUntil([&] { return g.Waiting() == 1; }));
  EXPECT_FALSE(g.PendingDetail("b").has_value());

  // A context already over never opens a question, even with the slot free.
  holder.Cancel();
  EXPECT_THAT(holder.Permission(), IsError("context canceled"));
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The slot is free, so the send may succeed even though the context is over; the check after it
  // then returns the error and frees the slot.
  EXPECT_THAT(g.DecidePermission(done, "c", Perm("bash", "pc")), IsError("context canceled"));
  // Decide has no check before entering: await finds the ended context and remove takes the
  // question out before the call returns.
  EXPECT_THAT(g.Decide(done, "c", model::ReasonAcceptGate, 1), IsError("context canceled"));
  EXPECT_FALSE(g.PendingDetail("c").has_value());
  EXPECT_EQ(g.Waiting(), 0);

  // The slot was given back: a new question opens at once.
  Asker later(g, "d", Perm("bash", "pd"));
  // If one of the calls above had left its token in serial_, this question would stay in the queue
  // and Open would give false.
  ASSERT_TRUE(Open(g, "d"));
  ASSERT_THAT(g.ResolveAuthorized("d", "once", "", true, "pd"), IsOk());
  EXPECT_THAT(later.Permission(), ::testing::Optional(std::string("once")));
}

}  // namespace
}  // namespace dovrik::gate
