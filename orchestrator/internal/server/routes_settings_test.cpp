/*
 * Drives the settings, account and model discovery routes through a server object and checks
 * requests on up to three sides: the answer, the settings stored afterwards, and the number of
 * engine builds. The fixture seeds the stored settings before a test makes its server, and making
 * the server runs the builder once, so build counts start at 1 and a save that rebuilds shows up
 * as one more. A derived fixture adds a provider on the loopback address, whose request log shows
 * which keys were checked. Where one server serves several cases, the expected counts depend on
 * the order of those cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "discovery/store.h"
#include "fake_provider.h"
#include "mirel/auth.h"
#include "server/server_test_util.h"
#include "testkit/env.h"
#include "workspace/workspace.h"

namespace dovrik::server {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The provider key that SetUp stores. Tests expect this plain text in the settings file and
// config::MaskKey of it in an answer, so it has to stay recognizable by its beginning.
const std::string kStoredKey = "sk-openai-stored-secret-1";

// A server whose builder counts its builds and reports what a test asks for.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seeded secrets differ in text and in place (provider key, search key, refresh token, MCP
    // environment value), so a leak or a loss points at one of them. With ASSERT, a failed seed
    // skips the test body.
    ASSERT_THAT(config::UpdateSettings([](config::Settings& s) {
                  s.providers = std::vector<config::ProviderConfig>{
                      {.id = "openai", .keys = {{.name = "회사", .key = kStoredKey}}}};
                  s.tavily_api_key = "tvly-stored-secret-2";
                  s.mirel_refresh_token = "rt-stored-secret-3";
                  // The folder a refused folder change has to fall back to. The fixture's builder
                  // only echoes it, so it need not exist on disk.
                  s.repo_dir = "/prev";
                  // "stdio" is not among the types that validation accepts for a new server (local
                  // or remote). This entry therefore passes a save only as an already stored one,
                  // which the tests that send it back depend on.
                  s.mcp_servers = {{.name = "legacy",
                                    .type = "stdio",
                                    .command = {"x"},
                                    .env = {{"TOKEN", "env-secret-4"}}}};
                }),
                testkit::IsOk());
  }
  // Fills in the counting builder only if the test brought none. That builder captures the
  // fixture, so the server must be gone before the fixture is.
  std::shared_ptr<Server> Make(Options o = {}) {
    if (!o.builder) {
      o.builder = [this](const Settings& st) -> base::Result<BuildResult> {
        // Counted before the failure check, so a build that fails raises the number too.
        ++builds_;
        if (fail_) return base::Fail(base::Error("boom"));
        BuildResult b;
        // The entries of info appear at the top level of the settings answer, which is how a test
        // learns which build its facts came from.
        b.info["build"] = builds_.load();
        b.info["repo_dir"] = st.repo_dir;
        // A test picks this outcome by the folder's name alone. The build itself still succeeds
        // and only reports the skipped folder; turning that into a refusal is left to the save
        // route.
        if (st.repo_dir.ends_with("/unusable")) {
          b.info["repo_dir_skipped"] = {{"dir", st.repo_dir}, {"reason", "git 이 거부"}};
        }
        return b;
      };
    }
    return NewServer(std::move(o));
  }

  testkit::TempConfigHome home_;
  // Atomic, so the builder may run on a different thread than the test that reads the count or
  // sets the failure switch.
  std::atomic<int> builds_{0};
  std::atomic<bool> fail_{false};
};

TEST_F(SettingsRoutes, ReadShowsFactsRedactedSettingsAndCatalog) {
  auto s = Make();
  auto w = Send(*s, "GET", "/api/settings", "");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["build"], 1);
  // Only the kind of value is checked, since whether git or opencode is found depends on the
  // machine running the test.
  for (const char* fact : {"producer_migrating", "opencode_detected", "git_available"}) {
    EXPECT_TRUE(j[fact].is_boolean()) << fact;
  }
  EXPECT_EQ(j["settings"]["providers"][0]["keys"][0]["key"], config::MaskKey(kStoredKey));
  EXPECT_TRUE(j["catalog"].is_array());
  EXPECT_FALSE(j.contains("discovery"));  // no discovery store
  // Beginnings of the secrets rather than whole ones: a mask that left too much of a key readable
  // would fail here as well.
  for (const char* secret : {"sk-openai-stored", "tvly-stored", "rt-stored", "env-secret"}) {
    EXPECT_THAT(w.body(), Not(HasSubstr(secret)));
  }
}

TEST_F(SettingsRoutes, SaveRefusals) {
  // The text alone is 1048576 bytes, and the JSON around it adds 24, so the body comes to 1048600
  // bytes.
  const std::string too_big = R"({"user_instructions":")" + std::string(1 << 20, 'x') + R"("})";
  const std::string home = home_.home().string(), holder = home_.root().string();
  // dump() quotes and escapes the path, so a name with a line break still makes valid JSON and
  // reaches the folder check. The paths are cleaned before they are judged: " proj/.. " becomes
  // "." and is refused as relative, and the home folder followed by "/proj/.." becomes the home
  // folder itself.
  auto folder = [](const std::string& dir) {
    return R"({"repo_dir":)" + base::OrderedJson(dir).dump() + "}";
  };
  // The expected message names the cleaned path, not the text that was sent, so callers pass the
  // cleaned form here.
  auto unusable = [](const std::string& dir, std::string_view why) {
    return "이 폴더를 작업 폴더로 열 수 없어요: " + dir + " — " + std::string(why);
  };
  // The defaults describe a permitted request from the page with no task running; a case names
  // just what differs from that. The status has no default and must be given.
  struct Case {
    const char* name;
    std::string method = "POST";
    std::string body;
    std::string token = kLaunch;
    bool running = false;
    int status;
    // Left empty, only the status is compared, as for the bodies that are too big or cannot be
    // decoded.
    std::string error;
  } cases[] = {
      {.name = "undecodable", .body = "{", .status = 400},
      {.name = "wrong kind",
       .body = R"({"repo_dir": 1})",
       .status = 400,
       .error = "invalid body: repo_dir: not a text"},
      {.name = "too big", .body = too_big, .status = 413},
      {.name = "run active",
       .body = "{}",
       .running = true,
       .status = 409,
       .error = "cannot change settings while a task is running"},
      {.name = "agent token",
       .body = "{}",
       .token = CodeAPIToken(kLaunch),
       .status = 403,
       .error = "이 변경은 앱 화면에서만 할 수 있어요"},
      {.name = "bad new mcp server",
       .body = R"({"mcp_servers":[{"name":"web","type":"remote","url":"ftp://x"}]})",
       .status = 400,
       .error = "MCP 서버 \"web\": 원격 MCP 는 http(s) URL 이 필요해요"},
      {.name = "repeated mcp name",
       .body = R"({"mcp_servers":[{"name":"a","type":"local","command":["x"]},
                                  {"name":"a","type":"local","command":["y"]}]})",
       .status = 400,
       .error = "MCP 서버 이름이 겹쳐요: a"},
      {.name = "second entry fails validation before the repeat",
       .body = R"({"mcp_servers":[{"name":"a","type":"local","command":["x"]},
                                  {"name":"a","type":"bad"}]})",
       .status = 400,
       .error = "MCP 서버 \"a\": type 은 local 또는 remote 예요"},
      // The stored session routes through the plan unless own keys come first.
      {.name = "no way to a model",
       .body = R"({"providers": [], "source_priority": "byok"})",
       .status = 400,
       .error = "API 키를 하나 넣거나 미렐 계정으로 로그인해 주세요"},
      // A picked folder is judged before anything is saved or rebuilt.
      {.name = "relative folder",
       .body = folder("."),
       .status = 400,
       .error = unusable(".", workspace::kReasonRelative)},
      {.name = "relative folder with a name",
       .body = folder(" proj/.. "),
       .status = 400,
       .error = unusable(".", workspace::kReasonRelative)},
      {.name = "home",
       .body = folder(home + "/proj/.."),
       .status = 409,
       .error = unusable(home, "홈 폴더(" + home +
                                   ")는 작업 폴더로 쓸 수 없어요 — 그 안에 프로젝트 폴더를 "
                                   "만들어 골라 주세요")},
      {.name = "a folder that holds the settings folder",
       .body = folder(holder),
       .status = 409,
       .error = unusable(holder, "도브릭의 설정·데이터 폴더(" + home_.dir().string() +
                                     ")가 들어 있는 폴더라 작업 폴더로 쓸 수 없어요")},
      {.name = "missing folder",
       .body = folder(holder + "/gone"),
       .status = 409,
       .error = unusable(holder + "/gone", workspace::kReasonMissing)},
      {.name = "a new line in the name",
       .body = folder(holder + "/a\nb"),
       .status = 409,
       .error = unusable(holder + "/a\nb", workspace::kReasonControl)},
      // A folder the agent may read is none of Dovrik's own, nor one that holds them.
      {.name = "readable: the settings folder",
       .body =
           R"({"agent_readable_folders":[)" + base::OrderedJson(home_.dir().string()).dump() + "]}",
       .status = 409,
       .error = "에이전트가 읽을 수 있는 폴더로 둘 수 없어요: " + home_.dir().string() +
                " — 도브릭이나 코딩 에이전트의 설정·데이터 폴더(" + home_.dir().string() +
                ") 안이에요"},
      {.name = "readable: the root",
       .body = R"({"agent_readable_folders":["~/projects","/"]})",
       .status = 409,
       .error = "에이전트가 읽을 수 있는 폴더로 둘 수 없어요: / — 도브릭이나 코딩 에이전트의 "
                "설정·데이터 폴더(" +
                home_.dir().string() + ")가 들어 있는 폴더예요"},
      {.name = "other method",
       .method = "PUT",
       .body = "{}",
       .status = 405,
       .error = "method not allowed"},
  };
  // The raw text of the file, so that even a rewrite with equal values but another layout would be
  // noticed.
  std::string stored = home_.ReadSettings();
  for (const auto& c : cases) {
    // A new server for each case keeps a claimed run or a rebuild from reaching the next one. It
    // also adds exactly one build per case, which the count after the loop relies on.
    auto s = Make();
    // Declared outside the condition so that the claim is still held while the request is
    // answered, and after the server so that it is released before the server goes away.
    std::optional<RunControl::Claimed> run;
    if (c.running) run = s->Runs().Claim("task-1");
    auto w = Send(*s, c.method, "/api/settings", c.body, c.token);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.name;
    }
  }
  EXPECT_EQ(home_.ReadSettings(), stored) << "a refused save stores nothing";
  EXPECT_EQ(builds_, static_cast<int>(std::size(cases))) << "only the first builds ran";

  // Calls NewServer directly because Make would supply a builder, and it is the lack of one that
  // makes settings read-only.
  auto read_only = NewServer({});
  auto w = Send(*read_only, "POST", "/api/settings", "{}");
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(ErrorOf(w), "settings are read-only in this build");
}

TEST_F(SettingsRoutes, SaveMergesStoresRebuildsAndAnswers) {
  auto s = Make();
  std::string masked = config::MaskKey(kStoredKey);
  // One body exercises several merge rules: the masked key stands for the stored one, spaces
  // around the new key and the call name are trimmed, the empty search key means no change, and
  // "***" stands for the stored environment value.
  auto w = Send(*s, "POST", "/api/settings",
                R"({"providers":[{"id":"openai","keys":[{"name":"회사","key":")" + masked +
                    R"("}]}], "deepseek_api_key":" sk-deep-new-5 ", "tavily_api_key":"",
                    "source_priority":"auto", "user_callname":"  민지 ",
                    "mcp_servers":[{"name":"legacy","type":"stdio","command":["x"],
                                    "env":{"TOKEN":"***"}}]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // One build when the server was made and one for the save, although several settings changed at
  // once.
  EXPECT_EQ(builds_, 2);
  auto j = Body(w);
  EXPECT_EQ(j["build"], 2);  // the facts of the new build
  EXPECT_EQ(j["settings"]["user_callname"], "민지");
  // A key must not come back in plain text even in the answer to the request that brought it.
  EXPECT_THAT(w.body(), Not(HasSubstr("sk-deep-new-5")));

  auto saved = config::LoadSettings();
  ASSERT_THAT(saved, testkit::IsOk());
  EXPECT_EQ(saved->PrimaryKey("openai"), kStoredKey);  // the mask stood for the stored key
  EXPECT_EQ(saved->PrimaryKey("deepseek"), "sk-deep-new-5");
  EXPECT_EQ(saved->tavily_api_key, "tvly-stored-secret-2");
  // "auto" is the default choice and is stored as an empty text.
  EXPECT_EQ(saved->source_priority, "");
  // The body did not mention the token; a field left out keeps its stored value.
  EXPECT_EQ(saved->mirel_refresh_token, "rt-stored-secret-3");
  // A stored server sent back unchanged is not validated again and keeps its secret.
  ASSERT_EQ(saved->mcp_servers.size(), 1u);
  EXPECT_EQ(saved->mcp_servers[0].env.at("TOKEN"), "env-secret-4");
}

// The page may send back what the GET showed it; neither a mask nor a blank may replace a key,
// in the file or in the engine (which, nothing having changed, is not rebuilt).
TEST_F(SettingsRoutes, MaskedOrBlankSecretsKeepTheStoredKeys) {
  const std::string deepseek = "sk-deep-stored-secret-6";
  // Repeats the text that SetUp stores; the two have to change together.
  const std::string tavily = "tvly-stored-secret-2";
  // Each case sends one form in which an unchanged secret may return. The mask of another key
  // matters too: it must neither be stored literally nor copy the key it belongs to.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {.name = "deepseek key as masked",
       .body = R"({"deepseek_api_key":")" + config::MaskKey(deepseek) + R"("})"},
      {.name = "deepseek key as the bare mask", .body = R"({"deepseek_api_key":"····"})"},
      {.name = "deepseek key as another key's mask",
       .body = R"({"deepseek_api_key":")" + config::MaskKey(kStoredKey) + R"("})"},
      {.name = "deepseek key empty", .body = R"({"deepseek_api_key":""})"},
      {.name = "deepseek key blank", .body = R"({"deepseek_api_key":" \t "})"},
      {.name = "search key as masked",
       .body = R"({"tavily_api_key":")" + config::MaskKey(tavily) + R"("})"},
      {.name = "search key empty", .body = R"({"tavily_api_key":""})"},
      {.name = "provider keys as masked",
       .body = R"({"providers":[{"id":"openai","keys":[{"name":"회사","key":")" +
               config::MaskKey(kStoredKey) +
               R"("}]},{"id":"deepseek","keys":[{"name":"기본 키","key":")" +
               config::MaskKey(deepseek) + R"("}]}]})"},
      {.name = "mcp values as masked",
       .body = R"({"mcp_servers":[{"name":"legacy","type":"stdio","command":["x"],
                                   "env":{"TOKEN":"***"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds before the server is made, so its first build already sees the key. Cutting the list
    // to one entry drops what the previous round left: it goes from 2 entries to 1 and back to 2,
    // with no second deepseek entry piling up.
    ASSERT_THAT(config::UpdateSettings([&](config::Settings& s) {
                  s.providers->resize(1);
                  s.providers->push_back(
                      {.id = "deepseek", .keys = {{.name = "기본 키", .key = deepseek}}});
                }),
                testkit::IsOk());
    // An optional tells a builder that was not called from one that was called with an empty key.
    // It is declared before the server because the builder writes to it by reference.
    std::optional<std::string> built_with;
    auto s = Make({.builder = [&](const Settings& st) -> base::Result<BuildResult> {
      built_with = st.PrimaryKey("deepseek");
      return BuildResult{};
    }});
    // Making the server already ran the builder; clearing the value leaves only a build caused by
    // the save to be seen.
    built_with.reset();
    auto w = Send(*s, "POST", "/api/settings", c.body);
    ASSERT_EQ(w.status(), 200) << w.body();
    // What the page sent back changes nothing, so the engine with the stored key stays.
    EXPECT_EQ(built_with, std::nullopt);
    auto saved = config::LoadSettings();
    ASSERT_THAT(saved, testkit::IsOk());
    EXPECT_EQ(saved->PrimaryKey("deepseek"), deepseek);
    // The key was seeded under providers only, yet loading also presents it in this single field,
    // so both views have to agree.
    EXPECT_EQ(saved->deepseek_api_key, deepseek);
    EXPECT_EQ(saved->PrimaryKey("openai"), kStoredKey);
    EXPECT_EQ(saved->tavily_api_key, tavily);
    EXPECT_EQ(saved->mcp_servers.at(0).env.at("TOKEN"), "env-secret-4");
  }
}

TEST_F(SettingsRoutes, AFailedBuildKeepsTheSettingsAndThePreviousFacts) {
  auto s = Make();
  // Set after Make, so the first build succeeds and there are facts to fall back on.
  fail_ = true;
  auto w = Send(*s, "POST", "/api/settings", R"({"tavily_api_key":"tvly-new"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(ErrorOf(w), "apply settings: boom");
  // The save comes before the build and is not undone when the build fails; the new key stays
  // stored.
  EXPECT_EQ(config::LoadSettings()->tavily_api_key, "tvly-new");
  fail_ = false;
  // The failed attempt raised the counter to 2, but it returned no facts, so the answer still
  // shows those of build 1.
  EXPECT_EQ(Body(Send(*s, "GET", "/api/settings", ""))["build"], 1);
}

// The engine reads the call name and the instructions when it needs them: saving them builds
// nothing (no new coding agent); a setting the engine is built from still rebuilds.
TEST_F(SettingsRoutes, OnlyTheEnginesOwnSettingsRebuildIt) {
  auto s = Make();
  // The number is the running total on one shared server, not the builds of that case: the first
  // three stay at the 1 from Make, then each engine setting adds one, ending at 4. Moving a case
  // changes the numbers after it.
  const struct {
    const char* body;
    int builds;
  } cases[] = {
      {R"({"user_callname":"민지"})", 1},
      {R"({"user_instructions":"짧게 답해 줘"})", 1},
      {R"({"user_callname":"민지","user_instructions":"짧게 답해 줘"})", 1},
      {R"({"tavily_api_key":"tvly-other"})", 2},
      {R"({"providers":[{"id":"openai","keys":[{"name":"회사","key":"sk-openai-new-7"}]}]})", 3},
      {R"({"enabled_models":{"gpt-5":true}})", 4},
  };
  for (const auto& c : cases) {
    auto w = Send(*s, "POST", "/api/settings", c.body);
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    EXPECT_EQ(builds_, c.builds) << c.body;
  }
  // The later saves did not mention these two texts, so this also shows that they were left alone.
  auto saved = config::LoadSettings();
  EXPECT_EQ(saved->user_callname, "민지");
  EXPECT_EQ(saved->user_instructions, "짧게 답해 줘");
  EXPECT_EQ(saved->PrimaryKey("openai"), "sk-openai-new-7");
}

// A folder the build could not open (here the builder says so) is put back.
TEST_F(SettingsRoutes, AFolderTheBuildSkipsIsPutBack) {
  auto unusable = home_.root() / "unusable";
  // The folder must exist: a missing one is refused earlier, also with 409 but with another reason
  // and without a build.
  std::filesystem::create_directories(unusable);
  auto s = Make();
  // The spaces and "/sub/.." are cleaned away, which leaves a path ending in "/unusable" as the
  // builder expects. "sub" is not created, so the cleaning cannot depend on it being there.
  auto w =
      Send(*s, "POST", "/api/settings", R"({"repo_dir":" )" + unusable.string() + R"(/sub/.. "})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorOf(w),
            "이 폴더를 작업 폴더로 열 수 없어요: " + unusable.string() + " — git 이 거부");
  EXPECT_EQ(config::LoadSettings()->repo_dir, "/prev");
  EXPECT_EQ(builds_, 3);  // start, the save, and the rebuild on the previous folder
  // The file alone would not prove the return: the facts show that the engine in use was built on
  // the previous folder as well.
  EXPECT_EQ(Body(Send(*s, "GET", "/api/settings", ""))["repo_dir"], "/prev");
}

// A usable folder is stored in its clean form.
TEST_F(SettingsRoutes, APickedFolderIsStoredClean) {
  // The home folder itself is refused as a work folder, while a project folder inside it is
  // accepted.
  auto project = home_.home() / "proj";
  std::filesystem::create_directories(project);
  auto s = Make();
  auto w =
      Send(*s, "POST", "/api/settings", R"({"repo_dir":")" + project.string() + R"(/sub/../"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(config::LoadSettings()->repo_dir, project.string());
  // The builder echoes the folder it was given, so the build received the clean form too, not just
  // the file.
  EXPECT_EQ(Body(w)["repo_dir"], project.string());
}

TEST_F(SettingsRoutes, SkillsSentInTheOldListMoveIntoTheLibrary) {
  auto s = Make();
  // The old field is accepted as input only. The skill becomes a folder named after it in the
  // library, and neither the stored settings nor the answer keep the list.
  auto w = Send(*s, "POST", "/api/settings",
                R"({"skills":[{"name":"Daily","content":"Write notes.","enabled":true}]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_FALSE(Body(w)["settings"].contains("skills"));
  EXPECT_TRUE(config::LoadSettings()->skills.empty());
  EXPECT_TRUE(std::filesystem::exists(home_.dir() / "skills" / "Daily" / "SKILL.md"));
}

TEST_F(SettingsRoutes, AccountRoutesWithoutTheSignIn) {
  // No account object is passed in. The seeded refresh token therefore does not count as a login,
  // and the status says so.
  auto s = Make();
  auto status = Send(*s, "GET", "/api/auth/status", "");
  EXPECT_EQ(status.status(), 200);
  // Compared as exact text, so the order of the keys and the closing line break are part of what
  // is checked.
  EXPECT_EQ(status.body(), "{\"configured\":false,\"logged_in\":false,\"pending\":false}\n");
  auto login = Send(*s, "POST", "/api/auth/login", "");
  EXPECT_EQ(login.status(), 409);
  EXPECT_EQ(ErrorOf(login), "로그인이 이 빌드에서 비활성이에요");
  // Signing out succeeds even where signing in is refused, so the page can call it without asking
  // for the status first.
  auto logout = Send(*s, "POST", "/api/auth/logout", "");
  EXPECT_EQ(logout.status(), 200);
  EXPECT_EQ(logout.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Send(*s, "GET", "/api/auth/login", "").status(), 405);
}

// The idle page asks for the account status only when the health answer names another tag.
TEST_F(SettingsRoutes, TheHealthAnswerTagsTheAccountStatus) {
  auto auth = std::make_shared<mirel::Auth>(mirel::AuthOptions{
      .base_url = "http://127.0.0.1:9", .client_id = "id", .client_secret = "s"});
  auto s = Make({.auth = auth});
  // Returns an empty text when the tag is missing, so the test records the failure and goes on
  // instead of reading a value that is not there.
  auto tag = [&] {
    auto j = base::ParseJson(Send(*s, "GET", "/api/health", "").body());
    EXPECT_TRUE(j.has_value() && j->contains("auth_tag"));
    return j && j->contains("auth_tag") ? (*j)["auth_tag"].get<std::string>() : std::string();
  };
  const std::string signed_in = tag();
  EXPECT_EQ(tag(), signed_in) << "asked again with nothing changed";
  // Changes the stored settings directly, not through a route, so the tag has to follow what is
  // stored at the time of the request.
  ASSERT_THAT(config::UpdateSettings([](config::Settings& st) { st.mirel_nickname = "미렐"; }),
              testkit::IsOk());
  const std::string named = tag();
  EXPECT_NE(named, signed_in) << "the account's name came";
  ASSERT_THAT(config::UpdateSettings([](config::Settings& st) { st.mirel_refresh_token.clear(); }),
              testkit::IsOk());
  EXPECT_NE(tag(), named) << "signed out";
}

// Discovery through the routes, against the loopback provider.
class DiscoveryRoutes : public SettingsRoutes {
 protected:
  void SetUp() override {
    // The base settings come first: they hold an OpenAI key and none for deepseek, and the tests
    // below build on exactly that.
    SettingsRoutes::SetUp();
    ASSERT_TRUE(fake_.Start());
    // One id the catalog knows and one it does not. Only the second is expected under "extra", at
    // index 0, while the count covers both.
    fake_.SetModelList({{{"id", "deepseek-v4-pro"}}, {{"id", "deepseek-lab-9"}}});
    disc_ = std::make_shared<discovery::Store>(home_.dir());
  }
  std::shared_ptr<Server> MakeWithDiscovery() {
    // Only deepseek is pointed at the fake provider. The check adds "/models" to this address, so
    // the provider sees the path "/ds/v1/models".
    return Make({.discovery = disc_, .discovery_base_url = [this](const std::string& p) {
                   return p == "deepseek" ? fake_.BaseURL() + "/ds/v1" : std::string();
                 }});
  }

  fakes::FakeProvider fake_;
  std::shared_ptr<discovery::Store> disc_;
};

TEST_F(DiscoveryRoutes, DiscoverRefusals) {
  auto s = MakeWithDiscovery();
  // Unlike a save, an oversized body is answered with 400 here, and text after the first JSON
  // value is refused rather than ignored.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {.name = "unknown",
       .body = R"({"provider":"nope"})",
       .status = 400,
       .error = "알 수 없는 공급자예요"},
      {.name = "trailing",
       .body = R"({"provider":"openai"} {"provider":"x"})",
       .status = 400,
       .error = "invalid body: trailing data"},
      {.name = "not json", .body = "provider=openai", .status = 400},
      {.name = "too big",
       .body = R"({"provider":")" + std::string(5000, 'x') + R"("})",
       .status = 400},
      {.name = "no stored key",
       .body = R"({"provider":"deepseek"})",
       .status = 409,
       .error = "이 공급자에 저장된 키가 없어요"},
  };
  for (const auto& c : cases) {
    auto w = Send(*s, "POST", "/api/models/discover", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.name;
    }
  }
  // The refusals above must come before the provider is contacted.
  EXPECT_TRUE(fake_.ListRequests().empty());
  // Without a store the route is off even for a provider whose key is stored, hence 501 and not a
  // complaint about the request.
  auto off = Make();
  auto w = Send(*off, "POST", "/api/models/discover", R"({"provider":"openai"})");
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(ErrorOf(w), "모델 조회가 이 빌드에서 비활성이에요");
}

TEST_F(DiscoveryRoutes, ANewKeyIsCheckedBeforeTheSaveAnswers) {
  auto s = MakeWithDiscovery();
  auto w = Send(*s, "POST", "/api/settings", R"({"deepseek_api_key":"sk-deep-new-5"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The request is already in the log when the save has answered, which shows that the answer
  // waited for the check.
  auto reqs = fake_.ListRequests();
  ASSERT_EQ(reqs.size(), 1u);  // the unchanged OpenAI key is not checked
  EXPECT_EQ(reqs[0].path, "/ds/v1/models");
  auto views = Body(w)["discovery"];
  EXPECT_EQ(views["deepseek"]["status"], "ok");
  EXPECT_EQ(views["deepseek"]["extra"][0]["id"], "deepseek-lab-9");
  EXPECT_EQ(views["openai"]["status"], "");  // keyed, never checked

  // Checking again by hand uses the configured address and answers the views.
  auto again = Send(*s, "POST", "/api/models/discover", R"({"provider":"deepseek"})");
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ(Body(again)["discovery"]["deepseek"]["count"], 2);
  // Exactly one request more than after the save: the manual check asks again instead of reusing
  // the earlier result.
  EXPECT_EQ(fake_.ListRequests().size(), 2u);
}

}  // namespace
}  // namespace dovrik::server
