// A code task in a folder with a work plan, through the built orchestrator with the real pinned
// coding agent, its model the loopback fake provider: the agent reads the plan, takes a box and
// reports on it through its plan tools on /mcp; the plan file shows the claim and the report and
// the page's event stream receives every change.
#include <gmock/gmock.h>

#include <mutex>

#include "fake_provider.h"
#include "task_client.h"
#include "testkit/agent.h"
#include "testkit/files.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kReport[] =
    "Done.\n\n```json\n{\"summary\": \"hello written\", \"changed_files\": [\"hello.txt\"], "
    "\"done\": true, \"assumptions\": []}\n```\n";

bool Offers(const json& body, std::string_view tool) {
  for (const auto& t : body.value("tools", json::array())) {
    if (t.contains("function") && t["function"].value("name", "") == tool) return true;
  }
  return false;
}

TEST(WorkplanE2E, TheRealAgentTakesAndReportsABoxThroughItsPlanTools) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex mu;
  fs::path work_dir;
  bool offered = false;
  auto in_work = [&](const char* name) {
    std::lock_guard lock(mu);
    return (work_dir / name).string();
  };
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    if (Offers(body, "dovrik_plan_start")) {
      std::lock_guard lock(mu);
      offered = true;
    }
    std::string user = testkit::LastUserText(body);
    int tools = ToolsSinceUser(body);
    fakes::ModelReply r;
    if (user.find("[Plan check-in") != std::string::npos) {
      if (tools == 0) {
        r.tool_calls = {{"call_r", "dovrik_plan_read", "{}"}};
      } else if (tools == 1) {
        r.tool_calls = {{"call_s", "dovrik_plan_start", json{{"title", "인사 파일"}}.dump()}};
      } else {
        return fakes::TextReply("맡았습니다.");
      }
    } else if (tools == 0) {
      r.tool_calls = {
          {"call_w", "write",
           json{{testkit::FileParam(body, "write"), in_work("hello.txt")}, {"content", "hello\n"}}
               .dump()}};
    } else if (tools == 1) {
      r.tool_calls = {
          {"call_p", "dovrik_plan_report",
           json{{"status", "done"}, {"comment", "hello.txt 를 썼다"}, {"docs", {"hello.txt"}}}
               .dump()}};
    } else {
      return fakes::TextReply(kReport);
    }
    return fakes::Reply(r);
  });

  Orchestrator orch(AgentEnv("sk-e2e-plans-71c3", provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));
  fs::path work = orch.home() / "Dovrik" / "workspace";
  {
    std::lock_guard lock(mu);
    work_dir = work;
  }
  EventStream events(orch);
  auto plan = orch.Call("POST", "/api/workplan", "{}");
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.Json()["start"].value("branch", ""), "empty") << plan.body;

  auto started =
      orch.Call("POST", "/api/tasks", R"({"instruction":"Write hello.txt","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(orch.WaitIdle(240s)) << orch.Stderr();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(offered) << "the agent was never offered Dovrik's plan tools";
  }

  auto read = orch.Call("GET", "/api/workplan").Json();
  ASSERT_EQ(read["plan"]["boxes"].size(), 1u) << read.dump();
  const json& box = read["plan"]["boxes"][0];
  EXPECT_EQ(box.value("title", ""), "인사 파일");
  EXPECT_EQ(box.value("status", ""), "done");
  EXPECT_EQ(box.value("comment", ""), "hello.txt 를 썼다");
  EXPECT_EQ(box.value("session", ""), id);
  EXPECT_EQ(box["docs"], json::array({{{"path", "hello.txt"}}}));
  EXPECT_THAT(testkit::ReadFile(work / ".dovrik" / "plan.json"), HasSubstr("\"status\": \"done\""));

  // The claim and then the report reached the page as they happened.
  EXPECT_TRUE(events.WaitFor([](const json& f) {
    return f.value("kind", "") == "workplan" && f["workplan"]["plan"]["boxes"].size() == 1 &&
           f["workplan"]["plan"]["boxes"][0].value("status", "") == "doing";
  }));
  EXPECT_TRUE(events.WaitFor([](const json& f) {
    return f.value("kind", "") == "workplan" && f["workplan"]["plan"]["boxes"].size() == 1 &&
           f["workplan"]["plan"]["boxes"][0].value("status", "") == "done";
  }));
  // The agent did both itself: the guard had nothing to make up for.
  auto kinds = EntryKinds(orch.Call("GET", "/api/tasks/" + id + "/entries").Json());
  EXPECT_THAT(kinds, Not(::testing::Contains("plan-start-missing")));
  EXPECT_THAT(kinds, Not(::testing::Contains("plan-report-missing")));
  EXPECT_EQ(testkit::ReadFile(work / "hello.txt"), "hello\n");
}

}  // namespace
}  // namespace dovrik::tasktest
