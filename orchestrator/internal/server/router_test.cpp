/*
 * Drives a Router through Serve with recorded responses and checks which handler ran, what it was
 * given and how refusals look. Handlers write into a string owned by the test, which is cleared
 * before each request, so an empty string shows that no handler ran. The first test covers pattern
 * choice, the 404 and the redirect, the second covers parameters, methods and callers, and the
 * death test covers patterns refused at registration.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_test_util.h"

namespace dovrik::server {
namespace {

using namespace testing;

// The handler keeps a reference to hit, so that string must outlive the router's use of it; the
// name is copied into the closure.
RouteHandler Hit(std::string& hit, std::string name) {
  return [&hit, name](ResponseWriter&, Request&, const Params&) { hit = name; };
}

TEST(Router, PicksTheMostSpecificPatternAndAnswersPlain404) {
  Router router;
  std::string hit;
  // The broadest pattern is registered first, so a router that took the first match would fail the
  // cases below.
  router.Add({.pattern = "/api/tasks/{rest...}", .handler = Hit(hit, "subtree")});
  router.Add({.pattern = "/api/tasks", .handler = Hit(hit, "exact")});
  router.Add({.pattern = "/api/tasks/special/{rest...}", .handler = Hit(hit, "longer")});
  router.Add({.pattern = "/api/tasks/{id}/log", .handler = Hit(hit, "param")});
  router.Add({.pattern = "/api/tasks/special/log", .handler = Hit(hit, "literal")});
  // "/api/tasks/" ends in an empty segment, which the rest pattern accepts and the exact one does
  // not. "/api/tasks/special/log" matches four patterns: the literal beats {id} at the third
  // segment and the longer rest pattern at the fourth.
  struct Case {
    std::string path, want;
  } cases[] = {
      {.path = "/api/tasks", .want = "exact"},
      {.path = "/api/tasks/abc", .want = "subtree"},
      {.path = "/api/tasks/", .want = "subtree"},
      {.path = "/api/tasks/special/x", .want = "longer"},
      {.path = "/api/tasks/t1/log", .want = "param"},
      {.path = "/api/tasks/special/log", .want = "literal"},
  };
  for (const auto& c : cases) {
    hit.clear();
    ResponseRecorder w;
    Request r = Req("GET", c.path, {});
    router.Serve(w, r, Caller::kPage);
    EXPECT_EQ(hit, c.want) << c.path;
  }
  ResponseRecorder w;
  // Segments are compared whole, so "/api/task" matches nothing although it is a text prefix of
  // "/api/tasks".
  Request r = Req("GET", "/api/task", {});
  router.Serve(w, r, Caller::kPage);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // A path that climbs out of a subtree is sent to its clean form, never handled under the subtree.
  hit.clear();
  ResponseRecorder moved;
  // The two ".." steps cancel "tasks" and "api", which leaves "/mcp". No route has that path here,
  // yet the answer is 301 because the redirect comes before any matching.
  Request climb = Req("GET", "/api/tasks/../../mcp", {});
  router.Serve(moved, climb, Caller::kPage);
  EXPECT_EQ(hit, "");
  EXPECT_EQ(moved.status(), 301);
  EXPECT_EQ(moved.headers().Get("Location"), "/mcp");
}

TEST(Router, ParametersMethodsAndCallers) {
  Router router;
  std::string got;
  auto record = [&got](std::string tag) {
    return [&got, tag](ResponseWriter& w, Request&, const Params& p) {
      // Get yields an empty string for a name the pattern lacks, so a route without parameters
      // records "post:|".
      got = tag + ":" + std::string(p.Get("id")) + "|" + std::string(p.Get("call"));
      w.WriteHeader(200);
    };
  };
  router.Add({.methods = {"GET"},
              .pattern = "/api/tasks/{id}/toolout/{call...}",
              .handler = record("toolout")});
  router.Add({.methods = {"GET"}, .pattern = "/api/settings", .handler = record("get")});
  // Shares its pattern with the GET route above but admits both tokens, so access has to be judged
  // on the route chosen by method, not on the pattern.
  router.Add({.methods = {"POST"},
              .pattern = "/api/settings",
              .access = Access::kAnyToken,
              .handler = record("post")});
  // Access is left at its default, the page alone, and the refusal text is replaced, so the 403
  // body must come from the route.
  router.Add({.methods = {"POST"},
              .pattern = "/api/tasks/{id}/decision",
              .refusal = kUIOnlyDecision,
              .handler = record("decision")});
  router.Add({.methods = {"POST"},
              .pattern = "/mcp",
              .access = Access::kAnyToken,
              .handler = record("mcp")});

  struct Case {
    const char* name;
    std::string method, path;
    Caller caller;
    int status;
    std::string body;   // for refusals
    std::string got;    // for handled requests
    std::string allow;  // the Allow header of a 405
  } cases[] = {
      {.name = "params",
       .method = "GET",
       .path = "/api/tasks/t1/toolout/c1",
       .caller = Caller::kPage,
       .status = 200,
       .got = "toolout:t1|c1"},
      {.name = "rest keeps slashes",
       .method = "GET",
       .path = "/api/tasks/t1/toolout/a/b",
       .caller = Caller::kPage,
       .status = 200,
       .got = "toolout:t1|a/b"},
      {.name = "empty rest",
       .method = "GET",
       .path = "/api/tasks/t1/toolout/",
       .caller = Caller::kPage,
       .status = 200,
       .got = "toolout:t1|"},
      {.name = "rest needs its slash",
       .method = "GET",
       .path = "/api/tasks/t1/toolout",
       .caller = Caller::kPage,
       .status = 404,
       .body = "404 page not found\n"},
      {.name = "wrong method",
       .method = "POST",
       .path = "/api/tasks/t1/toolout/c1",
       .caller = Caller::kPage,
       .status = 405,
       .body = "{\"error\":\"method not allowed\"}\n",
       .allow = "GET"},
      {.name = "a 405 names every method of the path",
       .method = "DELETE",
       .path = "/api/settings",
       .caller = Caller::kPage,
       .status = 405,
       .allow = "GET, POST"},
      {.name = "code lane on a page route",
       .method = "GET",
       .path = "/api/tasks/t1/toolout/c1",
       .caller = Caller::kCodeLane,
       .status = 403,
       .body = "{\"error\":\"ui token required\"}\n"},
      {.name = "the route's own refusal",
       .method = "POST",
       .path = "/api/tasks/t1/decision",
       .caller = Caller::kCodeLane,
       .status = 403,
       .body = "{\"error\":\"이 승인은 앱 화면에서만 할 수 있습니다\"}\n"},
      {.name = "access per method: GET is the page's",
       .method = "GET",
       .path = "/api/settings",
       .caller = Caller::kCodeLane,
       .status = 403,
       .body = "{\"error\":\"ui token required\"}\n"},
      {.name = "access per method: POST is open",
       .method = "POST",
       .path = "/api/settings",
       .caller = Caller::kCodeLane,
       .status = 200,
       .got = "post:|"},
      {.name = "code lane route",
       .method = "POST",
       .path = "/mcp",
       .caller = Caller::kCodeLane,
       .status = 200,
       .got = "mcp:|"},
  };
  for (const auto& c : cases) {
    got.clear();
    ResponseRecorder w;
    Request r = Req(c.method, c.path, {});
    router.Serve(w, r, c.caller);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(got, c.got) << c.name;
    // Rows that leave body empty skip this check, as the handled requests and the second 405 do.
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
    // Compared for every row, so rows without an expected value also check that no Allow text is
    // sent with a 200, 403 or 404.
    EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.name;
  }
  // Knows looks at the path alone; no method or caller is involved.
  EXPECT_TRUE(router.Knows("/api/tasks/t1/toolout/c1"));
  EXPECT_TRUE(router.Knows("/mcp"));
  EXPECT_FALSE(router.Knows("/api/tasks/t1/other"));
  // Knows does not clean the path first: this one splits into "api", "" and "settings", and the
  // empty part equals no literal.
  EXPECT_FALSE(router.Knows("/api//settings"));
}

TEST(RouterDeathTest, MalformedPatternsStopTheProgramAtRegistration) {
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which is sounder when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In order: no leading slash, an empty name, a rest segment that is not last, and a rest segment
  // with no name once its dots are removed.
  for (const char* pattern : {"api/x", "/a/{}", "/a/{rest...}/b", "/a/{...}"}) {
    Router router;
    EXPECT_DEATH(router.Add({.pattern = pattern}), "bad route pattern") << pattern;
  }
}

}  // namespace
}  // namespace dovrik::server
