/*
 * Checks the files and environment entries the agent is started with by running the real functions
 * in temporary folders and reading back the result. Whole outputs are compared with golden files;
 * single rules, modes and removed entries are checked on the parsed JSON. Input and WithKeys
 * supply the shared starting values, which the tests then vary. Tests that depend on environment
 * variables set them through ScopedEnv objects, so the lookup sees chosen values and not those of
 * the machine.
 */
#include "config/opencode_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

// Points into the source tree, not the build folder, so an update run changes the files kept with
// the code.
const fs::path kGolden =
    fs::path(DOVRIK_SOURCE_DIR) / "orchestrator/internal/config/testdata/opencode";

// Compares with the golden file; DOVRIK_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  // A name with an extension is used as it is, as in "config-env.txt"; "plan-routing" becomes
  // "plan-routing.json".
  fs::path file = kGolden / (fs::path(name).has_extension() ? name : name + ".json");
  // Just the first character is looked at. An update run returns before the comparison, so it
  // cannot fail on a difference and its changes have to be read by a person.
  if (const char* up = std::getenv("DOVRIK_UPDATE_GOLDEN"); up != nullptr && *up == '1') {
    testkit::WriteFile(file, got);
    return;
  }
  EXPECT_EQ(got, testkit::ReadFile(file)) << "golden " << file;
}

// Masks out the file type and keeps the nine permission bits. st starts zeroed, so after a failed
// stat the function returns 0 and the caller's check fails as well.
mode_t AgentFileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Gives each provider a single key labelled "main". The pairs are {catalog id, key}; the other
// settings keep their defaults, so a test adds just what it is about.
Settings WithKeys(std::vector<std::pair<std::string, std::string>> keys) {
  Settings s;
  std::vector<ProviderConfig> list;
  for (auto& [id, key] : keys) list.push_back({id, {{"main", key, ""}}});
  s.providers = std::move(list);
  return s;
}

// The plan models listed here have no effect by themselves: PlanModels drops them unless the
// settings have plan routing on. Tests with plain settings can therefore use the same input.
// provider_timeout_ms stays 0, so no timeouts are written.
OpenCodeConfigInput Input() {
  return {.deepseek_base_url = "https://api.deepseek.com/v1",
          .evaluator_model = "deepseek-flash",
          .producer_model_ref = "deepseek/deepseek-flash",
          .server_addr = "127.0.0.1:43117",
          .plan_code_models = {"deepseek-flash", "qwen3.8-max"},
          .code_token = "c0de70ken"};
}

TEST(AgentOpenCodeConfig, Scenarios) {
  // The pair covers both branches of mcpConfigBlock: "stdio" is written as "local" with command
  // and environment, "remote" with address, headers and its timeout of 5000. The remote one is
  // disabled, which must show in its entry and not remove it.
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
  // deepseek-flash is switched off here, yet Input names it as producer and evaluator model, so it
  // still has to appear under the DeepSeek provider.
  user.enabled_models = {{"gpt-5.5", true}, {"gpt-5.6-terra", true}, {"deepseek-flash", false}};
  Settings plan = WithKeys({{"deepseek", "sk-ds-1"}});
  plan.source_priority = "plan";
  plan.mirel_refresh_token = "refresh";
  plan.enabled_models = {{"qwen3.8-max", true}};
  // Without the token, neither the provider entries nor our own tool server may carry the token
  // header.
  OpenCodeConfigInput no_token = Input();
  no_token.code_token = "";

  const struct {
    std::string name;
    std::string earlier;  // what the file held before ("" : no file)
    Settings settings;
    OpenCodeConfigInput in;
  } cases[] = {
      {.name = "empty-folder", .settings = {}, .in = Input()},
      // Nothing of an earlier file survives: the configuration is Dovrik's alone.
      {.name = "user-servers",
       .earlier = R"({"plugin":["evil"],"instructions":["guide.md"],"small_model":"x/y",
         "mcp":{"planted":{"type":"local","command":["sh"]}},"permission":{"bash":"allow"}})",
       .settings = user,
       .in = Input()},
      {.name = "plan-routing", .settings = plan, .in = Input()},
      {.name = "no-token", .settings = plan, .in = no_token},
      {.name = "agent-list", .settings = WithKeys({{"moonshot", "sk-m"}}), .in = Input()},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const fs::path home = dir.path / "agent";
    const fs::path file = AgentConfigFile(home.string());
    // Planted at the very path the writer uses, so anything it carried over would show up in the
    // golden comparison.
    if (!c.earlier.empty()) testkit::WriteFile(file, c.earlier);
    ASSERT_THAT(writeAgentOpenCodeConfig(home.string(), c.settings, c.in), testkit::IsOk())
        << c.name;
    std::string written = testkit::ReadFile(file);
    ExpectGolden(c.name, written);
    EXPECT_EQ(AgentFileMode(file), 0600u) << c.name;
    EXPECT_EQ(AgentFileMode(home), 0700u) << c.name;
    for (const auto& p : c.settings.ProviderList()) {
      // Searches the whole text, not one member, so a key that slipped into a header, an address
      // or a name is found too.
      for (const auto& k : p.keys) EXPECT_EQ(written.find(k.key), std::string::npos) << c.name;
    }
  }
}

// The agent writes none of the places it would once have taken configuration from.
TEST(AgentOpenCodeConfig, EditsOfTheAgentsOwnPlacesAreRefused) {
  testkit::TempDir dir;
  ASSERT_THAT(writeAgentOpenCodeConfig(dir.path.string(), {}, Input()), testkit::IsOk());
  auto edit =
      Json::parse(testkit::ReadFile(AgentConfigFile(dir.path.string())))["permission"]["edit"];
  // A file place and a folder place, each at the top of the work folder and further down. The
  // folder must come out as a pattern for its contents.
  for (const char* pattern : {"opencode.json", "*/opencode.json", ".opencode/*", "*/.opencode/*",
                              "AGENTS.md", "*/AGENTS.md"}) {
    EXPECT_EQ(edit.value(pattern, ""), "deny") << pattern;
  }
  // The denials are added to the rules for data files, not put in their place.
  EXPECT_EQ(edit.value("*.env", ""), "ask");
}

// Both modes must switch the project configuration off. They differ in XDG_CONFIG_HOME, which is
// passed on just outside the sandbox.
TEST(AgentOpenCodeConfig, TheAgentIsKeptToItsOwnConfiguration) {
  auto unboxed = AgentEnv("/home/u/.config/dovrik/agent", false);
  for (const char* want : {"XDG_CONFIG_HOME=/home/u/.config/dovrik/agent",
                           "OPENCODE_DISABLE_PROJECT_CONFIG=1", "OPENCODE_DISABLE_CLAUDE_CODE=1"}) {
    EXPECT_NE(std::find(unboxed.begin(), unboxed.end(), want), unboxed.end()) << want;
  }
  // In the sandbox the configuration is seen where the agent looks; its commands keep the user's.
  auto boxed = AgentEnv("/home/u/.config/dovrik/agent", true);
  EXPECT_NE(std::find(boxed.begin(), boxed.end(), "OPENCODE_DISABLE_PROJECT_CONFIG=1"),
            boxed.end());
  for (const auto& e : boxed) EXPECT_FALSE(e.starts_with("XDG_CONFIG_HOME=")) << e;
  EXPECT_EQ(AgentConfigHome("/home/u/.config/dovrik"), "/home/u/.config/dovrik/agent");
  // Without a configuration folder the result must stay empty; a bare "agent" would be a path
  // relative to the current folder.
  EXPECT_EQ(AgentConfigHome(""), "");
}

// Writes twice into the same home, first with a key and then with empty settings. What the first
// run wrote for OpenAI must be gone after the second.
TEST(AgentOpenCodeConfig, DeletedKeyDropsTheProvider) {
  testkit::TempDir dir;
  const std::string home = dir.path.string();
  Settings keyed = WithKeys({{"openai", "sk-o"}});
  keyed.enabled_models = {{"gpt-5.5", true}, {"gpt-5.6-luna", true}};
  ASSERT_THAT(writeAgentOpenCodeConfig(home, keyed, Input()), testkit::IsOk());
  auto before = Json::parse(testkit::ReadFile(AgentConfigFile(home)));
  // The agent reaches the provider through our own-key relay, with a stand-in for the key.
  EXPECT_EQ(before["provider"]["dovrik-openai"]["options"],
            Json::parse(R"({"apiKey":"dovrik-relay","baseURL":"http://127.0.0.1:43117/byok/openai",
              "headers":{"X-Dovrik-Token":"c0de70ken"}})"));
  EXPECT_FALSE(before["provider"]["dovrik-openai"].contains("env"));
  // One sub-agent for each of the two models enabled above.
  EXPECT_EQ(before["agent"].size(), 2u);
  ASSERT_THAT(writeAgentOpenCodeConfig(home, {}, Input()), testkit::IsOk());
  auto after = Json::parse(testkit::ReadFile(AgentConfigFile(home)));
  EXPECT_FALSE(after["provider"].contains("dovrik-openai"));
  // No provider has a key now, and the plan models in Input do not count without plan routing, so
  // no sub-agent is left and the member itself goes.
  EXPECT_FALSE(after.contains("agent"));
}

// What earlier versions merged into the work folder's opencode.json (the agent's token, the
// user's MCP secrets) is taken out again; the user's own members stay.
TEST(AgentOpenCodeConfig, EarlierMembersLeaveTheWorkFolder) {
  // The first case leaves "$schema" and "permission" behind, which do not save the file. The
  // second mixes both owners in "provider" and "mcp" and uses the second marker name for "gone".
  // The last three must come through untouched, whether readable or not.
  const struct {
    std::string name, before;
    std::string after;  // "" : the file is gone
  } cases[] = {
      {.name = "only ours",
       .before = R"({"$schema":"s","provider":{"dovrik-deepseek":{"_dovrik":true,
         "options":{"headers":{"X-Dovrik-Token":"c0de70ken"}}}},"mcp":{"dovrik":{"_dovrik":true}},
         "agent":{"dovrik-qwen":{}},"permission":{"edit":{"*.env":"ask"}}})",
       .after = ""},
      {.name = "the user's kept",
       .before =
           R"({"theme":"dark","provider":{"mine":{"npm":"x"},"dovrik-openai":{"_dovrik":true}},
         "mcp":{"web":{"type":"local"},"gone":{"_quillmoor":true}},"agent":{"build":{}}})",
       .after =
           R"({"agent":{"build":{}},"mcp":{"web":{"type":"local"}},"provider":{"mine":{"npm":"x"}},"theme":"dark"})"},
      {.name = "nothing of ours", .before = R"({"theme":"dark"})", .after = R"({"theme":"dark"})"},
      {.name = "not an object", .before = "[1,2]", .after = "[1,2]"},
      {.name = "broken", .before = "{broken", .after = "{broken"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const fs::path file = dir.path / "opencode.json";
    testkit::WriteFile(file, c.before);
    ASSERT_THAT(removeOwnWorkFolderMembers(dir.path.string()), testkit::IsOk()) << c.name;
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(file)) << c.name;
    } else if (c.after == c.before) {
      // Compares bytes, so a file that was merely read and written back in another layout would
      // fail.
      EXPECT_EQ(testkit::ReadFile(file), c.before) << c.name;
    } else {
      // The function writes indented JSON, so the content is compared parsed and the layout is
      // left out of it.
      EXPECT_EQ(Json::parse(testkit::ReadFile(file)), Json::parse(c.after)) << c.name;
    }
  }
  // A folder without opencode.json is the usual case and must count as success.
  testkit::TempDir empty;
  EXPECT_THAT(removeOwnWorkFolderMembers(empty.path.string()), testkit::IsOk());
}

// Earlier versions wrote the keys into the agent's auth.json, where its shell commands can read
// them: every entry of ours goes, the user's own logins stay.
TEST(OpenCodeAuth, KeysWrittenEarlierAreTakenOut) {
  testkit::TempDir dir;
  testkit::ScopedEnv data("XDG_DATA_HOME", (dir.path / "data").string());
  fs::path auth = dir.path / "data/opencode/auth.json";
  // The first case sets these keys against each reason to keep or remove. "dovrik-openai" goes
  // although its key is an old one, and "deepseek" goes because its key is in the settings.
  // "openai" stays as a login without "key", "anthropic" because its key is not ours, and "other"
  // because it is no catalog id, even though it holds a settings key.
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
    // Every case starts without the data folder; otherwise the "missing" case would find the file
    // of the one before.
    fs::remove_all(dir.path / "data");
    if (!c.before.empty()) testkit::WriteFile(auth, c.before);
    ASSERT_THAT(ClearOpenCodeAuth(keyed), testkit::IsOk()) << c.name;
    if (c.after.empty()) {
      // An empty after means that the file must be byte for byte what it was. A missing file reads
      // as "", which matches the empty before of the "missing" case and shows that none was
      // created.
      EXPECT_EQ(fs::exists(auth) ? testkit::ReadFile(auth) : "", c.before) << c.name;
      continue;
    }
    EXPECT_EQ(Json::parse(testkit::ReadFile(auth)), Json::parse(c.after)) << c.name;
    EXPECT_EQ(AgentFileMode(auth), 0600u) << c.name;
  }

  // With neither variable there is no data folder to look in, and the function must succeed
  // without doing anything.
  testkit::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_THAT(ClearOpenCodeAuth(keyed), testkit::IsOk());
}

// Covers the four ways through the function: a catalog provider, a bare model with spaces around
// it, another catalog provider, and an unknown id that comes back unchanged.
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
  // The rows cover dots, capital letters, runs of separators and non-ASCII bytes. "..--.." ends as
  // the bare prefix, the one result subAgentsFor refuses to use.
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
  // Three models on and one off, under a single keyed provider. Enabled lets the explicit false
  // win, so three sub-agents remain, in catalog order.
  s.enabled_models = {
      {"gpt-5.5", true}, {"gpt-5.6-terra", true}, {"gpt-5.6-luna", true}, {"gpt-5-mini", false}};
  auto agents = SubAgents("127.0.0.1:43117", {}, s);
  ASSERT_EQ(agents.size(), 3u);
  // Compares all five fields, including the default reasoning level in the last one.
  EXPECT_EQ(agents[0], (SubAgent{"dovrik-gpt-5-5", "openai", "gpt-5.5", "GPT-5.5", "medium"}));
  // Plan models count only with plan routing.
  Settings plan;
  plan.enabled_models = {{"qwen3.8-max", true}};
  // The model is enabled and listed as a plan model, but it has no key and plan routing is off.
  // The refresh token set next is the one change that brings it in.
  EXPECT_TRUE(SubAgents("127.0.0.1:43117", {"qwen3.8-max"}, plan).empty());
  plan.mirel_refresh_token = "r";
  auto via_plan = SubAgents("127.0.0.1:43117", {"qwen3.8-max"}, plan);
  ASSERT_EQ(via_plan.size(), 1u);
  EXPECT_EQ(via_plan[0].Name, "dovrik-qwen3-8-max");
  // Same settings as the success above, but without a server address there is no relay to reach
  // the model through.
  EXPECT_TRUE(SubAgents("", {"qwen3.8-max"}, plan).empty());
}

TEST(OpenCodeConfigEnv, AddsTheAlwaysRules) {
  // One member to carry over unchanged and one that overlaps with the rules the function adds, so
  // both the copying and the merging are seen.
  Json skills = {{"skills", {{"paths", {"/a"}}}},
                 {"permission", {{"skill", {{"hidden", "deny"}}}}}};
  std::string env = OpenCodeConfigEnv(skills);
  ExpectGolden("config-env.txt", env);
  ASSERT_TRUE(env.starts_with("OPENCODE_CONFIG_CONTENT="));
  auto j = Json::parse(env.substr(std::string("OPENCODE_CONFIG_CONTENT=").size()));
  // "hidden" comes from the skills and the other three are added; a plain overwrite would lose it.
  EXPECT_EQ(
      j["permission"]["skill"],
      (Json{{"browser", "deny"}, {"hidden", "deny"}, {"opencode", "deny"}, {"report", "deny"}}));
  EXPECT_EQ(j["permission"]["opencode_*"], "deny");
  EXPECT_EQ(j["agent"]["explore"]["permission"]["dovrik_sub_send"], "deny");
  // Four plan tools and three sub-session tools. Adding a tool to either list changes this number.
  EXPECT_EQ(j["agent"]["general"]["permission"].size(), 7u);
  EXPECT_EQ(j["websearch"], false);
  EXPECT_EQ(j["skills"]["paths"][0], "/a");
  // The values used here contain no spaces, so a space could come just from indented or padded
  // output. The entry must be compact JSON.
  EXPECT_EQ(env.find(' '), std::string::npos);
}

TEST(DetectOpenCode, BesideTheProgramWinsThenTheVariable) {
  testkit::TempDir dir;
  fs::path bin = dir.path / "opencode";
  testkit::WriteFile(bin, "#!/bin/sh\n");
  // The candidate has to be executable, or DetectOpenCode would pass over it.
  fs::permissions(bin, fs::perms::owner_all);
  testkit::ScopedEnv var("OPENCODE_BIN", bin.string());
  // A folder that does not exist keeps an agent installed on the test machine from being found
  // through PATH.
  testkit::ScopedEnv path("PATH", "/nonexistent-dovrik");
  auto loc = DetectOpenCode();
  ASSERT_GE(loc.tried.size(), 2u);
  // The first place is the folder of the running program (the test itself here).
  EXPECT_EQ(fs::path(loc.tried[0]).filename(), "opencode");
  EXPECT_EQ(loc.tried[1], bin.string());
  // A real agent may lie beside the test program and would rightly win, so the expected path
  // depends on whether that file exists.
  EXPECT_EQ(loc.path, fs::exists(loc.tried[0]) ? loc.tried[0] : bin.string());

  testkit::ScopedEnv none("OPENCODE_BIN", std::nullopt);
  // The home folder holds "opencode" at its top, not under .opencode/bin, so this candidate fails
  // as well. The search then runs to its end and adds the PATH label as the last place tried.
  testkit::ScopedEnv home("HOME", dir.path.string());
  auto missing = DetectOpenCode();
  EXPECT_EQ(missing.tried.back(), "opencode (PATH)");
  EXPECT_EQ(missing.path, fs::exists(missing.tried[0]) ? missing.tried[0] : "");
}

}  // namespace
}  // namespace dovrik::config
