/*
 * Checks folder order, link handling, the generated configuration and the migration against real
 * files in a temporary home. The discovery test lays out skill folders with MakeSkill and compares
 * the strings Describe makes of the result. The migration tests write a settings file, run the
 * move, then read the settings back, and the first of them the library too. Tests that touch files
 * create a TempConfigHome first; ScopedEnv objects made after it take variables away to reach the
 * branches for unknown folders.
 */
#include "skills/places.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/settings.h"
#include "skills/scan.h"
#include "skills/skills_test_util.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"

namespace dovrik::skills {
namespace {

namespace fs = std::filesystem;
using testing::MakeSkill;

// Flattens each skill to one string, such as "deploy@library off", so a single comparison covers
// name, source, both switches and order. An enabled skill that is not always on has no suffix.
std::vector<std::string> Describe(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    out.push_back(s.name + "@" + s.source + (s.enabled ? "" : " off") +
                  (s.always_on ? " always" : ""));
  }
  return out;
}

TEST(Places, NineFoldersInOrder) {
  // Each base is different, so a folder built on the wrong one shows up in the comparison.
  Places p{.LibraryDir = "/lib", .HomeDir = "/h", .ConfigHome = "/c", .ProjectDir = "/w"};
  std::vector<Place> want = {
      {"/lib", "library"},
      {"/w/.opencode/skills", "project"},
      {"/w/.opencode/skill", "project"},
      {"/w/.claude/skills", "project"},
      {"/w/.agents/skills", "project"},
      {"/h/.claude/skills", "external"},
      {"/h/.agents/skills", "external"},
      {"/c/opencode/skills", "external"},
      {"/c/opencode/skill", "external"},
  };
  EXPECT_EQ(p.List(), want);
  // With only the home folder known, two of the nine remain.
  EXPECT_EQ(Places{.HomeDir = "/h"}.List().size(), 2u);
}

TEST(DiscoverSkills, PlacesStateAndLinkedFolders) {
  testkit::TempConfigHome home;
  // Without XDG_CONFIG_HOME, ConfigHome falls back to ".config" under the home folder, which is
  // where "oc" is placed below.
  testkit::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  fs::path work = home.root() / "work";
  fs::path lib = home.home() / ".config" / "dovrik" / "skills";
  MakeSkill(lib / "deploy", "deploy");
  MakeSkill(lib / "notes", "notes");
  MakeSkill(lib / "always", "always");
  MakeSkill(work / ".claude" / "skills" / "x", "x");
  // A second, separate folder named "deploy": both must stay in the result, and the one "deploy"
  // entry in skill_state must switch off both.
  MakeSkill(home.home() / ".agents" / "skills" / "deploy", "deploy");
  MakeSkill(home.home() / ".config" / "opencode" / "skill" / "oc", "oc");
  // The project's folder again, through a link in the home folder.
  fs::create_directories(home.home() / ".claude" / "skills");
  // The link resolves to the project's "x". The project's places come before those in the home
  // folder, so the skill appears once, as "x@project".
  fs::create_directory_symlink(work / ".claude" / "skills" / "x",
                               home.home() / ".claude" / "skills" / "x-link");

  config::Settings s;
  s.skill_state = {{"deploy", {.disabled = true}}, {"always", {.always_on = true}}};
  auto skills = DiscoverSkills(work.string(), s);
  // Library skills are expected in name order although they were created as deploy, notes, always.
  EXPECT_EQ(Describe(skills), (std::vector<std::string>{
                                  "always@library always", "deploy@library off", "notes@library",
                                  "x@project", "deploy@external off", "oc@external"}));
  // The two "deploy" folders share one id.
  EXPECT_EQ(HiddenIDs(skills), (std::vector<std::string>{"always", "deploy"}));
}

TEST(OpenCodeSkillConfig, LibraryProjectPathsAndHiddenSkills) {
  testkit::TempConfigHome home;
  fs::path work = home.root() / "work";
  // Four entries yield three paths: one under home, one trimmed and put under the work folder, a
  // blank one skipped, and one absolute path kept as it is.
  testkit::WriteFile(work / "opencode.json",
                     R"({"skills":{"paths":["~/my-skills"," team/skills ","","/srv/shared"]}})");
  // "b" relies on the default switches, so only "a" may appear under the permissions.
  std::vector<Skill> skills = {{.name = "a", .dir = "/x/a", .enabled = false},
                               {.name = "b", .dir = "/x/b"}};
  base::Json got = openCodeSkillConfig(skills, work.string());
  base::Json want = {{"skills",
                      {{"paths",
                        {(home.dir() / "skills").string(), (home.home() / "my-skills").string(),
                         (work / "team/skills").string(), "/srv/shared"}}}},
                     {"permission", {{"skill", {{"a", "deny"}}}}}};
  EXPECT_EQ(got, want);

  // The inputs fail at different steps: a top level that is no object, a list with a number in it,
  // and text that does not parse. In the second, the valid "a" must be dropped too.
  for (std::string bad : {"[1]", R"({"skills":{"paths":["a",1]}})", "{broken"}) {
    testkit::WriteFile(work / "opencode.json", bad);
    EXPECT_EQ(projectSkillPaths(work.string()), std::vector<std::string>{}) << bad;
  }
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  testkit::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  // No library, no work folder and nothing hidden: the result must be an empty object, with
  // neither member present.
  EXPECT_EQ(openCodeSkillConfig({{.name = "b", .dir = "/x/b"}}, ""), base::Json::object());
}

// Covers each step of the clean-up. In a*b?"c" four characters are replaced, giving "a-b--c-";
// "..." loses all its dots and falls back to "skill"; 70 characters are cut to 64.
TEST(LegacySkillName, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Notes/Daily", "Notes-Daily"},
      {"  ..hidden ", "hidden"},
      {"a*b?\"c\"", "a-b--c-"},
      {"tab\there", "tab-here"},
      {"...", "skill"},
      {"", "skill"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(legacySkillName(c.in), c.want) << c.in;
}

TEST(MigrateLegacySkills, MovesSkillsWithTheirFlags) {
  testkit::TempConfigHome home;
  fs::path lib = home.dir() / "skills";
  MakeSkill(lib / "Existing", "Existing");
  // One entry for each outcome: renamed and switched off, dropped as blank, already in the library
  // so that only its flag moves, and moved with default flags.
  home.WriteSettings(R"({"skills":[
    {"name":"Notes/Daily","description":"daily","content":"Write notes.","enabled":false},
    {"name":"Empty","content":"  ","enabled":true},
    {"name":"Existing","content":"other","enabled":true,"always_on":true},
    {"name":"Plain","content":"body","enabled":true}]})");
  auto n = MigrateLegacySkills();
  ASSERT_THAT(n, testkit::IsOk());
  // The count includes the blank entry and the one whose content was not saved.
  EXPECT_EQ(*n, 4);
  auto moved = Load(lib / "Notes-Daily", kSourceLibrary, lib);
  ASSERT_THAT(moved, testkit::IsOk());
  EXPECT_EQ(moved->description, "daily");
  EXPECT_EQ(moved->body, "Write notes.");
  // The existing library skill is not overwritten.
  EXPECT_EQ(Load(lib / "Existing", kSourceLibrary, lib)->body, "Do the thing.");
  auto s = config::LoadSettings();
  ASSERT_THAT(s, testkit::IsOk());
  EXPECT_TRUE(s->skills.empty());
  // "Plain" is missing here because default flags leave no entry.
  EXPECT_EQ(s->skill_state,
            (std::map<std::string, config::SkillFlags>{{"Notes-Daily", {.disabled = true}},
                                                       {"Existing", {.always_on = true}}}));
  // Once the list is empty it is a no-op.
  auto again = MigrateLegacySkills();
  ASSERT_THAT(again, testkit::IsOk());
  EXPECT_EQ(*again, 0);
}

TEST(MigrateLegacySkills, AFailedSaveStaysInTheSettings) {
  testkit::TempConfigHome home;
  // The 2000-character description makes the save of "Big" fail, while "Ok" after it must still
  // move.
  home.WriteSettings(R"({"skills":[{"name":"Big","content":"x","description":")" +
                     std::string(2000, 'd') + R"(","enabled":true},
    {"name":"Ok","content":"y","enabled":true}]})");
  auto n = MigrateLegacySkills();
  ASSERT_THAT(n, testkit::IsOk());
  EXPECT_EQ(*n, 1);
  auto s = config::LoadSettings();
  ASSERT_THAT(s, testkit::IsOk());
  ASSERT_EQ(s->skills.size(), 1u);
  EXPECT_EQ(s->skills[0].name, "Big");

  // With both variables gone the library folder is unknown, but no old skills load either, so the
  // call must return 0 rather than an error.
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  testkit::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  auto again = MigrateLegacySkills();
  ASSERT_THAT(again, testkit::IsOk());
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace dovrik::skills
