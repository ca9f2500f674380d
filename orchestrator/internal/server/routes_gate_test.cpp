/*
 * Checks over HTTP handling how questions raised by a running task are shown and answered. Threads
 * block in a gate's Decide or DecidePermission while the test sends requests straight to the
 * server's handler, so the HTTP side and the blocked side meet in one shared gate. Each test waits
 * until its questions are pending before sending anything. It then compares status codes and reply
 * bodies with what the blocked calls return, first for answered questions and then for a cancelled
 * one.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "gate/gate.h"
#include "server/server_test_util.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using namespace testing;

// Calls the handler in-process and returns the recorded reply. The token is the caller's choice,
// which lets one test speak both as the page and as the agent.
ResponseRecorder SendAs(Server& s, std::string method, std::string path, std::string token,
                        std::string body = "") {
  ResponseRecorder w;
  Request r = Req(std::move(method), std::move(path), {{"Host", kHost}, {"X-Dovrik-Token", token}});
  r.SetBodyForTests(std::move(body));
  s.Handler()(w, r);
  return w;
}

TEST(GateRoutes, ShowAndAnswerTheOpenQuestions) {
  auto g = std::make_shared<gate::RestGate>();
  auto s = NewServer({.gate = g});
  // The server must hold this same gate, or the answers posted below would never reach the two
  // threads blocked on g.
  ASSERT_EQ(s->Gate(), g);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The promises are declared before the threads that fill them: a jthread joins when destroyed,
  // and destruction runs in reverse, so neither thread can outlive its promise.
  std::promise<base::Result<engine::GateAnswer>> decided;
  std::promise<base::Result<model::HumanChoice>> permitted;
  // Task "a" waits with a turn decision; the 2 passed here comes back as "turn":2 in the GET
  // reply.
  std::jthread after_turn(
      [&, c = ctx] { decided.set_value(g->Decide(c, "a", model::ReasonAcceptGate, 2)); });
  std::jthread permission([&, c = ctx] {
    model::PermissionRequest req{.id = "q1", .permission = "skill_write", .patterns = {"x"}};
    permitted.set_value(g->DecidePermission(c, "p", req));
  });
  // Without this wait a GET could arrive before either thread has registered its question and see
  // 204 instead of 200.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return g->PendingDetail("a").has_value() && g->PendingDetail("p").has_value(); }));

  // The agent's token is derived from the launch token. The agent cases below send well-formed
  // requests, so their 403 comes from who is asking, not from what is asked.
  const std::string agent = CodeAPIToken(kLaunch);
  struct Case {
    const char* name;
    std::string method, path, token = kLaunch, body;
    int status;
    // Left empty, the body is not compared, as in the 400 and 405 cases; a 204 is checked for an
    // empty body separately.
    std::string reply;
  } cases[] = {
      {.name = "nothing open",
       .method = "GET",
       .path = "/api/tasks/none/gate",
       .status = 204,
       .reply = ""},
      {.name = "a decision after a turn",
       .method = "GET",
       .path = "/api/tasks/a/gate",
       .status = 200,
       .reply = R"({"reason":"accept-gate","turn":2,"waiting":1})"},
      {.name = "a permission question",
       .method = "GET",
       .path = "/api/tasks/p/gate",
       .status = 200,
       .reply = R"({"reason":"permission","turn":0,"permission":)"
                R"({"id":"q1","permission":"skill_write","patterns":["x"]},"waiting":1})"},
      {.name = "the agent reads no question",
       .method = "GET",
       .path = "/api/tasks/p/gate",
       .token = agent,
       .status = 403,
       .reply = R"({"error":"이 승인은 앱 화면에서만 할 수 있습니다"})"},
      {.name = "the agent answers no question",
       .method = "POST",
       .path = "/api/tasks/a/decision",
       .token = agent,
       .body = R"({"choice":"accept"})",
       .status = 403,
       .reply = R"({"error":"이 승인은 앱 화면에서만 할 수 있습니다"})"},
      {.name = "the agent answers no permission",
       .method = "POST",
       .path = "/api/tasks/p/decision",
       .token = agent,
       .body = R"({"choice":"always","permission_id":"q1"})",
       .status = 403,
       .reply = R"({"error":"이 승인은 앱 화면에서만 할 수 있습니다"})"},
      {.name = "an unknown task",
       .method = "POST",
       .path = "/api/tasks/none/decision",
       .body = R"({"choice":"accept"})",
       .status = 409,
       .reply = R"({"error":"gate: no pending decision for task none"})"},
      {.name = "a body that does not decode",
       .method = "POST",
       .path = "/api/tasks/a/decision",
       .body = R"({"choice":)",
       .status = 400},
      {.name = "a choice that is not a text",
       .method = "POST",
       .path = "/api/tasks/a/decision",
       .body = R"({"choice":1})",
       .status = 400},
      {.name = "a body too large",
       .method = "POST",
       .path = "/api/tasks/a/decision",
       .body = R"({"choice":"accept","note":")" + std::string(1 << 20, 'n') + "\"}",
       .status = 413,
       .reply = R"j({"error":"invalid body: 승인 요청이 너무 커요(1 MiB까지)"})j"},
      {.name = "a choice of the wrong case",
       .method = "POST",
       .path = "/api/tasks/a/decision",
       .body = R"({"choice":"Accept"})",
       .status = 409,
       .reply = R"({"error":"gate: invalid choice \"Accept\" for accept-gate"})"},
      {.name = "a stale permission id",
       .method = "POST",
       .path = "/api/tasks/p/decision",
       .body = R"({"choice":"always","permission_id":"q0"})",
       .status = 409,
       .reply = R"({"error":"권한 요청이 바뀌었습니다. 현재 요청을 확인해 주세요"})"},
      {.name = "the decision route is POST only",
       .method = "GET",
       .path = "/api/tasks/a/decision",
       .status = 405},
      {.name = "the permission answered",
       .method = "POST",
       .path = "/api/tasks/p/decision",
       .body = R"({"choice":"always","permission_id":"q1"})",
       .status = 200,
       .reply = R"({"status":"accepted"})"},
      {.name = "the decision answered",
       .method = "POST",
       .path = "/api/tasks/a/decision",
       .body = R"({"choice":"revise","note":"tests first"})",
       .status = 200,
       .reply = R"({"status":"accepted"})"},
  };
  // Order matters: the cases share one gate, so the refusals run first and the two accepted
  // answers last. Those final 200s also show that no refused request used up a question, for
  // example that the stale "q0" left "q1" open.
  for (const auto& c : cases) {
    ResponseRecorder w = SendAs(*s, c.method, c.path, c.token, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (!c.reply.empty()) {
      // JSON replies end in a newline, which the table leaves out.
      EXPECT_EQ(w.body(), c.reply + "\n") << c.name;
    }
    if (c.status == 204) {
      EXPECT_EQ(w.body(), "") << c.name;
    }
  }
  // Blocks until the asking thread has its answer, proving the posted choice reached the waiting
  // call and not just the HTTP reply.
  EXPECT_THAT(permitted.get_future().get(), ::testing::Optional(std::string("always")));
  auto d = decided.get_future().get();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->choice, "revise");
  EXPECT_EQ(d->note, "tests first");
  // An answered question is gone, so the task reads as having nothing open.
  EXPECT_EQ(SendAs(*s, "GET", "/api/tasks/a/gate", kLaunch).status(), 204);
}

TEST(GateRoutes, AStoppedRunTakesItsQuestionAway) {
  auto s = NewServer();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Result<model::HumanChoice>> got;
  std::jthread asker([&, c = ctx] {
    got.set_value(s->Gate()->DecidePermission(c, "t", {.id = "q", .permission = "bash"}));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return s->Gate()->PendingDetail("t").has_value(); }));
  cancel();
  // Getting the failed result first means DecidePermission has already returned, so the requests
  // below cannot race with the cancellation.
  EXPECT_FALSE(got.get_future().get().has_value());
  EXPECT_EQ(SendAs(*s, "GET", "/api/tasks/t/gate", kLaunch).status(), 204);
  // The id matches the question that was asked, yet the late answer gets the same 409 as a task
  // that never had one.
  ResponseRecorder late = SendAs(*s, "POST", "/api/tasks/t/decision", kLaunch,
                                 R"({"choice":"once","permission_id":"q"})");
  EXPECT_EQ(late.status(), 409);
  EXPECT_EQ(late.body(), "{\"error\":\"gate: no pending decision for task t\"}\n");
}

}  // namespace
}  // namespace dovrik::server
