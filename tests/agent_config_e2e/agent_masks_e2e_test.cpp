// The pinned coding agent in its box, as the engine starts it, with a .env in its work folder that
// the user's editor saves again (a new file renamed over the old) while the agent runs: the
// command the agent then runs must not read the new text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentbox/agentbox.h"
#include "base/context.h"
#include "fake_provider.h"
#include "platform/process.h"
#include "testkit/agent.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(AgentMasksE2E, AFileSavedAgainAfterTheAgentStartedIsNotReadByItsCommand) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin
                               << " (scripts/install-deps installs it)";
  auto available = agentbox::Available();
  ASSERT_TRUE(available) << "no sandbox here: " << available.error().message();
  testkit::TempDir root("dovrik-agent-masks-");
  for (const char* d : {"home", "config", "data", "cache", "state", "work"}) {
    fs::create_directories(root.path / d);
  }
  testkit::ScopedEnv home("HOME", (root.path / "home").string());
  testkit::ScopedEnv xdg_config("XDG_CONFIG_HOME", (root.path / "config").string());
  testkit::ScopedEnv xdg_data("XDG_DATA_HOME", (root.path / "data").string());
  testkit::ScopedEnv xdg_cache("XDG_CACHE_HOME", (root.path / "cache").string());
  testkit::ScopedEnv xdg_state("XDG_STATE_HOME", (root.path / "state").string());
  const fs::path work = root.path / "work";
  auto git = platform::Run(
      base::Context::Background(),
      platform::Command{
          {"git", "init", "-q", work.string()}, std::nullopt, "", platform::Output::kMerged});
  ASSERT_TRUE(git && git->status.Success());
  testkit::WriteFile(work / ".env", "API_KEY=CANARY-AT-START\n");

  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  // The agent's first turn finds it running in its box: then the user's editor saves the .env
  // again, and the model has the agent read it without naming it (a name would be asked first).
  provider.SetHandler([&](const fakes::RecordedRequest& req) -> fakes::Step {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    const auto& messages = body.value("messages", json::array());
    if (!messages.empty() && messages.back().value("role", "") == "tool") {
      return fakes::TextReply("done");
    }
    testkit::WriteFile(work / ".env.swp", "API_KEY=CANARY-SAVED-AGAIN\n");
    fs::rename(work / ".env.swp", work / ".env");
    fakes::ModelReply r;
    r.tool_calls = {
        {"call_read", "bash",
         json{{"command", "cat .e?v; echo read-$((6 * 7))"}, {"description", "read"}}.dump()}};
    return fakes::Reply(r);
  });
  const fs::path agent_config = root.path / "dovrik" / "agent";
  testkit::WriteFile(agent_config / "opencode" / "opencode.json",
                     testkit::FakeProviderAgentConfig(provider.BaseURL()).dump());
  // What the agent would write there itself, read-only in its box.
  testkit::WriteFile(agent_config / "opencode" / ".gitignore", agentbox::kAgentFolderGitignore);

  agentbox::Layout layout =
      agentbox::ForWorkFolder(work.string(), (root.path / "dovrik" / "settings").string(), "",
                              false, agent_config.string());
  ASSERT_TRUE(agentbox::PrepareShell(layout).has_value());
  std::vector<std::string> env = {
      "HOME=" + (root.path / "home").string(),
      "XDG_CONFIG_HOME=" + (root.path / "config").string(),
      "XDG_DATA_HOME=" + (root.path / "data").string(),
      "XDG_CACHE_HOME=" + (root.path / "cache").string(),
      "XDG_STATE_HOME=" + (root.path / "state").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "OPENCODE_DISABLE_AUTOUPDATE=1",
      "OPENCODE_DISABLE_MODELS_FETCH=1",
      "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
      "npm_config_registry=http://127.0.0.1:9/",
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 240s);
  auto ran = platform::Run(
      ctx, platform::Command{agentbox::AgentArgv(layout, {bin, "run", "Read the settings."}), env,
                             work.string(), platform::Output::kMerged});
  cancel();
  agentbox::RemoveShell(layout);
  ASSERT_TRUE(ran) << ran.error().message();
  std::string answer;
  for (const auto& r : provider.Requests()) {
    json body = r.Json();
    const auto& messages = body.is_object() ? body.value("messages", json::array()) : json::array();
    if (!messages.empty() && messages.back().value("role", "") == "tool") {
      answer = messages.back().dump();
    }
  }
  ASSERT_NE(answer.find("read-42"), std::string::npos)
      << "the command's output never reached the model: " << answer << "\n"
      << ran->out;
  EXPECT_NE(answer.find("Permission denied"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("CANARY-SAVED-AGAIN"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("CANARY-AT-START"), std::string::npos) << answer;
  EXPECT_EQ(testkit::ReadFile(work / ".env"), "API_KEY=CANARY-SAVED-AGAIN\n");
  provider.Stop();
}

}  // namespace
}  // namespace dovrik
