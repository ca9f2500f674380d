/*
 * Sends messages to the /mcp route through a Router and checks the exact reply text, with a tool
 * whose calls block until a test lets them go. A test of overlap or cancellation starts a call
 * with PostAsync, waits in WaitStarted until the tool holds it, then posts the second message from
 * its own thread. The route registers a call before it runs the tool, so by then the call's key is
 * taken. A call that reaches the tool must be released or cancelled, or its Post does not return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "server/routes.h"
#include "server/server_test_util.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using ::testing::MatchesRegex;

// A body that cannot be parsed yields no id, so this reply has no id member. The line break is
// part of the body.
constexpr std::string_view kParseErrorReply =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
    "\n";

// A tool that holds its call until the test lets it go or the call is cancelled.
class HeldTool {
 public:
  // Counts the call as started before it blocks, which is what WaitStarted relies on. The result
  // is the same whether the call was released or cancelled: the route looks at the context to
  // choose between 200 and 202.
  mcp::ToolResult Call(const base::Context& ctx, std::string_view params) {
    {
      std::lock_guard lock(mu_);
      ++started_;
      last_params_ = std::string(params);
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    // Checks both ways out in steps of 5 ms. The mutex is dropped during each wait, since Release,
    // WaitStarted and other held calls need it meanwhile.
    while (!released_ && !ctx.Cancelled()) {
      lock.unlock();
      ctx.WaitFor(std::chrono::milliseconds(5));
      lock.lock();
    }
    // Counts a cancelled call even when the tool has been released too.
    if (ctx.Cancelled()) ++cancelled_;
    return {.text = "done <ok>"};
  }
  // Waits for a total, not for the number of calls running now: started_ never goes down. A call
  // the route refuses does not reach the tool and is not counted.
  bool WaitStarted(int n) {
    return testkit::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return started_ >= n;
    });
  }
  // Stays in force for the rest of the test, so calls made afterwards return without blocking.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  int Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  std::string LastParams() {
    std::lock_guard lock(mu_);
    return last_params_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int cancelled_ = 0;
  bool released_ = false;
  std::string last_params_;
};

class MCPRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools text goes into the tools/list result as it is, so it must be a valid JSON array.
    RegisterMCPRoutes(router_, {.tools = [] { return R"([{"name":"t"}])"; },
                                .call = [this](const base::Context& ctx,
                                               std::string_view p) { return tool_.Call(ctx, p); }});
  }

  // An empty session sends no session header. The adjust hook runs last, so it can replace the
  // token or set a peer watcher on the finished request.
  ResponseRecorder Post(std::string body, const std::string& session = "s1",
                        std::function<void(Request&)> adjust = nullptr) {
    ResponseRecorder w;
    Request r = testing::Req("POST", "/mcp", {{"X-Dovrik-Token", "code-token"}});
    if (!session.empty()) r.headers.Add("Mcp-Session-Id", session);
    r.SetBodyForTests(std::move(body));
    if (adjust) adjust(r);
    router_.Serve(w, r, Caller::kCodeLane);
    return w;
  }
  std::future<ResponseRecorder> PostAsync(std::string body, const std::string& session = "s1",
                                          std::function<void(Request&)> adjust = nullptr) {
    // The async policy gives the call its own thread. A deferred one would start only at get(),
    // and WaitStarted would wait for it in vain.
    return std::async(std::launch::async, [this, body = std::move(body), session, adjust] {
      return Post(body, session, adjust);
    });
  }
  // The id is raw JSON text: 7 makes a number, while a string id must bring its own quotes.
  static std::string Call(std::string_view id) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"tools/call","params":{"name":"t"}})";
  }

  Router router_;
  HeldTool tool_;
};

TEST_F(MCPRoute, InitializePingListAndNotifications) {
  auto a = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":1}})", "");
  auto b = Post(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})", "");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      a.body(),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"dovrik-preview","version":"1"}}})"
      "\n");
  EXPECT_THAT(a.headers().Get("Mcp-Session-Id"), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a.headers().Get("Mcp-Session-Id"), b.headers().Get("Mcp-Session-Id"));

  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})").body(),
            R"({"jsonrpc":"2.0","id":"p-1","result":{}})"
            "\n");
  // The request has no jsonrpc member and is still answered, and the id comes back as written, 7.0
  // and not 7.
  EXPECT_EQ(Post(R"({"id":7.0,"method":"tools/list"})", "").body(),
            R"({"jsonrpc":"2.0","id":7.0,"result":{"tools":[{"name":"t"}]}})"
            "\n");

  // The cancellation carries no params here, so there is nothing to look up, yet it is accepted
  // all the same.
  for (std::string method : {"notifications/initialized", "notifications/cancelled"}) {
    auto n = Post(R"({"jsonrpc":"2.0","method":")" + method + R"("})");
    EXPECT_EQ(n.status(), 202) << method;
    EXPECT_EQ(n.body(), "") << method;
  }
  EXPECT_EQ(
      Post(R"({"jsonrpc":"2.0","method":"notifications/progress"})").body(),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: notifications/progress"}})"
      "\n");
  // Only tools/call needs an id that can serve as a key. Other methods echo whatever was sent,
  // here an array with its inner space kept.
  EXPECT_EQ(
      Post(R"({"id":[1, 2],"method":"resources/list"})").body(),
      R"({"jsonrpc":"2.0","id":[1, 2],"error":{"code":-32601,"message":"method not found: resources/list"}})"
      "\n");
}

TEST_F(MCPRoute, BodiesThatAreNotOneRequestObject) {
  for (std::string body :
       {"", " ", "[]", R"([{"id":1,"method":"ping"}])", "null", "7", "{", R"({"method":1})"}) {
    auto w = Post(body);
    EXPECT_EQ(w.status(), 200) << body;
    EXPECT_EQ(w.body(), kParseErrorReply) << body;
  }
  // Only the first value counts.
  EXPECT_EQ(Post(R"({"id":1,"method":"ping"} {"id":2})").body(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})"
            "\n");

  // The filler alone is exactly the 32 MiB limit, so the JSON around it takes the body over.
  auto big = Post(R"({"id":1,"method":"ping","params":")" + std::string(32u << 20, 'a') + "\"}");
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.headers().Get("Content-Type"), "application/json");

  ResponseRecorder get;
  Request r = testing::Req("GET", "/mcp", {});
  router_.Serve(get, r, Caller::kCodeLane);
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(get.body(), R"({"error":"method not allowed"})"
                        "\n");
}

TEST_F(MCPRoute, CallIdsMustBeUsableAsKeys) {
  // Released up front because the last call of this test has a valid id and does reach the tool.
  tool_.Release();
  struct Case {
    std::string id_member;  // "" leaves the member out
    std::string echoed;     // what the reply carries, "" for none
  };
  // A missing id is left out of the reply, while an explicit null is echoed. The last id is 255
  // characters plus two quotes, 257 bytes and so one over the limit.
  const Case cases[] = {
      {.id_member = "", .echoed = ""},
      {.id_member = R"("id":null,)", .echoed = R"("id":null,)"},
      {.id_member = R"("id":true,)", .echoed = R"("id":true,)"},
      {.id_member = R"("id":{"a":1},)", .echoed = R"("id":{"a":1},)"},
      {.id_member = R"("id":")" + std::string(255, 'x') + "\",",
       .echoed = R"("id":")" + std::string(255, 'x') + "\","},
  };
  for (const auto& c : cases) {
    auto w = Post("{" + c.id_member + R"("method":"tools/call","params":{"name":"t"}})");
    EXPECT_EQ(w.body(), R"({"jsonrpc":"2.0",)" + c.echoed +
                            R"("error":{"code":-32600,"message":"invalid request id"}})"
                            "\n")
        << c.id_member;
  }
  // 256 bytes of id text is still a key.
  auto ok = Post(Call("\"" + std::string(254, 'x') + "\""));
  EXPECT_THAT(ok.body(),
              ::testing::HasSubstr(
                  R"("result":{"content":[{"type":"text","text":"done \u003cok\u003e"}]})"));
  EXPECT_EQ(tool_.LastParams(), R"({"name":"t"})");
}

TEST_F(MCPRoute, OverlappingCallsByKey) {
  auto first = PostAsync(Call("7"));
  ASSERT_TRUE(tool_.WaitStarted(1));
  // Can run on the test's own thread, since the duplicate is refused before it would block in the
  // tool.
  auto twin = Post(Call("7"));
  EXPECT_EQ(
      twin.body(),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"request id already active"}})"
      "\n");
  // 7, "7" and 7.0 are three calls, and 7 in another session a fourth.
  auto text = PostAsync(Call(R"("7")"));
  auto decimal = PostAsync(Call("7.0"));
  auto other = PostAsync(Call("7"), "s2");
  // Four and not five, as the refused twin never started.
  ASSERT_TRUE(tool_.WaitStarted(4));
  tool_.Release();
  for (auto* f : {&first, &text, &decimal, &other}) {
    auto w = f->get();
    EXPECT_EQ(w.status(), 200);
    EXPECT_THAT(w.body(), ::testing::HasSubstr(R"("result":)"));
  }
  // The key is free again once the first call has ended.
  EXPECT_THAT(Post(Call("7")).body(), ::testing::HasSubstr(R"("result":)"));
  EXPECT_EQ(tool_.Cancelled(), 0);
}

TEST_F(MCPRoute, ACancelledCallAnswersWithoutABody) {
  auto call = PostAsync(Call(R"("c-1")"));
  ASSERT_TRUE(tool_.WaitStarted(1));
  // Another session, another token or another id cancels nothing.
  auto cancel = [&](std::string_view id, const std::string& session) {
    return Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                    std::string(id) + R"(,"reason":"user"}})",
                session);
  };
  EXPECT_EQ(cancel(R"("c-1")", "s2").status(), 202);
  EXPECT_EQ(cancel(R"("c-2")", "s1").status(), 202);
  // The token is part of the key, so the right session and id under another token match nothing.
  EXPECT_EQ(Post(R"({"method":"notifications/cancelled","params":{"requestId":"c-1"}})", "s1",
                 [](Request& r) { r.headers.Set("X-Dovrik-Token", "launch-token"); })
                .status(),
            202);
  // Still pending after 100 ms, which shows that none of the three messages reached the call.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  auto n = cancel(R"("\u0063-1")", "s1");
  EXPECT_EQ(n.status(), 202);
  EXPECT_EQ(n.body(), "");
  auto w = call.get();
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(tool_.Cancelled(), 1);
  // Nothing runs under that id any more.
  EXPECT_EQ(cancel(R"("c-1")", "s1").status(), 202);
}

TEST_F(MCPRoute, AClientThatHangsUpCancelsItsCall) {
  auto [peer, hang_up] = base::WithCancel(base::Context::Background());
  auto call = PostAsync(Call("9"), "s1", [peer = peer](Request& r) {
    // The watcher returns the test's own context as the peer's. The call's context derives from
    // it, so hang_up cancels the call without any cancellation message.
    r.SetPeerWatcher([peer](const base::Context&) { return peer; });
  });
  ASSERT_TRUE(tool_.WaitStarted(1));
  hang_up();
  EXPECT_EQ(call.get().status(), 202);
  EXPECT_EQ(tool_.Cancelled(), 1);
}

}  // namespace
}  // namespace dovrik::server
