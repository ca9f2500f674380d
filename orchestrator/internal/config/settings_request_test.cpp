/*
 * Tests how a settings save is decoded, merged and written. A JSON body goes through
 * DecodeSettingsRequest to a settingsRequest, whose merge builds new Settings from the stored
 * ones. The merge tests stay in memory, while the tests that call ApplySettingsChange create a
 * TempConfigHome first and read the result back with LoadSettings. Within those, the saves build
 * on one another, so the order of steps matters. The rest covers folder cleaning, the two agent
 * access lists and the comparison of server shapes.
 */
#include "config/settings_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "testkit/env.h"
#include "testkit/result.h"

namespace dovrik::config {
namespace {

using testkit::IsOk;

// For bodies that must decode. It uses EXPECT because an ASSERT cannot return from a function with
// a value; after a failure the caller gets an empty request, which sets no field, instead of
// reading through an error result.
settingsRequest Decode(std::string_view body) {
  auto r = DecodeSettingsRequest(body);
  EXPECT_THAT(r, IsOk()) << body;
  return r ? *r : settingsRequest{};
}

Settings WithProviders(std::vector<ProviderConfig> providers) {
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
  // Null inside the map drops that entry instead of storing it as false, so of "a" and "b" only
  // "a" is left.
  EXPECT_EQ(r.enabled_models, (std::map<std::string, bool>{{"a", true}}));
  // The first five put a wrong kind in a known member, and neither "true" nor 1 passes for a bool.
  // The last three are not a JSON object at all: an array, a cut-off body and an empty one.
  for (std::string bad :
       {R"({"repo_dir": 5})", R"({"providers": {"id":"x"}})", R"({"enabled_models": {"a": "yes"}})",
        R"({"agent_credentials_visible": "true"})", R"({"agent_without_sandbox": 1})", "[1]", "{",
        ""}) {
    EXPECT_FALSE(DecodeSettingsRequest(bad)) << bad;
  }
}

// The turn caps: numbers in range are stored, 0 goes back to the default, the rest is refused;
// the page sees the caps in force, and the file keeps only what was set.
TEST(SettingsRequest, TurnCapsAreBoundedAndDefaulted) {
  Settings stored;
  Settings set =
      Decode(R"({"turn_max_requests": 40, "turn_max_cost_usd": 1.25, "task_max_cost_usd": 7.5})")
          .merge(stored);
  EXPECT_EQ(set.TurnMaxRequests(), 40);
  EXPECT_DOUBLE_EQ(set.TurnMaxCostUSD(), 1.25);
  EXPECT_DOUBLE_EQ(set.TaskMaxCostUSD(), 7.5);
  // Merged into set, not stored, so a cap the body leaves out can be told from one sent as 0: the
  // turn cost stays 1.25 while the other two fall back to their defaults.
  Settings reset = Decode(R"({"turn_max_requests": 0, "task_max_cost_usd": 0})").merge(set);
  EXPECT_EQ(reset.TurnMaxRequests(), kDefaultTurnMaxRequests);
  EXPECT_DOUBLE_EQ(reset.TurnMaxCostUSD(), 1.25);
  EXPECT_DOUBLE_EQ(reset.TaskMaxCostUSD(), kDefaultTaskMaxCostUSD);

  // Redacted fills in the defaults even for empty settings. The plain JSON form below omits unset
  // caps, so a default never turns into a stored choice.
  base::OrderedJson page(Settings{}.Redacted());
  EXPECT_EQ(page["turn_max_requests"], kDefaultTurnMaxRequests);
  EXPECT_EQ(page["turn_max_cost_usd"], kDefaultTurnMaxCostUSD);
  EXPECT_EQ(page["task_max_cost_usd"], kDefaultTaskMaxCostUSD);
  EXPECT_FALSE(base::OrderedJson(Settings{}).contains("turn_max_requests"));
  EXPECT_FALSE(base::OrderedJson(Settings{}).contains("task_max_cost_usd"));
  Settings back;
  // The round trip checks the raw fields, because the accessors would put a default in place of a
  // value lost on the way.
  ASSERT_TRUE(base::JsonDecode(base::OrderedJson(set), back));
  EXPECT_EQ(back.turn_max_requests, 40);
  EXPECT_DOUBLE_EQ(back.task_max_cost_usd, 7.5);

  // These fail while decoding, before any merge: negative numbers, numbers sent as strings, and
  // values above the limit such as 100001 requests or a cost of 1e9.
  for (std::string bad : {R"({"turn_max_requests": -1})", R"({"turn_max_requests": "40"})",
                          R"({"turn_max_requests": 100001})", R"({"turn_max_cost_usd": 1e9})",
                          R"({"task_max_cost_usd": -2})", R"({"task_max_cost_usd": "5"})"}) {
    EXPECT_FALSE(DecodeSettingsRequest(bad)) << bad;
  }
}

TEST(SettingsRequest, MergeSteps) {
  // Each case merges into this same value. merge leaves it untouched and returns a new Settings,
  // so the cases do not depend on their order.
  Settings stored =
      WithProviders({{.id = "openai", .keys = {{.name = "회사", .key = "sk-openai-stored"}}}});
  stored.tavily_api_key = "tvly-stored";
  stored.source_priority = "plan";
  stored.user_callname = "민지";
  stored.repo_dir = "/old";

  // body is a std::string because one case builds its JSON at run time with MaskKey, to send back
  // exactly the mask that belongs to the stored key.
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {.name = "deepseek key on settings without a deepseek entry",
       .body = R"({"deepseek_api_key": "  sk-ds-new  "})",
       .check =
           [](const Settings& s) {
             // ASSERT stops this lambda before index 1 is read from a shorter list. The stored
             // entry stays first, the new one is appended with a default key name, and the key
             // loses its surrounding spaces.
             ASSERT_EQ(s.ProviderList().size(), 2u);
             EXPECT_EQ(s.ProviderList()[1].id, "deepseek");
             EXPECT_EQ(s.ProviderList()[1].keys[0].name, "기본 키");
             EXPECT_EQ(s.PrimaryKey("deepseek"), "sk-ds-new");
           }},
      {.name = "masked keys keep the stored ones",
       .body = R"({"providers":[{"id":"openai","keys":[{"name":"회사","key":")" +
               MaskKey("sk-openai-stored") + R"("}]}]})",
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
      {.name = "the agent is let see credentials",
       .body = R"({"Agent_Credentials_Visible": true})",
       .check = [](const Settings& s) { EXPECT_TRUE(s.agent_credentials_visible); }},
      {.name = "credentials stay hidden by default",
       .body = R"({"agent_credentials_visible": null})",
       .check = [](const Settings& s) { EXPECT_FALSE(s.agent_credentials_visible); }},
      {.name = "the agent is let run without its sandbox",
       .body = R"({"agent_without_sandbox": true})",
       .check = [](const Settings& s) { EXPECT_TRUE(s.agent_without_sandbox); }},
      {.name = "the agent stays in its sandbox by default",
       .body = R"({"agent_without_sandbox": null})",
       .check = [](const Settings& s) { EXPECT_FALSE(s.agent_without_sandbox); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, so the trace is what ties a failure to its case name.
    SCOPED_TRACE(c.name);
    c.check(Decode(c.body).merge(stored));
  }
}

TEST(SettingsRequest, DeepSeekKeyReplacesTheFirstKeyOrFillsAnEmptyEntry) {
  Settings named = WithProviders(
      {{.id = "deepseek",
        .keys = {{.name = "내 키", .key = "old"}, {.name = "둘째", .key = "second"}}}});
  // Only the value of the first key changes: "old" becomes "new" under its own name, and the
  // second key stays in the list.
  Settings merged = Decode(R"({"deepseek_api_key":"new"})").merge(named);
  ASSERT_EQ(merged.ProviderList()[0].keys.size(), 2u);
  EXPECT_EQ(merged.ProviderList()[0].keys[0].name, "내 키");
  EXPECT_EQ(merged.ProviderList()[0].keys[0].key, "new");
  // An entry with no keys is filled in place; the list must stay at one entry rather than gain a
  // second with the same id.
  Settings empty_entry = WithProviders({{.id = "deepseek"}});
  merged = Decode(R"({"deepseek_api_key":"new"})").merge(empty_entry);
  ASSERT_EQ(merged.ProviderList().size(), 1u);
  EXPECT_EQ(merged.ProviderList()[0].keys[0].name, "기본 키");
}

TEST(SettingsRequest, ApplyNeedsAWayToAModel) {
  testkit::TempConfigHome home;
  ASSERT_THAT(UpdateSettings([](Settings& s) {
                s.providers = std::vector<ProviderConfig>{
                    {.id = "openai", .keys = {{.name = "a", .key = "sk-1"}}}};
              }),
              IsOk());
  // The raw file text is kept, so even a rewrite that loads as equal settings would show up after
  // the refusal.
  std::string stored = home.ReadSettings();
  // An empty list replaces the stored one and takes the only key with it. A null here would have
  // kept the key, and the save would not be refused.
  auto drop = Decode(R"({"providers": []})");
  auto refused = ApplySettingsChange(drop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrNoModelRoute);
  EXPECT_EQ(home.ReadSettings(), stored) << "a refused save writes nothing";

  // A key from the environment is a route of its own, and it is not written into the settings.
  auto env = ApplySettingsChange(drop, true);
  ASSERT_THAT(env, IsOk());
  // Both the returned settings and the file must be without a key: the environment flag only lets
  // the save through.
  EXPECT_FALSE(env->after.AnyProviderKey());
  EXPECT_FALSE(LoadSettings()->AnyProviderKey());

  // A session stored meanwhile is a route, and the save keeps it.
  ASSERT_THAT(UpdateSettings([](Settings& s) { s.mirel_refresh_token = "rt"; }), IsOk());
  // The save before this one removed the last provider key and no environment flag is passed, so
  // the stored token alone must carry this save.
  auto signed_in = ApplySettingsChange(Decode(R"({"user_callname": "민지"})"));
  ASSERT_THAT(signed_in, IsOk());
  EXPECT_EQ(LoadSettings()->mirel_refresh_token, "rt");
}

// Only the call name and the instructions are read live; every other change is the engine's.
TEST(SettingsRequest, ApplySaysWhatChanged) {
  testkit::TempConfigHome home;
  ASSERT_THAT(UpdateSettings([](Settings& s) {
                s.providers = std::vector<ProviderConfig>{
                    {.id = "openai", .keys = {{.name = "a", .key = "sk-1"}}}};
                s.user_callname = "민지";
              }),
              IsOk());
  // The rows run in order on one file, and each is compared with what the rows before it left.
  // That is why the repeated call name reports no change, and why moving a row can change what it
  // should expect.
  const struct {
    const char* body;
    bool engine, profile;
  } cases[] = {
      {R"({"user_callname": "지민"})", false, true},
      {R"({"user_instructions": "짧게"})", false, true},
      {R"({"user_callname": "지민"})", false, false},  // the same again
      {R"({"providers":[{"id":"openai","keys":[{"name":"a","key":"sk-2"}]}]})", true, false},
      {R"({"enabled_models": {"gpt-x": true}})", true, false},
      {R"({"tavily_api_key": "tvly-1", "user_callname": "민"})", true, true},
      {R"({"repo_dir": "/srv/proj/../app/"})", true, false},
      {R"({"skills": []})", true, false},
      {R"({"agent_credentials_visible": true})", true, false},
      {R"({"agent_without_sandbox": true})", true, false},
      {"{}", false, false},
  };
  for (const auto& c : cases) {
    // No environment flag is given, so the key stored at the start, later replaced by sk-2, is
    // what keeps every row from being refused.
    auto got = ApplySettingsChange(Decode(c.body));
    ASSERT_THAT(got, IsOk()) << c.body;
    EXPECT_EQ(got->engine_changed, c.engine) << c.body;
    EXPECT_EQ(got->profile_changed, c.profile) << c.body;
    // after must equal a fresh load, so it has to be the normalised settings as written, not the
    // request's raw values.
    EXPECT_EQ(got->after, *LoadSettings()) << c.body;
  }
  // From "/srv/proj/../app/", the ".." removes "proj" and the trailing slash is dropped.
  EXPECT_EQ(LoadSettings()->repo_dir, "/srv/app");
  EXPECT_TRUE(LoadSettings()->agent_credentials_visible);
  // Redaction hides secrets, but these switches must come through with their real values.
  EXPECT_TRUE(LoadSettings()->Redacted().agent_credentials_visible);
  EXPECT_TRUE(LoadSettings()->agent_without_sandbox);
  EXPECT_TRUE(LoadSettings()->Redacted().agent_without_sandbox);
  // Turned off again, each is stored off.
  ASSERT_THAT(ApplySettingsChange(Decode(
                  R"({"agent_credentials_visible": false, "agent_without_sandbox": false})")),
              IsOk());
  EXPECT_FALSE(LoadSettings()->agent_credentials_visible);
  EXPECT_FALSE(LoadSettings()->agent_without_sandbox);
}

// Saves that overlap, as the page sends them, each keep their own field.
TEST(SettingsRequest, OverlappingSavesOfDifferentFieldsAreAllKept) {
  testkit::TempConfigHome home;
  ASSERT_THAT(UpdateSettings([](Settings& s) {
                s.providers = std::vector<ProviderConfig>{
                    {.id = "openai", .keys = {{.name = "a", .key = "sk-1"}}}};
              }),
              IsOk());
  // Repeating gives the threads more chances to interleave, and the round number in each value
  // keeps a leftover from an earlier round from passing as saved.
  for (int round = 0; round < 20; ++round) {
    std::string name = "a" + std::to_string(round), text = "b" + std::to_string(round);
    // Without one lock around read, merge and write, a save that read before the other's write
    // would put the old value of the other field back. The body is taken by value, so each thread
    // owns its text.
    auto save = [](std::string body) {
      auto got = ApplySettingsChange(Decode(body));
      EXPECT_THAT(got, IsOk()) << body;
    };
    std::thread one(save, R"({"user_callname":")" + name + R"("})");
    std::thread two(save, R"({"user_instructions":")" + text + R"("})");
    one.join();
    two.join();
    auto now = LoadSettings();
    ASSERT_THAT(now, IsOk());
    EXPECT_EQ(now->user_callname, name) << "round " << round;
    EXPECT_EQ(now->user_instructions, text) << "round " << round;
  }
}

TEST(SettingsRequest, FoldersAreStoredClean) {
  // Spaces go first, then "." and ".." are resolved, then the trailing slash is dropped, except
  // for "/", where it is the whole path. Relative paths stay relative, and "." is a folder while
  // blanks give "".
  const struct {
    std::string in, want;
  } cases[] = {
      {"  /home/u/proj/.. ", "/home/u"},
      {"/home/u/proj/", "/home/u/proj"},
      {"/home//u/./proj", "/home/u/proj"},
      {"/", "/"},
      {"  ", ""},
      {".", "."},
      {"proj/../x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRepoDir(c.in), c.want) << c.in;
}

// The folders the agent may read: from / or the home, blanks dropped, anything else refused; a
// save keeps them in the file.
TEST(SettingsRequest, ReadableFoldersAreFromTheRootOrTheHome) {
  // The spaces around the first path are trimmed and the empty item is dropped. "~" is kept as
  // written, here and in the file, not expanded to a home path.
  auto r = Decode(R"({"agent_readable_folders":[" /srv/data ","~/shared",""]})");
  ASSERT_TRUE(r.agent_readable_folders.has_value());
  EXPECT_EQ(*r.agent_readable_folders, (std::vector<std::string>{"/srv/data", "~/shared"}));
  Settings merged = r.merge({});
  EXPECT_EQ(merged.agent_readable_folders, *r.agent_readable_folders);
  base::OrderedJson json;
  to_json(json, merged);
  auto stored = base::DumpPlain(json);
  EXPECT_THAT(stored, ::testing::HasSubstr(R"("agent_readable_folders":["/srv/data","~/shared"])"));
  // Builds 65 entries, "/d0" to "/d64". Each starts at the root, so only the length of the list
  // can get it refused. The closing bracket is added where the list is used.
  std::string many = "[";
  for (int i = 0; i < 65; ++i)
    many += std::string(i ? "," : "") + "\"/d" + std::to_string(i) + "\"";
  for (const std::string& bad : {std::string(R"(["shared"])"), std::string(R"(["../x"])"),
                                 std::string(R"("/srv")"), std::string(R"([1])"), many + "]"}) {
    EXPECT_FALSE(DecodeSettingsRequest(R"({"agent_readable_folders":)" + bad + "}")) << bad;
  }
}

// What of the machine the box may reach: host:port pairs, blanks dropped, anything else refused; a
// save keeps them in the file and a load reads them back.
TEST(SettingsRequest, ReachableLocalIsAListOfHostAndPort) {
  // The order is kept and spaces are trimmed. An IPv6 host stands in brackets, which separates its
  // own colons from the one before the port.
  auto r =
      Decode(R"({"agent_reachable_local":[" localhost:5432 ","[::1]:9000","","10.0.0.2:80"]})");
  ASSERT_TRUE(r.agent_reachable_local.has_value());
  const std::vector<std::string> want = {"localhost:5432", "[::1]:9000", "10.0.0.2:80"};
  EXPECT_EQ(*r.agent_reachable_local, want);
  Settings merged = r.merge({});
  EXPECT_EQ(merged.agent_reachable_local, want);
  base::OrderedJson json;
  to_json(json, merged);
  Settings back;
  from_json(json, back);
  EXPECT_EQ(back.agent_reachable_local, want);
  // Ports 0 and 65536 lie just outside 1 to 65535. The others lack a port or a host, have a space
  // in the host, an unclosed bracket or a letter in the port, or are not a list of strings.
  for (std::string_view bad : {"[\"localhost\"]", "[\"a:0\"]", "[\"a:65536\"]", "[\"a b:80\"]",
                               "[\":80\"]", "[\"[::1:80\"]", "[\"a:8x\"]", "\"a:80\"", "[1]"}) {
    EXPECT_FALSE(DecodeSettingsRequest(R"({"agent_reachable_local":)" + std::string(bad) + "}"))
        << bad;
  }
}

TEST(SettingsRequest, SameMCPShapeIgnoresValuesNamesAndSwitches) {
  MCPServer stored{.name = "a",
                   .type = "local",
                   .command = {"npx", "srv"},
                   .env = {{"TOKEN", "secret"}},
                   .headers = {},
                   .enabled = true};
  // The copy differs in name, env value, switch and timeout, none of which belongs to the shape;
  // the env name TOKEN stays.
  MCPServer masked = stored;
  masked.name = "b";
  masked.env["TOKEN"] = "***";
  masked.enabled = false;
  masked.timeout = 9;
  EXPECT_TRUE(sameMCPShape(stored, masked));
  // Each variant below starts from stored and changes one thing, so a false result has a single
  // cause.
  MCPServer other_cmd = stored;
  other_cmd.command.push_back("--x");
  EXPECT_FALSE(sameMCPShape(stored, other_cmd));
  MCPServer other_env = stored;
  // There is still one env entry, so comparing counts would not be enough; the names must differ.
  other_env.env = {{"OTHER", "***"}};
  EXPECT_FALSE(sameMCPShape(stored, other_env));
  MCPServer more_headers = stored;
  // The extra name is only on the requested side, so checking that the stored names are present
  // would miss it.
  more_headers.headers = {{"X", "1"}};
  EXPECT_FALSE(sameMCPShape(stored, more_headers));
}

}  // namespace
}  // namespace dovrik::config
