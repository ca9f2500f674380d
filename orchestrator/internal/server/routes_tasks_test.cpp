#include <gtest/gtest.h>

#include <string>

#include "history/store.h"
#include "server/server_test_util.h"

namespace dovrik::server {
namespace {

using namespace testing;

TEST(Routes, ToolOutputIsForThePageOnly) {
  auto store = history::Store::NewMemoryStore();
  auto s = NewServer({.store = store});
  engine_api::Frame f;
  f.task_id = "t1";
  f.call_id = "c1";
  f.tool = "bash";
  f.state = "running";
  f.mode = "replace";
  f.text = "line 1\n";
  store->ToolLive(f);
  f.mode = "append";
  f.seq = 1;
  f.text = "line 2\n";
  store->ToolLive(f);

  struct Case {
    const char* name;
    std::string method = "GET";
    std::string path, token;
    int status;
    std::string body;  // checked when set
  } cases[] = {
      {.name = "kept", .path = "/api/tasks/t1/toolout/c1", .token = kLaunch, .status = 200},
      {.name = "agent token",
       .path = "/api/tasks/t1/toolout/c1",
       .token = CodeAPIToken(kLaunch),
       .status = 403,
       .body = "{\"error\":\"ui token required\"}\n"},
      {.name = "another task",
       .path = "/api/tasks/t2/toolout/c1",
       .token = kLaunch,
       .status = 404,
       .body = "{\"error\":\"no output kept for this call\"}\n"},
      {.name = "unknown call",
       .path = "/api/tasks/t1/toolout/c9",
       .token = kLaunch,
       .status = 404,
       .body = "{\"error\":\"no output kept for this call\"}\n"},
      {.name = "wrong method",
       .method = "POST",
       .path = "/api/tasks/t1/toolout/c1",
       .token = kLaunch,
       .status = 405,
       .body = "{\"error\":\"method not allowed\"}\n"},
      {.name = "another route below the task",
       .path = "/api/tasks/t1/other",
       .token = kLaunch,
       .status = 404,
       .body = "404 page not found\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Call(*s, c.method, c.path, {{"Host", kHost}, {"X-Dovrik-Token", c.token}});
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
    if (c.status == 200) {
      auto j = base::ParseJson(w.body());
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ((*j)["mode"], "replace");
      EXPECT_EQ((*j)["text"], "line 1\nline 2\n");
      EXPECT_EQ((*j)["call_id"], "c1");
    }
  }
}

}  // namespace
}  // namespace dovrik::server
