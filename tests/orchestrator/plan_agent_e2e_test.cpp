// A signed-in user without keys of their own: the real pinned coding agent runs a code turn whose
// model calls go through the program's plan relay to the account service's model endpoint (a
// loopback fake), carrying the account token and the code lane, never a key of the user's.
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "task_client.h"
#include "testkit/agent.h"

namespace dovrik::tasktest {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kReport[] =
    "Done.\n\n```json\n{\"summary\": \"plan wrote it\", \"changed_files\": [\"plan.txt\"], "
    "\"done\": true, \"assumptions\": []}\n```\n";

using PlanAgentE2E = blackbox::AccountFixture;

TEST_F(PlanAgentE2E, TheAgentsModelCallsGoThroughThePlanRelay) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  SetPlanModel("deepseek-flash", true, true);
  std::mutex work_mu;
  fs::path work_dir;
  mirel_.Models().SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("Plan session");
    }
    if (ToolsSinceUser(body) > 0) return fakes::TextReply(kReport);
    std::lock_guard lock(work_mu);
    fakes::ModelReply r;
    r.tool_calls = {{"call_w", "write",
                     json{{testkit::FileParam(body, "write"), (work_dir / "plan.txt").string()},
                          {"content", "through the plan\n"}}
                         .dump()}};
    return fakes::Reply(r);
  });

  StartOrchestrator(true, {"OPENCODE_BIN=" + bin}, fs::path(bin).parent_path().string());
  {
    std::lock_guard lock(work_mu);
    work_dir = orch_->home() / "Dovrik" / "workspace";
  }
  SignIn();
  // The session's rebuild starts the agent against the plan; its start is slow under load.
  ASSERT_TRUE(orch_->WaitLogged("producer_live=true", 180s)) << orch_->Stderr();

  auto started = orch_->Call("POST", "/api/tasks",
                             R"({"instruction":"Write plan.txt through the plan","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch_->Stderr();
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto st = orch_->Call("GET", "/api/state");
        return st.status == 200 && st.Json().is_object() &&
               st.Json().value("running_task", "").empty();
      },
      300s, 100ms))
      << orch_->Stderr();

  auto task = orch_->Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump();
  fs::path work = task.value("repo_dir", "");
  EXPECT_EQ(testkit::ReadFile(work / "plan.txt"), "through the plan\n");

  // Every call of the agent came through the code lane with the account's token.
  int agent_calls = 0;
  for (const auto& r : mirel_.Models().Requests()) {
    json body = r.Json();
    if (!body.is_object() || !body.contains("tools")) continue;
    ++agent_calls;
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.Header("x-dovrik-lane"), "code");
    EXPECT_THAT(r.Header("authorization"), StartsWith("Bearer access-"));
  }
  EXPECT_GE(agent_calls, 2);
  EXPECT_THAT(mirel_.Problems(), IsEmpty());
}

}  // namespace
}  // namespace dovrik::tasktest
