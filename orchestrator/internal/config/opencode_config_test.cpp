#include "config/opencode_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::config {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kGolden =
    fs::path(DOVRIK_SOURCE_DIR) / "orchestrator/internal/config/testdata/opencode";

// Compares with the golden file; DOVRIK_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  fs::path file = kGolden / (fs::path(name).has_extension() ? name : name + ".json");
  if (const char* up = std::getenv("DOVRIK_UPDATE_GOLDEN"); up != nullptr && *up == '1') {
    testkit::WriteFile(file, got);
    return;
  }
  EXPECT_EQ(got, testkit::ReadFile(file)) << "golden " << file;
}

mode_t AgentFileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

Settings WithKeys(std::vector<std::pair<std::string, std::string>> keys) {
  Settings s;
  std::vector<ProviderConfig> list;
  for (auto& [id, key] : keys) list.push_back({id, {{"main", key, ""}}});
  s.providers = std::move(list);
  return s;
}

OpenCodeConfigInput Input() {
  return {.deepseek_base_url = "https://api.deepseek.com/v1",
          .evaluator_model = "deepseek-flash",
          .producer_model_ref = "deepseek/deepseek-flash",
          .server_addr = "127.0.0.1:43117",
          .plan_code_models = {"deepseek-flash", "qwen3.8-max"},
          .code_token = "c0de70ken"};
}

TEST(WorkspaceOpenCodeConfig, Scenarios) {
  MCPServer local{.name = "files",
                  .type = "stdio",
                  .command = {"npx", "files-mcp"},
                  .env = {{"FILES_TOKEN", "t-1"}},
                  .enabled = true};
  MCPServer remote{.name = "web",
                   .type = "remote",
                   .url = "https://mcp.example.com",
                   .headers = {{"Authorization", "Bearer x"}},
                   .enabled = false,
                   .timeout = 5000};
  Settings user = WithKeys({{"openai", "sk-openai-1"}});
  user.mcp_servers = {local, remote};
  user.enabled_models = {{"gpt-5.5", true}, {"gpt-5.6-terra", true}, {"deepseek-flash", false}};
  Settings plan = WithKeys({{"deepseek", "sk-ds-1"}});
  plan.source_priority = "plan";
  plan.mirel_refresh_token = "refresh";
  plan.enabled_models = {{"qwen3.8-max", true}};
  OpenCodeConfigInput no_token = Input();
  no_token.code_token = "";

  const struct {
    std::string name;
    std::string existing;  // "" : no file
    Settings settings;
    OpenCodeConfigInput in;
  } cases[] = {
      {.name = "empty-folder", .settings = {}, .in = Input()},
      {.name = "user-members-kept",
       .existing = R"({"theme":"dark","provider":{"mine":{"npm":"x"},"deepseek":{"npm":"old"},
         "dovrik-deepseek":{"npm":"replaced"},"openai":{"_dovrik":true,"npm":"written-before"},
         "anthropic":{"_dovrik":true,"npm":"stale"}},"mcp":{"web":{"type":"local"},"keep":{"x":1},
         "gone":{"_quillmoor":true}},"agent":{"build":{"mode":"primary"},"dovrik-old":{}},
         "permission":{"edit":"deny","external_directory":"deny"}})",
       .settings = user,
       .in = Input()},
      {.name = "plan-routing", .settings = plan, .in = Input()},
      {.name = "no-token", .settings = plan, .in = no_token},
      {.name = "agent-list",
       .existing = R"({"agent":["a"],"permission":"allow","mcp":[1]})",
       .settings = WithKeys({{"moonshot", "sk-m"}}),
       .in = Input()},
      // What earlier builds wrote: the key itself in the provider's options.
      {.name = "older-key-removed",
       .existing =
           R"({"provider":{"dovrik-openai":{"_dovrik":true,"npm":"@ai-sdk/openai-compatible",
         "options":{"baseURL":"https://api.openai.com/v1","apiKey":"sk-openai-1"}}}})",
       .settings = user,
       .in = Input()},
      {.name = "external-directory-alone",
       .existing = R"({"permission":{"external_directory":"deny"}})",
       .settings = {},
       .in = Input()},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    if (!c.existing.empty()) testkit::WriteFile(dir.path / "opencode.json", c.existing);
    ASSERT_THAT(writeWorkspaceOpenCodeConfig(dir.path.string(), c.settings, c.in), testkit::IsOk())
        << c.name;
    std::string written = testkit::ReadFile(dir.path / "opencode.json");
    ExpectGolden(c.name, written);
    EXPECT_EQ(AgentFileMode(dir.path / "opencode.json"), 0600u) << c.name;
    for (const auto& p : c.settings.ProviderList()) {
      for (const auto& k : p.keys) EXPECT_EQ(written.find(k.key), std::string::npos) << c.name;
    }
  }
}

TEST(WorkspaceOpenCodeConfig, NonObjectFileIsLeftUntouched) {
  for (std::string text : {"[1,2]", "\"x\"", "42", "{broken", "null"}) {
    testkit::TempDir dir;
    testkit::WriteFile(dir.path / "opencode.json", text);
    auto r = writeWorkspaceOpenCodeConfig(dir.path.string(), {}, Input());
    EXPECT_THAT(r, testkit::HasErrorSubstr("is not valid JSON (leaving it untouched): ")) << text;
    EXPECT_EQ(testkit::ReadFile(dir.path / "opencode.json"), text);
  }
}

TEST(WorkspaceOpenCodeConfig, KeptOutOfTheRepository) {
  testkit::TempDir dir;
  fs::create_directories(dir.path / ".git/info");
  testkit::WriteFile(dir.path / ".git/info/exclude", "# mine\n*.log");
  ASSERT_THAT(writeWorkspaceOpenCodeConfig(dir.path.string(), {}, Input()), testkit::IsOk());
  ASSERT_THAT(writeWorkspaceOpenCodeConfig(dir.path.string(), {}, Input()), testkit::IsOk());
  EXPECT_EQ(testkit::ReadFile(dir.path / ".git/info/exclude"), "# mine\n*.log\nopencode.json\n");
}

TEST(WorkspaceOpenCodeConfig, DeletedKeyDropsTheProvider) {
  testkit::TempDir dir;
  Settings keyed = WithKeys({{"openai", "sk-o"}});
  keyed.enabled_models = {{"gpt-5.5", true}, {"gpt-5.6-luna", true}};
  ASSERT_THAT(writeWorkspaceOpenCodeConfig(dir.path.string(), keyed, Input()), testkit::IsOk());
  auto before = Json::parse(testkit::ReadFile(dir.path / "opencode.json"));
  // The agent reaches the provider through our own-key relay, with a stand-in for the key.
  EXPECT_EQ(before["provider"]["dovrik-openai"]["options"],
            Json::parse(R"({"apiKey":"dovrik-relay","baseURL":"http://127.0.0.1:43117/byok/openai",
              "headers":{"X-Dovrik-Token":"c0de70ken"}})"));
  EXPECT_FALSE(before["provider"]["dovrik-openai"].contains("env"));
  EXPECT_EQ(before["agent"].size(), 2u);
  ASSERT_THAT(writeWorkspaceOpenCodeConfig(dir.path.string(), {}, Input()), testkit::IsOk());
  auto after = Json::parse(testkit::ReadFile(dir.path / "opencode.json"));
  EXPECT_FALSE(after["provider"].contains("dovrik-openai"));
  EXPECT_FALSE(after.contains("agent"));
}

// Earlier versions wrote the keys into the agent's auth.json, where its shell commands can read
// them: every entry of ours goes, the user's own logins stay.
TEST(OpenCodeAuth, KeysWrittenEarlierAreTakenOut) {
  testkit::TempDir dir;
  testkit::ScopedEnv data("XDG_DATA_HOME", (dir.path / "data").string());
  fs::path auth = dir.path / "data/opencode/auth.json";
  Settings keyed = WithKeys({{"deepseek", "sk-ds-now"}, {"openai", "sk-oa-now"}});
  const struct {
    std::string name;
    std::string before;  // "" : no file
    std::string after;   // "" : the file is not written
  } cases[] = {
      {.name = "agent-side ids and copies of the settings' keys",
       .before = R"({"dovrik-openai":{"type":"api","key":"sk-oa-old"},
         "dovrik-deepseek":{"type":"api","key":"sk-ds-now"},
         "deepseek":{"type":"api","key":"sk-ds-now"},
         "openai":{"type":"oauth","refresh":"r"},
         "anthropic":{"type":"api","key":"sk-users-own"},
         "other":{"type":"api","key":"sk-oa-now"}})",
       .after =
           R"({"anthropic":{"key":"sk-users-own","type":"api"},)"
           R"("openai":{"refresh":"r","type":"oauth"},"other":{"key":"sk-oa-now","type":"api"}})"},
      {.name = "nothing of ours", .before = R"({"openai":{"type":"oauth"}})", .after = ""},
      {.name = "undecodable", .before = "{not json", .after = ""},
      {.name = "missing", .before = "", .after = ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path / "data");
    if (!c.before.empty()) testkit::WriteFile(auth, c.before);
    ASSERT_THAT(ClearOpenCodeAuth(keyed), testkit::IsOk()) << c.name;
    if (c.after.empty()) {
      EXPECT_EQ(fs::exists(auth) ? testkit::ReadFile(auth) : "", c.before) << c.name;
      continue;
    }
    EXPECT_EQ(Json::parse(testkit::ReadFile(auth)), Json::parse(c.after)) << c.name;
    EXPECT_EQ(AgentFileMode(auth), 0600u) << c.name;
  }

  testkit::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_THAT(ClearOpenCodeAuth(keyed), testkit::IsOk());
}

TEST(OpenCodeModelRef, CatalogProvidersTakeTheAgentSideID) {
  const struct {
    std::string ref;
    std::string want;
  } cases[] = {
      {.ref = "deepseek/deepseek-flash", .want = "dovrik-deepseek/deepseek-flash"},
      {.ref = " deepseek-flash ", .want = "dovrik-deepseek/deepseek-flash"},
      {.ref = "alibaba/qwen3.8-max", .want = "dovrik-alibaba/qwen3.8-max"},
      {.ref = "mine/model-x", .want = "mine/model-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenCodeModelRef(c.ref), c.want) << c.ref;
}

TEST(SubAgentName, Table) {
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {.id = "gpt-5.6-terra", .name = "dovrik-gpt-5-6-terra"},
      {.id = "MiniMax-M3.1-Flash", .name = "dovrik-minimax-m3-1-flash"},
      {.id = "qwen3.7-max", .name = "dovrik-qwen3-7-max"},
      {.id = "..--..", .name = "dovrik-"},
      {.id = "-한글model-", .name = "dovrik-model"},
      {.id = "a..b", .name = "dovrik-a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubAgentName(c.id), c.name) << c.id;
}

TEST(SubAgents, OnlyKeyedOrPlanModelsAndFirstNameWins) {
  Settings s = WithKeys({{"openai", "k"}});
  s.enabled_models = {
      {"gpt-5.5", true}, {"gpt-5.6-terra", true}, {"gpt-5.6-luna", true}, {"gpt-5-mini", false}};
  auto agents = SubAgents("127.0.0.1:43117", {}, s);
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0], (SubAgent{"dovrik-gpt-5-5", "openai", "gpt-5.5", "GPT-5.5", "medium"}));
  // Plan models count only with plan routing.
  Settings plan;
  plan.enabled_models = {{"qwen3.8-max", true}};
  EXPECT_TRUE(SubAgents("127.0.0.1:43117", {"qwen3.8-max"}, plan).empty());
  plan.mirel_refresh_token = "r";
  auto via_plan = SubAgents("127.0.0.1:43117", {"qwen3.8-max"}, plan);
  ASSERT_EQ(via_plan.size(), 1u);
  EXPECT_EQ(via_plan[0].Name, "dovrik-qwen3-8-max");
  EXPECT_TRUE(SubAgents("", {"qwen3.8-max"}, plan).empty());
}

TEST(OpenCodeConfigEnv, AddsTheAlwaysRules) {
  Json skills = {{"skills", {{"paths", {"/a"}}}},
                 {"permission", {{"skill", {{"hidden", "deny"}}}}}};
  std::string env = OpenCodeConfigEnv(skills);
  ExpectGolden("config-env.txt", env);
  ASSERT_TRUE(env.starts_with("OPENCODE_CONFIG_CONTENT="));
  auto j = Json::parse(env.substr(std::string("OPENCODE_CONFIG_CONTENT=").size()));
  EXPECT_EQ(
      j["permission"]["skill"],
      (Json{{"browser", "deny"}, {"hidden", "deny"}, {"opencode", "deny"}, {"report", "deny"}}));
  EXPECT_EQ(j["permission"]["opencode_*"], "deny");
  EXPECT_EQ(j["agent"]["explore"]["permission"]["dovrik_sub_send"], "deny");
  EXPECT_EQ(j["agent"]["general"]["permission"].size(), 7u);
  EXPECT_EQ(j["websearch"], false);
  EXPECT_EQ(j["skills"]["paths"][0], "/a");
  EXPECT_EQ(env.find(' '), std::string::npos);
}

TEST(DetectOpenCode, BesideTheProgramWinsThenTheVariable) {
  testkit::TempDir dir;
  fs::path bin = dir.path / "opencode";
  testkit::WriteFile(bin, "#!/bin/sh\n");
  fs::permissions(bin, fs::perms::owner_all);
  testkit::ScopedEnv var("OPENCODE_BIN", bin.string());
  testkit::ScopedEnv path("PATH", "/nonexistent-dovrik");
  auto loc = DetectOpenCode();
  ASSERT_GE(loc.tried.size(), 2u);
  // The first place is the folder of the running program (the test itself here).
  EXPECT_EQ(fs::path(loc.tried[0]).filename(), "opencode");
  EXPECT_EQ(loc.tried[1], bin.string());
  EXPECT_EQ(loc.path, fs::exists(loc.tried[0]) ? loc.tried[0] : bin.string());

  testkit::ScopedEnv none("OPENCODE_BIN", std::nullopt);
  testkit::ScopedEnv home("HOME", dir.path.string());
  auto missing = DetectOpenCode();
  EXPECT_EQ(missing.tried.back(), "opencode (PATH)");
  EXPECT_EQ(missing.path, fs::exists(missing.tried[0]) ? missing.tried[0] : "");
}

}  // namespace
}  // namespace dovrik::config
