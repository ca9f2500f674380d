/*
 * Checks a settings save from body text to merged settings, without a server or a file. Requests
 * are built by decoding JSON rather than by filling the struct, so each merge case also passes
 * through the decoder. The stored side is a Settings value made in the test, and loadForSave gets
 * a lambda in place of the real read, which lets a test count the reads or change what the second
 * one returns.
 */
#include "server/settings_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/result.h"

namespace dovrik::server {
namespace {

using config::MCPServer;
using config::ProviderConfig;
using config::Settings;
using testkit::IsOk;

// A body that does not decode is recorded as a failure, and the test goes on with an empty
// request, so it never dereferences an error.
settingsRequest Decode(std::string_view body) {
  auto r = DecodeSettingsRequest(body);
  EXPECT_THAT(r, IsOk()) << body;
  return r ? *r : settingsRequest{};
}

Settings WithKeys(std::vector<ProviderConfig> providers) {
  Settings s;
  s.providers = std::move(providers);
  return s;
}

TEST(SettingsRequest, DecodeReadsKnownKeysInAnyCase) {
  auto r = Decode(R"({"Tavily_API_Key":"t","providers":null,"enabled_models":{"a":true,"b":null},
                     "unknown":[1,2],"MCP_SERVERS":[]})");
  // The key was sent as Tavily_API_Key, so a value here shows that the case was ignored.
  EXPECT_EQ(r.tavily_api_key, "t");
  EXPECT_FALSE(r.providers.has_value());   // null leaves the stored list alone
  ASSERT_TRUE(r.mcp_servers.has_value());  // an empty list replaces
  EXPECT_TRUE(r.mcp_servers->empty());
  // The null flag of b is dropped, not stored as false.
  EXPECT_EQ(r.enabled_models, (std::map<std::string, bool>{{"a", true}}));
  // Wrong kinds inside an object come first, then an array as the root, an object cut short and an
  // empty body. All must be errors, not requests that change nothing.
  for (std::string bad : {R"({"repo_dir": 5})", R"({"providers": {"id":"x"}})",
                          R"({"enabled_models": {"a": "yes"}})", "[1]", "{", ""}) {
    EXPECT_FALSE(DecodeSettingsRequest(bad)) << bad;
  }
}

TEST(SettingsRequest, MergeSteps) {
  // Every case starts from these settings. merge takes them as const and returns a new value, so
  // the cases cannot affect each other and their order does not matter.
  Settings stored =
      WithKeys({{.id = "openai", .keys = {{.name = "회사", .key = "sk-openai-stored"}}}});
  stored.tavily_api_key = "tvly-stored";
  stored.source_priority = "plan";
  stored.user_callname = "민지";
  stored.repo_dir = "/old";

  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {.name = "deepseek key on settings without a deepseek entry",
       .body = R"({"deepseek_api_key": "  sk-ds-new  "})",
       .check =
           [](const Settings& s) {
             // The openai entry stays first and the new deepseek entry is appended. The ASSERT
             // guards the index below; inside a lambda it leaves only the lambda, so the remaining
             // cases still run.
             ASSERT_EQ(s.ProviderList().size(), 2u);
             EXPECT_EQ(s.ProviderList()[1].id, "deepseek");
             EXPECT_EQ(s.ProviderList()[1].keys[0].name, "기본 키");
             EXPECT_EQ(s.PrimaryKey("deepseek"), "sk-ds-new");
           }},
      {.name = "masked keys keep the stored ones",
       .body = R"({"providers":[{"id":"openai","keys":[{"name":"회사","key":")" +
               config::MaskKey("sk-openai-stored") + R"("}]}]})",
       .check = [](const Settings& s) { EXPECT_EQ(s.PrimaryKey("openai"), "sk-openai-stored"); }},
      {.name = "odd source priorities are ignored",
       .body = R"({"source_priority": "PLAN"})",
       .check = [](const Settings& s) { EXPECT_EQ(s.source_priority, "plan"); }},
      {.name = "byok is taken",
       .body = R"({"source_priority": "byok"})",
       .check = [](const Settings& s) { EXPECT_EQ(s.source_priority, "byok"); }},
      {.name = "an empty search key never clears",
       .body = R"({"tavily_api_key": "  "})",
       .check = [](const Settings& s) { EXPECT_EQ(s.tavily_api_key, "tvly-stored"); }},
      {.name = "a new search key is trimmed",
       .body = R"({"tavily_api_key": " tvly-new "})",
       .check = [](const Settings& s) { EXPECT_EQ(s.tavily_api_key, "tvly-new"); }},
      {.name = "an empty call name is taken",
       .body = R"({"user_callname": ""})",
       .check = [](const Settings& s) { EXPECT_EQ(s.user_callname, ""); }},
      {.name = "a blank folder clears it",
       .body = R"({"repo_dir": "   "})",
       .check = [](const Settings& s) { EXPECT_EQ(s.repo_dir, ""); }},
      {.name = "an empty folder is no change",
       .body = R"({"repo_dir": ""})",
       .check = [](const Settings& s) { EXPECT_EQ(s.repo_dir, "/old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding and merging happen inside the trace scope, so a body that fails to decode is also
    // reported under its case name.
    c.check(Decode(c.body).merge(stored));
  }
}

TEST(SettingsRequest, DeepSeekKeyReplacesTheFirstKeyOrFillsAnEmptyEntry) {
  Settings named =
      WithKeys({{.id = "deepseek",
                 .keys = {{.name = "내 키", .key = "old"}, {.name = "둘째", .key = "second"}}}});
  // The new value lands in the first key under its old name, "내 키", and the second key survives.
  Settings merged = Decode(R"({"deepseek_api_key":"new"})").merge(named);
  ASSERT_EQ(merged.ProviderList()[0].keys.size(), 2u);
  EXPECT_EQ(merged.ProviderList()[0].keys[0].name, "내 키");
  EXPECT_EQ(merged.ProviderList()[0].keys[0].key, "new");
  // An entry without any key has no first one to replace, so it receives a key with the default
  // name instead of a second deepseek entry being added.
  Settings empty_entry = WithKeys({{.id = "deepseek"}});
  merged = Decode(R"({"deepseek_api_key":"new"})").merge(empty_entry);
  ASSERT_EQ(merged.ProviderList().size(), 1u);
  EXPECT_EQ(merged.ProviderList()[0].keys[0].name, "기본 키");
}

TEST(SettingsRequest, LoadForSaveNeedsAWayToAModel) {
  // The stored key is the only route to a model, and the empty provider list of drop removes it,
  // so each merge below ends without a route unless something else supplies one.
  Settings stored = WithKeys({{.id = "openai", .keys = {{.name = "a", .key = "sk-1"}}}});
  auto drop = Decode(R"({"providers": []})");
  int reads = 0;
  auto refused = drop.loadForSave([&]() -> base::Result<Settings> {
    ++reads;
    return stored;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrNoModelRoute);
  EXPECT_EQ(reads, 2);  // read once more before refusing

  // A sign-in that finished between the two reads gives a route.
  reads = 0;
  auto signed_in = drop.loadForSave([&]() -> base::Result<Settings> {
    Settings s = stored;
    // The first read has no sign-in and fails the check; the second carries the token and passes.
    // With a single read this save would be refused.
    if (++reads == 2) s.mirel_refresh_token = "rt";
    return s;
  });
  EXPECT_THAT(signed_in, IsOk());

  // A key from the environment is a route of its own, and it is not written into the settings.
  auto env = drop.loadForSave([&]() -> base::Result<Settings> { return stored; }, true);
  ASSERT_THAT(env, IsOk());
  // The save passes although the merged settings hold no key, so the flag alone let it through.
  EXPECT_FALSE(env->AnyProviderKey());

  auto broken = drop.loadForSave(
      []() -> base::Result<Settings> { return base::Fail(base::Error("parse settings: bad")); });
  ASSERT_FALSE(broken);
  // The cause keeps its text behind the "read settings: " prefix, which sets a failed read apart
  // from the refusal above.
  EXPECT_EQ(broken.error().message(), "read settings: parse settings: bad");
}

TEST(SettingsRequest, SameMCPShapeIgnoresValuesNamesAndSwitches) {
  MCPServer stored{.name = "a",
                   .type = "local",
                   .command = {"npx", "srv"},
                   .env = {{"TOKEN", "secret"}},
                   .headers = {},
                   .enabled = true};
  // Everything changed from here to the comparison is something the shape ignores: the name, an
  // env value, the switch and the timeout.
  MCPServer masked = stored;
  masked.name = "b";
  masked.env["TOKEN"] = "***";
  masked.enabled = false;
  masked.timeout = 9;
  EXPECT_TRUE(sameMCPShape(stored, masked));
  MCPServer other_cmd = stored;
  other_cmd.command.push_back("--x");
  EXPECT_FALSE(sameMCPShape(stored, other_cmd));
  MCPServer other_env = stored;
  // Still one variable, but under another name: the count alone would call these equal.
  other_env.env = {{"OTHER", "***"}};
  EXPECT_FALSE(sameMCPShape(stored, other_env));
  MCPServer more_headers = stored;
  // The opposite case: no stored name is missing, and only the differing count gives the added
  // header away.
  more_headers.headers = {{"X", "1"}};
  EXPECT_FALSE(sameMCPShape(stored, more_headers));
}

}  // namespace
}  // namespace dovrik::server
