// The engine the built orchestrator assembles at start-up, seen from outside: with no keys the
// demo producer drives the code lane and the chat lane offers only the demo model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_process.h"

namespace dovrik::enginetest {
namespace {

using json = nlohmann::json;

TEST(EngineBlackbox, NoKeysRunTheDemoProducer) {
  Orchestrator orch({});
  ASSERT_TRUE(orch.WaitLogged(" listening on 127.0.0.1:")) << orch.Stderr();
  std::string repo = (orch.home() / "Dovrik" / "workspace").string();
  EXPECT_THAT(orch.Stderr(),
              ::testing::HasSubstr("engine ready: producer_live=false web_search=false "
                                   "chat_models=1 repo=" +
                                   repo + "\n"));
  EXPECT_THAT(orch.Stderr(), ::testing::Not(::testing::HasSubstr("opencode spawn failed")));

  auto r = orch.Call("GET", "/api/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  json info = json::parse(r.body);
  EXPECT_EQ(info["producer_live"], false);
  EXPECT_EQ(info["configured"], false);
  EXPECT_EQ(info["has_key"], false);
  EXPECT_EQ(info["repo_dir"], repo);
  EXPECT_FALSE(info.contains("opencode_path"));
  ASSERT_EQ(info["chat_models"].size(), 1u);
  EXPECT_EQ(info["chat_models"][0]["label"], "DeepSeek V4.1 Flash (demo)");
  EXPECT_EQ(info["chat_default"], "deepseek-flash");
  EXPECT_EQ(info["task_hard_cap"], 30);
  EXPECT_TRUE(ChildrenOf(orch.pid()).empty());

  ::kill(orch.pid(), SIGTERM);
  EXPECT_EQ(orch.WaitExit(), 0) << orch.Stderr();
}

}  // namespace
}  // namespace dovrik::enginetest
