// Work plans through the built orchestrator without a coding agent (the demo producer): a plan
// start writes the empty plan, a broken or foreign folder is answered as the page expects, and a
// hand edit of plan.json reaches the event stream by the sweep alone.
#include <gmock/gmock.h>

#include "task_client.h"
#include "testkit/files.h"

namespace dovrik::tasktest {
namespace {

constexpr char kEmptyPlan[] = "{\n  \"schema\": \"dovrik.plan/1\",\n  \"boxes\": []\n}\n";

TEST(WorkplanBlackbox, StartBrokenPlanAndAHandEditSeenLive) {
  Orchestrator orch({});
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  fs::path work = orch.home() / "Dovrik" / "workspace";
  ASSERT_TRUE(testkit::WriteFile(work / "README.md", std::string(700, 'x')));

  auto rel = orch.Call("POST", "/api/workplan", R"({"dir":"relative/folder"})");
  EXPECT_EQ(rel.status, 400);
  EXPECT_EQ(rel.Json().value("error", ""), "폴더는 절대 경로여야 합니다");

  auto started = orch.Call("POST", "/api/workplan", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.Json()["start"], json({{"branch", "empty"}, {"reason", "no-model"}}));
  EXPECT_FALSE(started.Json().contains("task_id"));
  EXPECT_EQ(testkit::ReadFile(work / ".dovrik" / "plan.json"), kEmptyPlan);
  EXPECT_THAT(orch.Stderr(), ::testing::HasSubstr("workplan: 계획 시작 " + work.string() +
                                                  " → empty(no-model) 글 1개/700바이트"));

  EventStream events(orch);
  // By hand, as a user would: one box, then a prerequisite cycle.
  ASSERT_TRUE(testkit::WriteFile(
      work / ".dovrik" / "plan.json",
      R"({"schema":"dovrik.plan/1","boxes":[{"id":"aa","title":"손으로 쓴 박스","status":"todo","rev":1}]})"));
  EXPECT_TRUE(events.WaitFor([](const json& f) {
    return f.value("kind", "") == "workplan" && f["workplan"].contains("plan") &&
           f["workplan"]["plan"]["boxes"].size() == 1 &&
           f["workplan"]["plan"]["boxes"][0].value("title", "") == "손으로 쓴 박스";
  })) << orch.Stderr();

  ASSERT_TRUE(
      testkit::WriteFile(work / ".dovrik" / "plan.json",
                         R"({"schema":"dovrik.plan/1","boxes":[)"
                         R"({"id":"aa","title":"A","status":"todo","after":["bb"],"rev":1},)"
                         R"({"id":"bb","title":"B","status":"todo","after":["aa"],"rev":1}]})"));
  auto broken = orch.Call("GET", "/api/workplan");
  ASSERT_EQ(broken.status, 200);
  EXPECT_EQ(broken.Json().value("error", ""), "선행 관계가 돈다: aa → bb → aa");
  EXPECT_EQ(broken.Json()["plan"]["boxes"][0].value("title", ""), "손으로 쓴 박스");
  auto again = orch.Call("POST", "/api/workplan", "{}");
  EXPECT_EQ(again.Json()["start"], json({{"branch", "broken"}}));
}

}  // namespace
}  // namespace dovrik::tasktest
