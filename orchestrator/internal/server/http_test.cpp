/*
 * Exercises the path, body and reply helpers of the local API in memory: requests take their body
 * from SetBodyForTests and replies land in a ResponseRecorder, so no socket is opened. The path
 * tables run each input through one function and name that input on a mismatch.
 */
#include "server/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrik::server {
namespace {

TEST(Paths, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"/api/tasks/", "/api/tasks/"},
      {"/api/./x", "/api/x"},
      {"/api/tasks/../../mcp", "/mcp"},
      {"/..", "/"},
      {"/a/b/..", "/a/"},
  };
  // A final ".." leaves the parent with its slash, so "/a/b/.." gives "/a/", while ".." at the
  // root stays at "/".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, SplitSubprotocols) {
  struct Case {
    std::string header;
    std::vector<std::string_view> want;
  } cases[] = {
      {.header = "", .want = {}},
      {.header = "dovrik.v1", .want = {"dovrik.v1"}},
      {.header = " dovrik.v1 ,\ttok ", .want = {"dovrik.v1", "tok"}},
      {.header = ",", .want = {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSubprotocols(c.header), c.want) << c.header;
}

TEST(Replies, WriteJSONEscapesAndEndsInNewline) {
  ResponseRecorder w;
  writeError(w, 400, "bad <b> & more");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.headers().Get("content-type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"bad \\u003cb\\u003e \\u0026 more\"}\n");
}

TEST(Replies, BodyCap) {
  Request r;
  // One byte over the limit of 10 is the smallest body that must be refused.
  r.SetBodyForTests(std::string(11, 'x'));
  auto body = r.Body(10);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(ErrBodyTooLarge()));

  Request bad;
  bad.SetBodyForTests("{not json");
  EXPECT_FALSE(bad.JsonBody(100).has_value());

  Request good;
  good.SetBodyForTests("{\"a\":1}");
  auto j = good.JsonBody(100);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], 1);

  Request q;
  // "%2F" decodes to "/" and "+" to a space.
  q.raw_query = "path=a%2Fb+c&x=1";
  EXPECT_EQ(q.Query("path"), "a/b c");
  EXPECT_EQ(q.Query("missing"), "");
}

}  // namespace
}  // namespace dovrik::server
