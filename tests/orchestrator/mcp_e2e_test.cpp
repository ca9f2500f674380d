// The real pinned coding agent calls one of the orchestrator's own tools over /mcp in a code turn:
// the loopback model asks for dovrik_mcp_list, the agent forwards it with the code-lane token, the
// tool answers for the running task, and the answer reaches the model and the turn's report.
#include <gmock/gmock.h>

#include <mutex>

#include "fake_provider.h"
#include "task_client.h"
#include "testkit/agent.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;

constexpr char kNote[] = "\"servers\"";

// The text of the last tool result in a chat-completions body, "" when there is none.
std::string LastToolResult(const json& body) {
  std::string out;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") != "tool") continue;
    if (m["content"].is_string()) {
      out = m["content"].get<std::string>();
    } else {
      out = m["content"].dump();
    }
  }
  return out;
}

TEST(MCPE2E, TheRealAgentCallsADovrikToolInATurn) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex mu;
  std::string seen;  // the tool result as the model got it
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("MCP session");
    }
    std::string result = LastToolResult(body);
    if (result.empty()) {
      fakes::ModelReply r;
      r.tool_calls = {{"call_mcp", "dovrik_mcp_list", "{}"}};
      return fakes::Reply(r);
    }
    {
      std::lock_guard lock(mu);
      seen = result;
    }
    json report = {{"summary", "mcp_list said: " + result},
                   {"changed_files", json::array()},
                   {"done", true},
                   {"assumptions", json::array()}};
    return fakes::TextReply("Checked.\n\n```json\n" + report.dump() + "\n```\n");
  });

  Orchestrator orch(AgentEnv("sk-e2e-mcp-51c0aa", provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));

  auto started =
      orch.Call("POST", "/api/tasks", R"({"instruction":"List the MCP servers","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(orch.WaitIdle(240s)) << orch.Stderr();

  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, HasSubstr(kNote)) << orch.Stderr();
  }
  auto entries = orch.Call("GET", "/api/tasks/" + id + "/entries");
  ASSERT_EQ(entries.status, 200) << entries.body;
  bool tool_run = false, reported = false;
  for (const auto& e : entries.Json()) {
    const json& p = e.contains("payload") ? e["payload"] : json::object();
    if (e.value("type", "") == "activity" && p.value("kind", "") == "tool-run" &&
        p.value("tool", "").find("mcp_list") != std::string::npos) {
      tool_run = true;
    }
    if (e.value("type", "") == "completion-report" &&
        p.value("summary", "").find(kNote) != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(tool_run) << entries.body;
  EXPECT_TRUE(reported) << entries.body;
}

}  // namespace
}  // namespace dovrik::tasktest
