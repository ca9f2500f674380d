// The built orchestrator with a DeepSeek key in its environment and the pinned coding agent:
// the engine starts the real agent as its child, and a terminate signal ends both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_process.h"
#include "fake_provider.h"
#include "testkit/agent.h"
#include "testkit/process.h"

namespace dovrik::enginetest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey = "sk-e2e-deepseek-7d41a9c2";

TEST(EngineAgentE2E, OwnKeyStartsTheRealAgentAsAChild) {
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "run scripts/install-deps: " << bin;
  Orchestrator orch({"DEEPSEEK_API_KEY=" + kKey, "DEEPSEEK_BASE_URL=" + provider.BaseURL() + "/v1",
                     "OPENCODE_BIN=" + bin});
  ASSERT_TRUE(orch.WaitLogged(" listening on 127.0.0.1:")) << orch.Stderr();
  EXPECT_THAT(orch.Stderr(), ::testing::HasSubstr("engine ready: producer_live=true "));

  // The agent serves as the orchestrator's own child.
  std::vector<pid_t> agents;
  for (pid_t child : ChildrenOf(orch.pid())) {
    if (CmdLine(child).find(" serve --port ") != std::string::npos) agents.push_back(child);
  }
  ASSERT_EQ(agents.size(), 1u) << orch.Stderr();
  EXPECT_THAT(CmdLine(agents[0]), ::testing::HasSubstr("--hostname 127.0.0.1"));

  // It comes up in the background; the program serves meanwhile.
  ASSERT_TRUE(orch.WaitLogged("harness: spawned ", 180s)) << orch.Stderr();
  auto r = orch.Call("GET", "/api/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  json info = json::parse(r.body);
  EXPECT_EQ(info["producer_live"], true);
  // The agent is found beside the program (the build links the pinned one there) or by
  // OPENCODE_BIN.
  ASSERT_TRUE(info["opencode_path"].is_string());
  EXPECT_EQ(fs::canonical(info["opencode_path"].get<std::string>()), fs::canonical(bin));
  EXPECT_EQ(info["has_key"], true);
  // The key reaches neither the log nor the page.
  EXPECT_THAT(orch.Stderr(), ::testing::Not(::testing::HasSubstr(kKey)));
  EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr(kKey)));

  ::kill(orch.pid(), SIGTERM);
  EXPECT_EQ(orch.WaitExit(), 0) << orch.Stderr();
  EXPECT_TRUE(testkit::Dead(agents[0]));
}

}  // namespace
}  // namespace dovrik::enginetest
