// The page's MCP status against the real pinned coding agent: the servers the settings name are
// written into its configuration, and their status is read back through its own server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "orchestrator_process.h"
#include "testkit/agent.h"
#include "testkit/files.h"

namespace dovrik::blackbox {
namespace {

using json = nlohmann::json;

TEST(ManageAgentE2E, MCPStatusIsTheAgentsOwnReport) {
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "run scripts/install-deps: " << bin;
  OrchestratorProcess orch(
      {"DEEPSEEK_API_KEY=sk-e2e-manage-5c1a", "DEEPSEEK_BASE_URL=" + provider.BaseURL() + "/v1",
       "OPENCODE_BIN=" + bin},
      "dovrik-manage-e2e-");
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  // A remote server nobody answers at: the agent still reports it.
  ASSERT_TRUE(testkit::WriteFile(
      orch.config_dir() / "settings.json",
      R"({"mcp_servers":[{"name":"probe","type":"remote","url":"http://127.0.0.1:9/mcp","enabled":true}]})"));
  orch.Restart();
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  ASSERT_THAT(orch.Stderr(), ::testing::HasSubstr("engine ready: producer_live=true "));
  // The program serves before its agent does; the status is the agent's to give.
  ASSERT_TRUE(orch.WaitLogged("harness: spawned ")) << orch.Stderr();

  json status;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto r = orch.Call("GET", "/api/mcp/status");
        status = r.Json();
        return r.status == 200 && status.value("live", false) &&
               status["servers"].contains("probe");
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << status.dump() << orch.Stderr();
  EXPECT_FALSE(status["servers"]["probe"].value("status", "").empty()) << status.dump();
  // The orchestrator's own tool server is not the user's.
  EXPECT_FALSE(status["servers"].contains("dovrik")) << status.dump();
}

}  // namespace
}  // namespace dovrik::blackbox
