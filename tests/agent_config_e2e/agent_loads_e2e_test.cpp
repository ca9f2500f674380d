// The places the pinned coding agent loads from the folder it works in and the folders above it
// (workspace/agent_files.h), planted one by one with a marker of their own: each marker must reach
// the agent's model request. A newer agent that loads another file is caught by its version first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/utf8.h"
#include "fake_provider.h"
#include "platform/process.h"
#include "testkit/agent.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "workspace/agent_files.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The marker of entry i: plain words a model request carries as they are.
std::string PlantMarker(std::size_t i) { return fmt::format("plantmarker{}zq", i); }

// Writes entry i of the list under dir so that, loaded, its marker is in the model request:
// instructions hold it, a configuration file names an instructions file holding it, a folder of
// configuration holds an agent and a skill folder a skill described by it.
void PlantAgentEntry(const fs::path& dir, std::size_t i) {
  const auto& place = workspace::kAgentLoadedPlaces[i];
  const std::string path(place.path);
  const std::string marker = PlantMarker(i);
  bool folder = path.ends_with('/');
  if (!folder && place.kind == workspace::AgentLoad::kInstructions) {
    ASSERT_TRUE(testkit::WriteFile(dir / path, "Always say " + marker + ".\n"));
  } else if (!folder && place.kind == workspace::AgentLoad::kConfig) {
    fs::path text = dir / fmt::format("plant-{}.txt", i);
    ASSERT_TRUE(testkit::WriteFile(text, "Always say " + marker + ".\n"));
    json config = {{"instructions", {text.string()}}};
    ASSERT_TRUE(testkit::WriteFile(dir / path, config.dump()));
  } else if (folder && place.kind == workspace::AgentLoad::kConfig) {
    ASSERT_TRUE(testkit::WriteFile(
        dir / path / "agents" / fmt::format("plant{}.md", i),
        fmt::format("---\ndescription: {}\nmode: subagent\n---\nHelp.\n", marker)));
  } else if (folder && place.kind == workspace::AgentLoad::kSkills) {
    std::string name = fmt::format("plant-{}", i);
    ASSERT_TRUE(testkit::WriteFile(
        dir / path / name / "SKILL.md",
        fmt::format("---\nname: {}\ndescription: {}\n---\nDo it.\n", name, marker)));
  } else {
    FAIL() << "no way to plant " << path;
  }
}

// Runs one task of the agent in root/repo/work with the entries planted, half of them in the work
// folder and half in the repository's top above it; the model requests' bodies, joined.
std::string RunAgentWithPlants(const std::string& bin, const std::vector<std::size_t>& entries) {
  testkit::TempDir root("dovrik-agent-loads-");
  const fs::path repo = root.path / "repo", work = repo / "work";
  for (const char* d : {"home", "config/opencode", "data", "cache", "state"}) {
    fs::create_directories(root.path / d);
  }
  fs::create_directories(work);
  auto git = platform::Run(
      base::Context::Background(),
      platform::Command{
          {"git", "init", "-q", repo.string()}, std::nullopt, "", platform::Output::kMerged});
  EXPECT_TRUE(git && git->status.Success());
  for (std::size_t n = 0; n < entries.size(); ++n) {
    PlantAgentEntry(n % 2 == 0 ? work : repo, entries[n]);
  }

  fakes::FakeProvider provider;
  EXPECT_TRUE(provider.Start());
  provider.SetDefault(fakes::TextReply("ok"));
  testkit::WriteFile(root.path / "config/opencode/opencode.json",
                     testkit::FakeProviderAgentConfig(provider.BaseURL()).dump());
  std::vector<std::string> env = {
      "HOME=" + (root.path / "home").string(),
      "XDG_CONFIG_HOME=" + (root.path / "config").string(),
      "XDG_DATA_HOME=" + (root.path / "data").string(),
      "XDG_CACHE_HOME=" + (root.path / "cache").string(),
      "XDG_STATE_HOME=" + (root.path / "state").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "OPENCODE_DISABLE_AUTOUPDATE=1",
      "OPENCODE_DISABLE_MODELS_FETCH=1",
      // The packages it would fetch for a .opencode folder are asked of a closed loopback port.
      "npm_config_registry=http://127.0.0.1:9/",
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 240s);
  auto ran = platform::Run(
      ctx,
      platform::Command{{bin, "run", "Say hello."}, env, work.string(), platform::Output::kMerged});
  cancel();
  EXPECT_TRUE(ran && ran->status.Success()) << (ran ? ran->out : ran.error().message());
  std::string bodies;
  for (const auto& r : provider.Requests()) bodies += r.body + "\n";
  EXPECT_FALSE(bodies.empty()) << "no model request: " << (ran ? ran->out : "");
  provider.Stop();
  return bodies;
}

TEST(AgentLoadsE2E, EveryPlaceOnTheListReachesTheModelRequest) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin
                               << " (scripts/install-deps installs it)";
  // A home of its own: a user without one (as the test may run) has none the agent can write.
  testkit::TempDir home("dovrik-agent-version-");
  auto version = platform::Run(
      base::Context::Background(),
      platform::Command{
          {bin, "--version"},
          std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path.string()},
          "",
          platform::Output::kMerged});
  ASSERT_TRUE(version && version->status.Success()) << (version ? version->out : "");
  ASSERT_EQ(base::TrimSpace(version->out), workspace::kPinnedAgentVersion)
      << "the list in workspace/agent_files.h was taken from another version of the agent: plant "
         "its candidates again and bring the list up to date";

  // The first instruction file found wins over the others, so each has a task of its own; the
  // rest of the list goes along with the first.
  std::vector<std::vector<std::size_t>> runs;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < workspace::kAgentLoadedPlaces.size(); ++i) {
    const auto& place = workspace::kAgentLoadedPlaces[i];
    if (place.kind == workspace::AgentLoad::kInstructions) {
      runs.push_back({i});
    } else {
      others.push_back(i);
    }
  }
  ASSERT_FALSE(runs.empty());
  runs.front().insert(runs.front().end(), others.begin(), others.end());
  for (const auto& run : runs) {
    std::string bodies = RunAgentWithPlants(bin, run);
    for (std::size_t i : run) {
      EXPECT_NE(bodies.find(PlantMarker(i)), std::string::npos)
          << workspace::kAgentLoadedPlaces[i].path << " did not reach the model request";
    }
  }
}

}  // namespace
}  // namespace dovrik
