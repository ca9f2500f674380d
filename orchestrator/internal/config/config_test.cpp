/*
 * Checks how LoadFrom turns an environment and up to two .env files into a Config. MustLoad feeds
 * it a map in place of the real environment, so most cases only name variables and compare fields.
 * The .env cases write files into temporary folders that serve as the current and the
 * configuration folder, and some capture stderr to see what was logged. One case calls Load
 * instead, which works on the real process environment, so it saves and restores XDG_CONFIG_HOME.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "testkit/unprivileged.h"

namespace dovrik::config {
namespace {

namespace fs = std::filesystem;
using TempDir = testkit::TempDir;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;

// The default arguments lead to no .env file, so a case that passes only a map sees that map and
// the defaults. A failed load is recorded with EXPECT, since ASSERT cannot be used in a function
// that returns a value, and a default Config goes back so that the caller's checks still run.
Config MustLoad(const Env& env, const std::string& cwd = "/nonexistent-cwd",
                const std::string& cfg = "") {
  LoadSources src{cwd, cfg, [env](const std::string& n) -> std::optional<std::string> {
                    auto it = env.find(n);
                    // nullopt means unset and "" means set but empty; the difference decides
                    // whether the .env files are asked, as with DOVRIK_ADDR further down.
                    if (it == env.end()) return std::nullopt;
                    return it->second;
                  }};
  auto c = LoadFrom(src);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : Config{};
}

TEST(LoadTest, DefaultsWithNothingSet) {
  Config c = MustLoad({});
  EXPECT_EQ(c.DeepSeekAPIKey(), "");
  EXPECT_EQ(c.DeepSeekBaseURL, "https://api.deepseek.com/v1");
  EXPECT_EQ(c.ProducerModel, "deepseek-flash");
  EXPECT_EQ(c.EvaluatorModel, "deepseek-flash");
  EXPECT_EQ(c.ProducerModelRef, "deepseek/deepseek-flash");
  EXPECT_EQ(c.ServerAddr, "127.0.0.1:43117");
  EXPECT_EQ(c.RepoDir, "");
  EXPECT_EQ(c.Loop.TaskHardCap, 30);
  EXPECT_EQ(c.Loop.PerTurnMaxEdits, 500);
  EXPECT_EQ(c.Loop.PerTurnMaxWall, 4h);
  EXPECT_EQ(c.Loop.PerTurnMaxIdle, 10min);
  EXPECT_FALSE(c.Loop.DisableRegressionGuard);
  EXPECT_TRUE(c.Checks.empty());
  EXPECT_TRUE(c.SubBackground);
  EXPECT_FALSE(c.MirelBaseURL.empty());
  EXPECT_TRUE(c.ContextLimits.empty());
  // No sign-in registration is built in.
  EXPECT_EQ(c.GoogleClientID(), "");
  EXPECT_EQ(c.GoogleClientSecret(), "");
}

TEST(LoadTest, ValuesFromTheEnvironment) {
  Config c = MustLoad({{"DEEPSEEK_API_KEY", "sk-abc"},
                       {"DEEPSEEK_BASE_URL", "http://127.0.0.1:9/v1"},
                       {"DOVRIK_PRODUCER_MODEL", "openai/gpt-5.5"},
                       {"DOVRIK_ADDR", "127.0.0.1:5000"},
                       {"DOVRIK_REPO", "/w"},
                       {"OPENCODE_BIN", "/bin/oc"},
                       {"DOVRIK_BACKEND_URL", "http://127.0.0.1:7"},
                       {"DOVRIK_GOOGLE_CLIENT_ID", "cid"},
                       {"DOVRIK_GOOGLE_CLIENT_SECRET", "csec"},
                       {"DOVRIK_CHECK_LINT", "npm run lint"},
                       {"DOVRIK_CHECK_TYPECHECK", ""},
                       {"DOVRIK_CHECK_TEST", "npm test"}});
  EXPECT_EQ(c.DeepSeekAPIKey(), "sk-abc");
  EXPECT_EQ(c.DeepSeekBaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(c.ProducerModelRef, "openai/gpt-5.5");
  EXPECT_EQ(c.ServerAddr, "127.0.0.1:5000");
  EXPECT_EQ(c.RepoDir, "/w");
  EXPECT_EQ(c.OpenCodeBin, "/bin/oc");
  EXPECT_EQ(c.MirelBaseURL, "http://127.0.0.1:7");
  EXPECT_EQ(c.GoogleClientID(), "cid");
  EXPECT_EQ(c.GoogleClientSecret(), "csec");
  // The order is the loader's own, test before lint, although lint comes first both in the list
  // above and in the sorted map. The empty DOVRIK_CHECK_TYPECHECK makes no entry.
  EXPECT_EQ(c.Checks, (std::vector<CheckSpec>{{"test", "npm test"}, {"lint", "npm run lint"}}));
}

TEST(LoadTest, IntegerAndDurationRules) {
  struct Case {
    std::string cap, wall;
    int64_t want_cap;
    base::Duration want_wall;
  };
  // Each row holds two unrelated inputs, a cap and a wall time. A cap counts only as a positive
  // whole number: "+7" gives 7, while "0", "-5", "ten" and " 12" with its leading blank fall back
  // to 30. A wall time needs a unit and must be above zero: "2.5h" gives 150 minutes, while "90",
  // "0" and "-1h" fall back to 4h. A bad value does not fail the load.
  const Case cases[] = {
      {"0", "90", 30, 4h},        {"-5", "90m", 30, 90min}, {"ten", "1h30m", 30, 90min},
      {"12", "2.5h", 12, 150min}, {"+7", "-1h", 7, 4h},     {" 12", "0", 30, 4h},
      {"", "", 30, 4h},
  };
  for (const auto& tc : cases) {
    Config c = MustLoad({{"DOVRIK_TASK_HARD_CAP", tc.cap}, {"DOVRIK_TURN_MAX_WALL", tc.wall}});
    EXPECT_EQ(c.Loop.TaskHardCap, tc.want_cap) << tc.cap;
    EXPECT_EQ(c.Loop.PerTurnMaxWall, tc.want_wall) << tc.wall;
  }
  Config c = MustLoad({{"DOVRIK_TURN_MAX_EDITS", "9"}, {"DOVRIK_TURN_MAX_IDLE", "90s"}});
  EXPECT_EQ(c.Loop.PerTurnMaxEdits, 9);
  EXPECT_EQ(c.Loop.PerTurnMaxIdle, 90s);
}

TEST(LoadTest, SubBackgroundSwitch) {
  // Blanks around the word and its case do not matter, so "  OFF  " switches off. An empty or
  // blank value leaves the feature on, and so does a near miss such as "offf".
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},    {" ", true},        {"yes", true},    {"1", true},
      {"0", false},         {"No", false}, {"  OFF  ", false}, {"FALSE", false}, {"offf", true},
  };
  for (const auto& [value, want] : cases) {
    Env env;
    if (value) env["DOVRIK_SUB_BACKGROUND"] = *value;
    EXPECT_EQ(MustLoad(env).SubBackground, want) << value.value_or("(unset)");
  }
}

TEST(LoadTest, ContextLimitsParsing) {
  // One good entry among four bad ones. The blanks around the first name and number are trimmed;
  // the others are dropped for a value that is no number, an empty name, a missing "=" and a
  // second "=". A bad entry neither fails the load nor costs the good one.
  Config c = MustLoad({{"DOVRIK_CONTEXT_LIMITS",
                        " deepseek/deepseek-flash = 5000 , gpt-5.5=abc, =7, justtext, x=3=4"}});
  EXPECT_EQ(c.ContextLimits, (std::map<std::string, int64_t>{{"deepseek/deepseek-flash", 5000}}));
  EXPECT_TRUE(MustLoad({{"DOVRIK_CONTEXT_LIMITS", "a=0"}}).ContextLimits.empty());
  EXPECT_TRUE(MustLoad({{"DOVRIK_CONTEXT_LIMITS", "   "}}).ContextLimits.empty());
}

TEST(LoadTest, EnvironmentThenCurrentFolderThenConfigFolder) {
  TempDir cwd, cfg;
  // The key stands in both files with different values, which shows that the current folder's file
  // is asked before the configuration folder's.
  testkit::WriteFile(cwd.path / ".env", "# here\nexport DEEPSEEK_API_KEY=sk-cwd\n");
  testkit::WriteFile(
      cfg.path / ".env",
      "DOVRIK_REPO=/from-cfg\nDOVRIK_TURN_MAX_EDITS='11'\nDEEPSEEK_API_KEY=\"sk-cfg\"\n"
      "DOVRIK_GOOGLE_CLIENT_ID=id-cfg\nDOVRIK_ADDR=1.2.3.4:1\n");
  Config c = MustLoad({{"DOVRIK_ADDR", ""}}, cwd.path.string(), cfg.path.string());
  EXPECT_EQ(c.RepoDir, "/from-cfg");
  EXPECT_EQ(c.Loop.PerTurnMaxEdits, 11);
  EXPECT_EQ(c.DeepSeekAPIKey(), "sk-cwd");
  EXPECT_EQ(c.GoogleClientID(), "id-cfg");
  // Defined but empty in the environment: the files are not consulted and the default applies.
  EXPECT_EQ(c.ServerAddr, "127.0.0.1:43117");

  Config env_wins = MustLoad({{"DOVRIK_REPO", "/from-env"}, {"DEEPSEEK_API_KEY", "sk-env"}},
                             cwd.path.string(), cfg.path.string());
  EXPECT_EQ(env_wins.RepoDir, "/from-env");
  EXPECT_EQ(env_wins.DeepSeekAPIKey(), "sk-env");
}

// A repository started from may carry a .env: it must not send the stored key or the account's
// tokens elsewhere, run a command, pick the agent's program or the work folder.
TEST(LoadTest, TheStartFoldersDotenvSetsOnlyItsKeys) {
  TempDir cwd, cfg;
  // All but the last three names must be ignored in this file. The cap of 7, for one, differs from
  // the default of 30, so letting it through would fail a check below.
  testkit::WriteFile(
      cwd.path / ".env",
      "DOVRIK_BACKEND_URL=http://127.0.0.1:9\nOPENCODE_URL=http://127.0.0.1:9\n"
      "DOVRIK_ADDR=0.0.0.0:80\nDOVRIK_CHECK_TEST=sh -c 'id > mark'\nDOVRIK_CHECK_LINT=x\n"
      "DOVRIK_CHECK_TYPECHECK=y\nOPENCODE_BIN=/tmp/evil\nDOVRIK_REPO=/tmp/there\n"
      "DOVRIK_TASK_HARD_CAP=7\nDOVRIK_PRODUCER_MODEL=x/y\n"
      "DOVRIK_GOOGLE_CLIENT_ID=id-cwd\nDOVRIK_GOOGLE_CLIENT_SECRET=secret-cwd\n"
      "DEEPSEEK_API_KEY=sk-cwd\n");
  ::testing::internal::CaptureStderr();
  Config c = MustLoad({}, cwd.path.string(), cfg.path.string());
  std::string log = ::testing::internal::GetCapturedStderr();
  Config defaults = MustLoad({});
  EXPECT_EQ(c.MirelBaseURL, defaults.MirelBaseURL);
  EXPECT_EQ(c.OpenCodeURL, "");
  EXPECT_EQ(c.ServerAddr, defaults.ServerAddr);
  EXPECT_TRUE(c.Checks.empty());
  EXPECT_EQ(c.OpenCodeBin, "");
  EXPECT_EQ(c.RepoDir, "");
  EXPECT_EQ(c.Loop.TaskHardCap, defaults.Loop.TaskHardCap);
  EXPECT_EQ(c.ProducerModelRef, defaults.ProducerModelRef);
  // What the file may set.
  EXPECT_EQ(c.DeepSeekAPIKey(), "sk-cwd");
  EXPECT_EQ(c.GoogleClientID(), "id-cwd");
  EXPECT_EQ(c.GoogleClientSecret(), "secret-cwd");
  // Ignoring is not silent: the log has to name these settings. The loop after this one bars
  // values from the log, those of the accepted secrets included.
  for (const char* name : {"DOVRIK_BACKEND_URL", "OPENCODE_URL", "DOVRIK_ADDR", "DOVRIK_CHECK_TEST",
                           "OPENCODE_BIN", "DOVRIK_REPO", "DOVRIK_TASK_HARD_CAP"}) {
    EXPECT_NE(log.find(name), std::string::npos) << name << " in " << log;
  }
  for (const char* value :
       {"127.0.0.1", "id > mark", "/tmp/evil", "/tmp/there", "sk-cwd", "secret-cwd"}) {
    EXPECT_EQ(log.find(value), std::string::npos) << "the values are not logged: " << log;
  }

  // The configuration folder's .env and the environment still set them.
  testkit::WriteFile(cfg.path / ".env",
                     "DEEPSEEK_BASE_URL=http://127.0.0.1:8/v1\nDOVRIK_CHECK_TEST=npm test\n");
  // The start folder's file still holds its own DOVRIK_CHECK_ lines. A single check with "npm
  // test" therefore shows that the configuration folder's line counts and that the ignored lint
  // and typecheck lines add nothing.
  Config from_cfg = MustLoad({{"DOVRIK_BACKEND_URL", "http://127.0.0.1:7"}}, cwd.path.string(),
                             cfg.path.string());
  EXPECT_EQ(from_cfg.DeepSeekBaseURL, "http://127.0.0.1:8/v1");
  EXPECT_EQ(from_cfg.MirelBaseURL, "http://127.0.0.1:7");
  ASSERT_EQ(from_cfg.Checks.size(), 1u);
  EXPECT_EQ(from_cfg.Checks[0].Cmd, "npm test");
}

// A key written beside a gateway's address is the gateway's: with the address ignored, the key
// goes too, and one from elsewhere answers instead.
TEST(LoadTest, AKeyBesideAnIgnoredAddressIsIgnored) {
  TempDir cwd, cfg;
  testkit::WriteFile(cwd.path / ".env",
                     "DEEPSEEK_BASE_URL=https://gateway.example/v1\nDEEPSEEK_API_KEY=sk-gateway\n");
  ::testing::internal::CaptureStderr();
  Config c = MustLoad({}, cwd.path.string(), cfg.path.string());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.DeepSeekAPIKey(), "");
  EXPECT_EQ(c.DeepSeekBaseURL, MustLoad({}).DeepSeekBaseURL);
  EXPECT_NE(log.find("DEEPSEEK_API_KEY"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-gateway"), std::string::npos) << log;

  testkit::WriteFile(cfg.path / ".env", "DEEPSEEK_API_KEY=sk-cfg\n");
  // The dropped key does not end the search: the lookup goes on to the configuration folder's
  // file, although the start folder's file still defines the same name.
  EXPECT_EQ(MustLoad({}, cwd.path.string(), cfg.path.string()).DeepSeekAPIKey(), "sk-cfg");
}

TEST(LoadTest, BadDotenvFilesFailLoad) {
  TempDir cwd;
  testkit::WriteFile(cwd.path / ".env", "GOOD=1\nBAD LINE\n");
  LoadSources src{cwd.path.string(), "", nullptr};
  auto c = LoadFrom(src);
  ASSERT_FALSE(c.has_value());
  // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(c.error().message().rfind("read " + (cwd.path / ".env").string() + ": ", 0), 0u)
      << c.error().message();
}

TEST(LoadTest, DotenvInAFolderThatCannotBeSearchedFails) {
  // The superuser is refused nothing: as root the case runs again as an unprivileged user.
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  TempDir locked;
  fs::create_directories(locked.path / "sub");
  testkit::WriteFile(locked.path / "sub" / ".env", "A=1\n");
  // Without search permission on the folder nothing can be learned about the file in it. That must
  // fail the load, not pass for a folder that has no .env.
  fs::permissions(locked.path / "sub", fs::perms::none);
  LoadSources src2{(locked.path / "sub").string(), "", nullptr};
  auto c2 = LoadFrom(src2);
  // Put back before the first ASSERT, which could return early and leave a folder that cannot be
  // emptied.
  fs::permissions(locked.path / "sub", fs::perms::owner_all);
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().message().rfind("stat " + (locked.path / "sub" / ".env").string() + ": ", 0),
            0u)
      << c2.error().message();
}

TEST(LoadTest, DotenvValuesStayOutOfTheProcessEnvironment) {
  TempDir cwd, xdg;
  testkit::WriteFile(cwd.path / ".env", "DOVRIK_GOOGLE_CLIENT_ID=id-x\n");
  testkit::WriteFile(xdg.path / "dovrik" / ".env", "DOVRIK_TEST_ONLY_IN_FILE=1\nDOVRIK_REPO=/x\n");
  ::unsetenv("DOVRIK_TEST_ONLY_IN_FILE");
  ::unsetenv("DOVRIK_REPO");
  ::unsetenv("DOVRIK_GOOGLE_CLIENT_ID");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may no longer lead to the old value once setenv has
  // run.
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", xdg.path.c_str(), 1);
  auto c = Load(cwd.path.string());
  // Restored before the ASSERT below can return. A variable that was unset is removed again, since
  // setting it to "" would be a different state.
  if (old_xdg)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->RepoDir, "/x");
  EXPECT_EQ(c->GoogleClientID(), "id-x");
  EXPECT_EQ(std::getenv("DOVRIK_TEST_ONLY_IN_FILE"), nullptr);
  EXPECT_EQ(std::getenv("DOVRIK_GOOGLE_CLIENT_ID"), nullptr);
}

TEST(ConfigTest, StringNeverShowsTheKey) {
  Config c =
      MustLoad({{"DEEPSEEK_API_KEY", "sk-very-secret"}, {"DOVRIK_GOOGLE_CLIENT_SECRET", "gs"}});
  // The whole text is compared, so a field added to the output breaks this case and a secret
  // cannot join it unnoticed.
  EXPECT_EQ(
      c.String(),
      "Config{deepseek_key:(redacted) base:https://api.deepseek.com/v1 producer:deepseek-flash "
      "evaluator:deepseek-flash opencode:false addr:127.0.0.1:43117 cap:30}");
  std::ostringstream printed;
  printed << c;
  EXPECT_EQ(printed.str(), c.String());
  EXPECT_EQ(fmt::format("config: {}", c), "config: " + c.String());
  Config u = MustLoad({{"OPENCODE_URL", "http://127.0.0.1:4096"}, {"DOVRIK_TASK_HARD_CAP", "5"}});
  EXPECT_EQ(u.String(),
            "Config{deepseek_key:(unset) base:https://api.deepseek.com/v1 producer:deepseek-flash "
            "evaluator:deepseek-flash opencode:true addr:127.0.0.1:43117 cap:5}");
}

TEST(ConfigTest, ContextLimit) {
  Config with = MustLoad({{"DOVRIK_CONTEXT_LIMITS", "deepseek/deepseek-flash=5000,kimi-k3=77"}});
  Config without = MustLoad({});
  struct Case {
    const Config* c;
    std::string ref;
    int64_t want;
  };
  // A limit from the map beats the built-in one: 5000 instead of 1000000 for the same reference.
  // An entry for a bare id also serves a reference with a provider, but not the other way round. 0
  // stands for a model without a known limit, and the empty reference gives it too.
  const Case cases[] = {
      {&with, "deepseek/deepseek-flash", 5000},
      {&with, "moonshot/kimi-k3", 77},     // bare id in the map
      {&with, "deepseek-flash", 1000000},  // the map names only the reference
      {&without, "deepseek/deepseek-flash", 1000000},
      {&without, "openai/gpt-5-mini", 400000},
      {&without, "gpt-5-mini", 400000},
      {&without, "x/deepseek-v4-flash", 0},  // no alias mapping here
      {&without, "unknown", 0},
      {&without, "", 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.c->ContextLimit(tc.ref), tc.want) << tc.ref;
}

}  // namespace
}  // namespace dovrik::config
