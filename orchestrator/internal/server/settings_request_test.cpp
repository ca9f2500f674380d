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
  EXPECT_EQ(r.tavily_api_key, "t");
  EXPECT_FALSE(r.providers.has_value());   // null leaves the stored list alone
  ASSERT_TRUE(r.mcp_servers.has_value());  // an empty list replaces
  EXPECT_TRUE(r.mcp_servers->empty());
  EXPECT_EQ(r.enabled_models, (std::map<std::string, bool>{{"a", true}}));
  for (std::string bad : {R"({"repo_dir": 5})", R"({"providers": {"id":"x"}})",
                          R"({"enabled_models": {"a": "yes"}})", "[1]", "{", ""}) {
    EXPECT_FALSE(DecodeSettingsRequest(bad)) << bad;
  }
}

TEST(SettingsRequest, MergeSteps) {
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
    c.check(Decode(c.body).merge(stored));
  }
}

TEST(SettingsRequest, DeepSeekKeyReplacesTheFirstKeyOrFillsAnEmptyEntry) {
  Settings named =
      WithKeys({{.id = "deepseek",
                 .keys = {{.name = "내 키", .key = "old"}, {.name = "둘째", .key = "second"}}}});
  Settings merged = Decode(R"({"deepseek_api_key":"new"})").merge(named);
  ASSERT_EQ(merged.ProviderList()[0].keys.size(), 2u);
  EXPECT_EQ(merged.ProviderList()[0].keys[0].name, "내 키");
  EXPECT_EQ(merged.ProviderList()[0].keys[0].key, "new");
  Settings empty_entry = WithKeys({{.id = "deepseek"}});
  merged = Decode(R"({"deepseek_api_key":"new"})").merge(empty_entry);
  ASSERT_EQ(merged.ProviderList().size(), 1u);
  EXPECT_EQ(merged.ProviderList()[0].keys[0].name, "기본 키");
}

TEST(SettingsRequest, LoadForSaveNeedsAWayToAModel) {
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
    if (++reads == 2) s.mirel_refresh_token = "rt";
    return s;
  });
  EXPECT_THAT(signed_in, IsOk());

  auto broken = drop.loadForSave(
      []() -> base::Result<Settings> { return base::Fail(base::Error("parse settings: bad")); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "read settings: parse settings: bad");
}

TEST(SettingsRequest, SameMCPShapeIgnoresValuesNamesAndSwitches) {
  MCPServer stored{.name = "a",
                   .type = "local",
                   .command = {"npx", "srv"},
                   .env = {{"TOKEN", "secret"}},
                   .headers = {},
                   .enabled = true};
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
  other_env.env = {{"OTHER", "***"}};
  EXPECT_FALSE(sameMCPShape(stored, other_env));
  MCPServer more_headers = stored;
  more_headers.headers = {{"X", "1"}};
  EXPECT_FALSE(sameMCPShape(stored, more_headers));
}

TEST(SettingsRequest, ValidateMCPServerRules) {
  MCPServer local{.name = "files", .type = "local", .command = {"npx", "srv"}};
  MCPServer remote{.name = "web_1", .type = "remote", .url = " https://x.test/mcp "};
  struct Case {
    const char* name;
    std::function<void(MCPServer&)> edit;
    bool remote;
    std::string want;  // "" accepts
  } cases[] = {
      {.name = "local ok", .edit = [](MCPServer&) {}, .want = ""},
      {.name = "remote ok", .edit = [](MCPServer&) {}, .remote = true, .want = ""},
      {.name = "blank name",
       .edit = [](MCPServer& m) { m.name = " "; },
       .want = "서버 이름이 필요해요(64자까지)"},
      {.name = "long name",
       .edit = [](MCPServer& m) { m.name = std::string(65, 'a'); },
       .want = "서버 이름이 필요해요(64자까지)"},
      {.name = "odd name",
       .edit = [](MCPServer& m) { m.name = "a.b"; },
       .want = "서버 이름은 영문 · 숫자 · - · _ 만 쓸 수 있어요"},
      {.name = "own name",
       .edit = [](MCPServer& m) { m.name = "dovrik"; },
       .want = "\"dovrik\" 는 앱이 쓰는 이름이에요"},
      {.name = "type",
       .edit = [](MCPServer& m) { m.type = "stdio"; },
       .want = "type 은 local 또는 remote 예요"},
      {.name = "no command",
       .edit = [](MCPServer& m) { m.command = {" "}; },
       .want = "로컬 MCP 는 실행 명령이 필요해요"},
      {.name = "local url",
       .edit = [](MCPServer& m) { m.url = "http://x"; },
       .want = "로컬 MCP 에는 URL 을 적지 않아요"},
      {.name = "remote scheme",
       .edit = [](MCPServer& m) { m.url = "ftp://x"; },
       .remote = true,
       .want = "원격 MCP 는 http(s) URL 이 필요해요"},
      {.name = "remote command",
       .edit = [](MCPServer& m) { m.command = {"x"}; },
       .remote = true,
       .want = "원격 MCP 에는 명령을 적지 않아요"},
      {.name = "env name",
       .edit =
           [](MCPServer& m) {
             m.env = {{"A=B", "1"}};
           },
       .want = "환경 변수 이름이 잘못됐어요: \"A=B\""},
      {.name = "header name",
       .edit =
           [](MCPServer& m) {
             m.headers = {{"X Y", "1"}};
           },
       .remote = true,
       .want = "헤더 이름이 잘못됐어요: \"X Y\""},
  };
  for (const auto& c : cases) {
    MCPServer m = c.remote ? remote : local;
    c.edit(m);
    auto st = ValidateMCPServer(m);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace dovrik::server
