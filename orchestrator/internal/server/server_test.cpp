/*
 * Exercises the server's guards from the outside: which token a request presents, the origin and
 * host checks that come ahead of it, how far the launch token and the code token derived from it
 * each reach, and which refusals are reported on a channel. Most tests build a server with
 * NewServer, which fixes the launch token and the allowed host, and push in-memory requests
 * through the whole handler with Call. The token test asks the Server methods directly instead, to
 * see their decision without the other guards. The last two tests need no request: they cover how
 * a failed or finished build is passed on and how change callbacks may re-enter.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "config/installkey.h"
#include "server/server_test_util.h"

namespace dovrik::server {
namespace {

using namespace testing;

TEST(Tokens, CodeAPITokenAndTokenOf) {
  // No launch token gives no code token, rather than a digest of the empty string that would look
  // like a real one. EmptyLaunchTokenRefusesEverything uses the same call.
  EXPECT_EQ(CodeAPIToken(""), "");
  std::string code = CodeAPIToken(kLaunch);
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same launch token must give the same code token every time, since the tests below present
  // a freshly derived one and expect the server to know it. A different launch token must give a
  // different one.
  EXPECT_EQ(code, CodeAPIToken(kLaunch));
  EXPECT_NE(code, CodeAPIToken(std::string(64, 'e')));

  auto s = NewServer();
  struct Case {
    HeaderList headers;
    std::string want;
  } cases[] = {
      {.headers = {{"X-Dovrik-Token", "abc"}}, .want = "abc"},
      {.headers = {{"Sec-WebSocket-Protocol", "dovrik.v1, tok"}}, .want = "tok"},
      {.headers = {{"Sec-WebSocket-Protocol", " dovrik.v1 ,tok "}}, .want = "tok"},
      {.headers = {{"Sec-WebSocket-Protocol", "dovrik.v1"}}, .want = ""},
      {.headers = {{"Sec-WebSocket-Protocol", "dovrik.v1, tok, x"}}, .want = ""},
      {.headers = {{"Sec-WebSocket-Protocol", "other, tok"}}, .want = ""},
      {.headers = {{"X-Dovrik-Token", ""}, {"Sec-WebSocket-Protocol", "dovrik.v1, tok"}},
       .want = "tok"},
      {.headers = {{"X-Dovrik-Token", "hdr"}, {"Sec-WebSocket-Protocol", "dovrik.v1, tok"}},
       .want = "hdr"},
  };
  // The protocol header yields a token only as exactly two comma-separated entries with dovrik.v1
  // first, each trimmed: " dovrik.v1 ,tok " gives "tok", while a third entry or another first word
  // gives nothing. X-Dovrik-Token wins when it has a value; an empty one counts as absent and lets
  // the protocol header decide.
  for (const auto& c : cases) {
    Request r = Req("GET", "/ws", c.headers);
    EXPECT_EQ(s->tokenOf(r), c.want);
  }

  // Only the launch token counts as the page. The code token is derived from it, yet must not pass
  // here.
  EXPECT_TRUE(s->uiAuthenticated(Req("GET", "/x", {{"X-Dovrik-Token", kLaunch}})));
  EXPECT_FALSE(s->uiAuthenticated(Req("GET", "/x", {{"X-Dovrik-Token", code}})));
  // On refusal uiOnly writes the whole answer itself, so a route that gets false has nothing left
  // to send. On success it must write nothing, or the route could no longer choose its own status;
  // HeaderWritten below checks that.
  ResponseRecorder refused;
  EXPECT_FALSE(s->uiOnly(refused, Req("POST", "/x", {{"X-Dovrik-Token", code}})));
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), "{\"error\":\"이 변경은 앱 화면에서만 할 수 있어요\"}\n");
  ResponseRecorder allowed;
  EXPECT_TRUE(s->uiOnly(allowed, Req("POST", "/x", {{"X-Dovrik-Token", kLaunch}})));
  EXPECT_FALSE(allowed.HeaderWritten());
  // Two empty strings are deliberately unequal, so a request without a token cannot match a token
  // that was never set.
  EXPECT_FALSE(base::TokenEqual("", ""));
}

TEST(Guards, APreflightOfTheAppIsKeptForTenMinutesAStrangersIsRefused) {
  auto s = NewServer();
  // Neither a host nor a token is sent, and the answer is still 204: for a preflight the origin
  // alone decides.
  ResponseRecorder app = Call(*s, "OPTIONS", "/api/health", {{"Origin", "dovrik://localhost"}});
  EXPECT_EQ(app.status(), 204);
  EXPECT_EQ(app.headers().Get("Access-Control-Allow-Origin"), "dovrik://localhost");
  // The value is in seconds: 600 / 60 is the ten minutes of the test's name.
  EXPECT_EQ(app.headers().Get("Access-Control-Max-Age"), "600");
  ResponseRecorder stranger = Call(*s, "OPTIONS", "/api/health", {{"Origin", "https://evil"}});
  EXPECT_EQ(stranger.status(), 403);
  // Get gives an empty string for a header that is not there, so this says the refusal carries no
  // lifetime at all.
  EXPECT_EQ(stranger.headers().Get("Access-Control-Max-Age"), "");
}

TEST(Guards, ChainOrderAndCodeLaneScope) {
  auto s = NewServer();
  const std::string code = CodeAPIToken(kLaunch);
  struct Case {
    const char* name;
    std::string method, path;
    HeaderList headers;
    int status;
    // Compared byte for byte, so the newline that ends each answer is part of the expected text.
    std::string body;
    // Matched instead of body where the answer carries a tag that names its content.
    const char* body_pattern = nullptr;
  };
  // The 403 for a valid code token on a route that belongs to the page. It differs from the 401
  // "unauthorized", which is what the same token gets on a path that is not one of those routes.
  const std::string kUIToken = "{\"error\":\"ui token required\"}\n";
  std::vector<Case> cases = {
      // Origin comes first: a bad origin is refused even with a bad host and no token.
      {.name = "origin before host",
       .method = "GET",
       .path = "/api/health",
       .headers = {{"Origin", "https://evil"}, {"Host", "x"}},
       .status = 403,
       .body = "{\"error\":\"origin not allowed\"}\n"},
      {.name = "host before token",
       .method = "GET",
       .path = "/api/health",
       .headers = {{"Host", "evil:43117"}},
       .status = 403,
       .body = "{\"error\":\"host not allowed\"}\n"},
      {.name = "launch token",
       .method = "GET",
       .path = "/api/version",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}},
       .status = 200,
       .body = "{\"current\":\"" + config::BuildVersion() +
               "\",\"status\":\"unknown\",\"enforced\":false}\n"},
      // The page's routes answer the coding agent's token with their refusal.
      {.name = "code token on /api",
       .method = "GET",
       .path = "/api/state",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", code}},
       .status = 403,
       .body = kUIToken},
      {.name = "code token on /ws",
       .method = "GET",
       .path = "/ws",
       .headers = {{"Host", kHost}, {"Sec-WebSocket-Protocol", "dovrik.v1, " + code}},
       .status = 403,
       .body = kUIToken},
      // Elsewhere it is a wrong token, as before.
      {.name = "code token on an unknown /api path",
       .method = "GET",
       .path = "/api/nope",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", code}},
       .status = 401,
       .body = "{\"error\":\"unauthorized\"}\n"},
      {.name = "code token on an unclean /api path",
       .method = "GET",
       .path = "/api//state",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", code}},
       .status = 401,
       .body = "{\"error\":\"unauthorized\"}\n"},
      // The tool endpoint itself answers: an empty body is its parse error.
      {.name = "code token on /mcp",
       .method = "POST",
       .path = "/mcp",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", code}},
       .status = 200,
       .body = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
               "\n"},
      // The relay itself answers: without an account it is not configured.
      {.name = "code token on /plan/",
       .method = "POST",
       .path = "/plan/code/chat/completions",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", code}},
       .status = 503,
       .body = "{\"error\":{\"message\":\"plan 경로가 설정되지 않았어요\",\"type\":"
               "\"plan_unconfigured\",\"code\":\"plan_unconfigured\",\"dovrik_source\":"
               "\"plan\"}}\n"},
      {.name = "state route",
       .method = "GET",
       .path = "/api/state",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}},
       .status = 200,
       .body_pattern = R"(\{"tasks":\[\],"state_tag":"[0-9a-f]{16}"\}\n)"},
      {.name = "state wrong method",
       .method = "POST",
       .path = "/api/state",
       .headers = {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}},
       .status = 405,
       .body = "{\"error\":\"method not allowed\"}\n"},
  };
  // All cases share one server, so none of them may leave a task behind: the state route expects
  // an empty task list.
  for (auto& c : cases) {
    ResponseRecorder w = Call(*s, c.method, c.path, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (c.body_pattern != nullptr) {
      // regex_match has to cover the whole body, so extra text around the pattern fails the case
      // just as a wrong tag would.
      EXPECT_TRUE(std::regex_match(w.body(), std::regex(c.body_pattern)))
          << c.name << ": " << w.body();
    } else {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
  }
}

TEST(Guards, OnlyTheAgentsOwnRefusedTokenReachesTheOneSlotChannel) {
  // The test keeps hold of the channels it hands to the server, which lets it read what the guards
  // put in them.
  auto rejects = model::RejectChannels::Make();
  auto s = NewServer({.rejects = rejects});
  // A code-lane token of another launch token: shaped like the agent's, anyone's to send.
  const std::string stale = CodeAPIToken("an earlier launch token");
  const std::string own = CodeAPIToken(kLaunch);
  // Each entry misses in one way: no token, an empty one, a junk word, the right shape in upper
  // case, the token in the protocol header, a path outside the code lane. The last three are the
  // hardest, a well-formed token on a real code path that still is not this server's own.
  const struct {
    std::string path;
    HeaderList headers;
  } strangers[] = {
      {"/mcp", {{"Host", kHost}}},
      {"/byok/deepseek/chat/completions",
       {{"Host", kHost}, {"Accept", "image/avif,image/webp,*/*"}, {"Sec-Fetch-Dest", "image"}}},
      {"/plan/chat/x", {{"Host", kHost}, {"X-Dovrik-Token", ""}}},
      {"/plan/chat/x", {{"Host", kHost}, {"X-Dovrik-Token", "stale"}}},
      {"/mcp", {{"Host", kHost}, {"X-Dovrik-Token", base::ToUpperASCII(stale)}}},
      {"/mcp", {{"Host", kHost}, {"Sec-WebSocket-Protocol", "dovrik.v1, " + stale}}},
      {"/api/health", {{"Host", kHost}, {"X-Dovrik-Token", stale}}},
      {"/mcp", {{"Host", kHost}, {"X-Dovrik-Token", stale}}},
      {"/byok/deepseek/chat/completions", {{"Host", kHost}, {"X-Dovrik-Token", stale}}},
      {"/plan/chat/x", {{"Host", kHost}, {"X-Dovrik-Token", stale}}},
  };
  std::optional<std::string> got;
  for (const auto& c : strangers) {
    ResponseRecorder w = Call(*s, "POST", c.path, c.headers);
    EXPECT_EQ(w.status(), 401) << c.path;
    // The channel is checked after each request and not once at the end, so a stray report is
    // pinned to the path that caused it.
    EXPECT_EQ(rejects.auth->TryRecv(got), base::Chan<std::string>::RecvState::kEmpty) << c.path;
  }
  // The agent's own token refused on what only looks like its paths: the first stays, the second
  // is dropped.
  for (const char* path : {"/mcp/x", "/mcpx"}) {
    ResponseRecorder w = Call(*s, "POST", path, {{"Host", kHost}, {"X-Dovrik-Token", own}});
    EXPECT_EQ(w.status(), 401) << path;
  }
  // Nothing is read between the two requests, so the second finds the slot taken. It must still
  // get its 401 and lose its report, without waiting for room or replacing "/mcp/x".
  ASSERT_EQ(rejects.auth->TryRecv(got), base::Chan<std::string>::RecvState::kValue);
  EXPECT_EQ(*got, "/mcp/x");
  got.reset();
  EXPECT_EQ(rejects.auth->TryRecv(got), base::Chan<std::string>::RecvState::kEmpty);

  // Plan refusals travel on a channel of their own and carry the given text unchanged.
  s->notePlanRejected("plan refused");
  ASSERT_EQ(rejects.plan->TryRecv(got), base::Chan<std::string>::RecvState::kValue);
  EXPECT_EQ(*got, "plan refused");
}

TEST(Guards, EmptyLaunchTokenRefusesEverything) {
  auto s = *Server::NewWithBuilder({});
  // The host is allowed on purpose, so that the 401 below can only come from the token check and
  // not from the host guard's 403.
  s->SetHostsForTests(*hostSet(kHost));
  // Both values are empty, because CodeAPIToken("") is empty too. Neither may match the server's
  // unset token.
  for (std::string token : {std::string(), CodeAPIToken("")}) {
    for (const char* path : {"/api/health", "/mcp"}) {
      ResponseRecorder w = Call(*s, "GET", path, {{"Host", kHost}, {"X-Dovrik-Token", token}});
      EXPECT_EQ(w.status(), 401) << path;
    }
  }
}

TEST(Construction, FirstBuildDecides) {
  // A builder's error fails construction, and its message arrives without a prefix.
  auto failed =
      Server::NewWithBuilder({.builder = [](const Settings&) -> base::Result<BuildResult> {
        return base::Fail(base::Error("boom"));
      }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "boom");

  // Declared before the server so that it outlives it: the cleanup holds a reference to this
  // counter.
  int cleaned = 0;
  auto ok = Server::NewWithBuilder({.builder = [&](const Settings&) -> base::Result<BuildResult> {
    BuildResult b;
    b.cleanup = [&] { ++cleaned; };
    return b;
  }});
  ASSERT_TRUE(ok.has_value());
  (*ok)->Close();
  // The server object is still held by ok here, so the one cleanup came from Close and not from
  // destruction.
  EXPECT_EQ(cleaned, 1);
}

TEST(Startup, ChangeNotifierCallsOutsideItsLock) {
  ChangeNotifier n;
  n.fire("before anything listens");  // nothing to call, nothing happens
  std::vector<std::string> got;
  n.set([&](const std::string& reason) {
    got.push_back(reason);
    // fire("first") records its reason and fires "again" from inside the callback; that inner call
    // records and stops, since its reason is no longer "first". If fire held its lock while
    // calling out, the inner call would wait for a lock its own thread holds.
    if (reason == "first") n.fire("again");  // re-entry must not deadlock
  });
  n.fire("first");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "again"}));
}

}  // namespace
}  // namespace dovrik::server
