/*
 * Runs Load, Scan, ListFiles and isExec, the first three against real folders built under a
 * temporary directory, and checks the JSON text of the records. Each file-system test makes its
 * own TempDir; MakeSkill writes a SKILL.md with a name and description, while WriteFile makes the
 * broken or oversized ones. Many expected messages and limits are spelled out as literals, so a
 * change to the constants in the code shows up here as a failure.
 */
#include "skills/scan.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "skills/skills_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::skills {
namespace {

namespace fs = std::filesystem;
using testing::MakeSkill;
using testing::SkillText;
using testkit::TempDir;
using testkit::WriteFile;

// Keeps the order of the input, so comparisons on the result also check the sort.
std::vector<std::string> Names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(LoadTest, ReadsTheSkill) {
  TempDir tmp;
  MakeSkill(tmp.path / "s", "Writer", "writes");
  auto s = Load(tmp.path / "s", kSourceProject, tmp.path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "Writer");
  EXPECT_EQ(s->description, "writes");
  // MakeSkill uses the default body; Load gives it back without the blank line before it or the
  // newline after it.
  EXPECT_EQ(s->body, "Do the thing.");
  EXPECT_EQ(s->dir, (tmp.path / "s").string());
  EXPECT_EQ(s->source, "project");
  EXPECT_EQ(s->root, tmp.path.string());
  // These two are not read from the file; Load leaves the defaults of Skill in place.
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(s->always_on);
}

// A missing folder, an empty one, a directory named SKILL.md and a linked SKILL.md share a message
// because readSkillFile gives the same sentinel for all four.
TEST(LoadTest, OneErrorPerFolder) {
  TempDir tmp;
  const fs::path& t = tmp.path;
  fs::create_directories(t / "empty");
  fs::create_directories(t / "folder/SKILL.md");
  MakeSkill(t / "elsewhere", "secret");
  fs::create_directories(t / "linked");
  fs::create_symlink(t / "elsewhere/SKILL.md", t / "linked/SKILL.md");
  // 600 KiB of filler is above the 512 KiB limit, so the size from lstat alone refuses it.
  WriteFile(t / "big/SKILL.md", SkillText("big") + std::string(600 * 1024, 'x'));
  WriteFile(t / "noheader/SKILL.md", "# Just markdown\n");
  WriteFile(t / "noname/SKILL.md", "---\ndescription: d\n---\nbody\n");
  struct Case {
    const char* folder;
    std::string_view error;
  };
  const Case cases[] = {
      {"missing", "이 폴더에 SKILL.md 가 없어요"},
      {"empty", "이 폴더에 SKILL.md 가 없어요"},
      {"folder", "이 폴더에 SKILL.md 가 없어요"},
      {"linked", "이 폴더에 SKILL.md 가 없어요"},  // a linked SKILL.md is never read
      {"big", "SKILL.md 가 너무 커요(512KB 초과)"},
      {"noheader", "SKILL.md 에 머리말(---)이 없어요"},
      {"noname", "SKILL.md 에 이름(name)이 없어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto s = Load(t / c.folder, kSourceLibrary, t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(LoadTest, ExactlyTheSizeLimitIsRead) {
  TempDir tmp;
  std::string text = SkillText("edge");
  // The header and body take 56 bytes, so 524232 bytes of filler bring the file to exactly 524288;
  // the size check is a strict greater-than.
  text += std::string(static_cast<std::size_t>(kMaxSkillFileBytes) - text.size(), 'x');
  WriteFile(tmp.path / "s/SKILL.md", text);
  EXPECT_TRUE(Load(tmp.path / "s", kSourceLibrary, tmp.path));
}

// The first f lies at depth 6 from the root and is read; g would be depth 7, so the search never
// reaches it.
TEST(ScanTest, FindsSkillsUpToSixLevelsDown) {
  TempDir tmp;
  MakeSkill(tmp.path / "a/b/c/d/e/f", "six");
  MakeSkill(tmp.path / "z/b/c/d/e/f/g", "seven");
  auto r = Scan(tmp.path, kSourceExternal);
  EXPECT_EQ(Names(r.skills), std::vector<std::string>{"six"});
  ASSERT_EQ(r.skills.size(), 1u);
  EXPECT_EQ(r.skills[0].dir, (tmp.path / "a/b/c/d/e/f").string());
  EXPECT_EQ(r.skills[0].root, tmp.path.string());
  EXPECT_EQ(r.skills[0].source, "external");
}

TEST(ScanTest, PassesOverHiddenFoldersAndNestedSkills) {
  TempDir tmp;
  MakeSkill(tmp.path / ".hidden", "hidden");
  MakeSkill(tmp.path / ".trash/old-20260101-000000", "trashed");
  MakeSkill(tmp.path / ".import-123/x", "importing");
  MakeSkill(tmp.path / "node_modules/pkg", "module");
  MakeSkill(tmp.path / "group/node_modules/pkg", "deep module");
  MakeSkill(tmp.path / "outer", "outer");
  MakeSkill(tmp.path / "outer/inner", "inner");
  auto r = Scan(tmp.path, kSourceLibrary);
  EXPECT_EQ(Names(r.skills), std::vector<std::string>{"outer"});
  EXPECT_TRUE(r.skipped.empty());
}

TEST(ScanTest, ReportsUnusableSkillFolders) {
  TempDir tmp;
  WriteFile(tmp.path / "a-noheader/SKILL.md", "no header here");
  WriteFile(tmp.path / "b-noname/SKILL.md", "---\nname:\n---\n");
  WriteFile(tmp.path / "c-big/SKILL.md", SkillText("big") + std::string(600 * 1024, 'x'));
  MakeSkill(tmp.path / "d-good", "good");
  // Folders below an unusable skill are not searched either.
  MakeSkill(tmp.path / "a-noheader/child", "child");
  auto r = Scan(tmp.path, kSourceLibrary);
  EXPECT_EQ(Names(r.skills), std::vector<std::string>{"good"});
  // skipped is not sorted after the scan; this order comes from the sorted visit of the folders,
  // hence the a-, b- and c- prefixes.
  ASSERT_EQ(r.skipped.size(), 3u);
  EXPECT_EQ(r.skipped[0].path, (tmp.path / "a-noheader").string());
  EXPECT_EQ(r.skipped[0].reason, "SKILL.md 에 머리말(---)이 없어요");
  EXPECT_EQ(r.skipped[1].path, (tmp.path / "b-noname").string());
  EXPECT_EQ(r.skipped[1].reason, "SKILL.md 에 이름(name)이 없어요");
  EXPECT_EQ(r.skipped[2].path, (tmp.path / "c-big").string());
  EXPECT_EQ(r.skipped[2].reason, "SKILL.md 가 너무 커요(512KB 초과)");
}

TEST(ScanTest, FollowsLinksOnlyInTheSearchFolder) {
  TempDir tmp;
  fs::path root = tmp.path / "root";
  MakeSkill(tmp.path / "elsewhere/one", "one");
  MakeSkill(tmp.path / "elsewhere/two", "two");
  fs::create_directories(root / "group");
  fs::create_directory_symlink(tmp.path / "elsewhere/one", root / "linked");
  // This link sits one level down, at depth 1, so it is not followed and two is absent from the
  // result.
  fs::create_directory_symlink(tmp.path / "elsewhere/two", root / "group/deeper");
  // A SKILL.md that is a link makes no skill; the folder is searched like any other.
  fs::create_directories(root / "pointer");
  fs::create_symlink(tmp.path / "elsewhere/one/SKILL.md", root / "pointer/SKILL.md");
  MakeSkill(root / "pointer/real", "real");
  auto r = Scan(root, kSourceExternal);
  EXPECT_EQ(Names(r.skills), (std::vector<std::string>{"one", "real"}));
  ASSERT_EQ(r.skills.size(), 2u);
  EXPECT_EQ(r.skills[0].dir, (root / "linked").string());
  EXPECT_TRUE(r.skipped.empty());
  // Its files are listed through the link too.
  ASSERT_EQ(ListFiles(r.skills[0].dir).files.size(), 1u);
  EXPECT_EQ(ListFiles(r.skills[0].dir).files[0].path, "SKILL.md");
}

TEST(ScanTest, StopsAtThreeHundredSkillsSortedByBytes) {
  TempDir tmp;
  // Three-digit names make byte order equal number order, so the cap of 300 keeps s000 to s299 and
  // drops s300 to s349.
  for (int i = 0; i < 350; ++i)
    MakeSkill(tmp.path / fmt::format("s{:03}", i), fmt::format("n{}", i));
  auto r = Scan(tmp.path, kSourceLibrary);
  ASSERT_EQ(r.skills.size(), 300u);
  EXPECT_EQ(r.skills.front().dir, (tmp.path / "s000").string());
  EXPECT_EQ(r.skills.back().dir, (tmp.path / "s299").string());

  TempDir mixed;
  for (const char* name : {"a", "B", "_x", "Z", "\xED\x95\x9C", "a-b"})
    MakeSkill(mixed.path / name, name);
  MakeSkill(mixed.path / "a/b", "nested is not found");
  std::vector<std::string> dirs;
  for (const auto& s : Scan(mixed.path, kSourceLibrary).skills) dirs.push_back(s.dir);
  std::vector<std::string> want;
  // Order by first byte: B 0x42, Z 0x5A, _ 0x5F, a 0x61, then the UTF-8 name with lead byte 0xED;
  // a comes before a-b as its prefix.
  for (const char* name : {"B", "Z", "_x", "a", "a-b", "\xED\x95\x9C"}) {
    want.push_back((mixed.path / name).string());
  }
  EXPECT_EQ(dirs, want);
}

TEST(ScanTest, MissingSearchFolderGivesNothing) {
  TempDir tmp;
  WriteFile(tmp.path / "file", "x");
  // A path that does not exist and a plain file both fail the folder test at the start of Scan.
  for (const fs::path& root : {tmp.path / "missing", tmp.path / "file"}) {
    auto r = Scan(root, kSourceLibrary);
    EXPECT_TRUE(r.skills.empty());
    EXPECT_TRUE(r.skipped.empty());
  }
}

std::vector<std::string> Paths(const FileList& list) {
  std::vector<std::string> out;
  for (const auto& f : list.files) out.push_back(f.path);
  return out;
}

TEST(ListFilesTest, ListsSkillFileFirstWithScripts) {
  TempDir tmp;
  fs::path s = tmp.path / "s";
  MakeSkill(s, "s");
  WriteFile(s / "a.txt", "hello");
  WriteFile(s / "scripts/run.PY", "print()");
  WriteFile(s / "Makefile", "all:");
  WriteFile(s / "tool.sh.txt", "");
  WriteFile(s / "bin/tool", "#!/bin/sh");
  fs::permissions(s / "bin/tool", fs::perms(0755));
  WriteFile(s / ".env", "SECRET=1");
  WriteFile(s / ".git/config", "");
  WriteFile(s / "node_modules/x/index.js", "");
  WriteFile(tmp.path / "outside.txt", "x");
  fs::create_symlink(tmp.path / "outside.txt", s / "link.txt");
  // This link points at the parent of s; following it would list outside.txt and come back to s
  // itself.
  fs::create_directory_symlink(tmp.path, s / "linkdir");
  auto list = ListFiles(s);
  EXPECT_FALSE(list.truncated);
  // Makefile would sort before SKILL.md by bytes, since M is below S, so this also pins the rule
  // that SKILL.md leads.
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"SKILL.md", "Makefile", "a.txt", "bin/tool",
                                                   "scripts/run.PY", "tool.sh.txt"}));
  ASSERT_EQ(list.files.size(), 6u);
  EXPECT_EQ(list.files[2].size, 5);
  // A script by its name, or by its mode alone.
  EXPECT_TRUE(list.files[3].exec);
  EXPECT_TRUE(list.files[4].exec);
  EXPECT_FALSE(list.files[0].exec);
  EXPECT_FALSE(list.files[1].exec);
  EXPECT_FALSE(list.files[5].exec);
}

TEST(ListFilesTest, DepthAndCountLimits) {
  TempDir tmp;
  fs::path s = tmp.path / "s";
  MakeSkill(s, "s");
  WriteFile(s / "a/b/c/d/e/f/six.txt", "");
  WriteFile(s / "a/b/c/d/e/f/g/seven.txt", "");
  // The limit counts folders, not the file: f is the sixth level and is walked, g the seventh and
  // is not.
  EXPECT_EQ(Paths(ListFiles(s)), (std::vector<std::string>{"SKILL.md", "a/b/c/d/e/f/six.txt"}));

  // 300 files just fill the list; only the 301st sets truncated.
  for (int count : {300, 301}) {
    TempDir many;
    for (int i = 0; i < count; ++i) WriteFile(many.path / fmt::format("f{:03}.md", i), "");
    auto list = ListFiles(many.path);
    EXPECT_EQ(list.files.size(), 300u) << count;
    EXPECT_EQ(list.truncated, count > 300) << count;
  }

  auto missing = ListFiles(tmp.path / "missing");
  EXPECT_TRUE(missing.files.empty());
  EXPECT_FALSE(missing.truncated);
}

// The last dot decides: tool.sh.txt has .txt, and .sh.d/x yields .d/x, which holds a slash and is
// refused.
TEST(IsExecTest, ByExtensionOnly) {
  for (const char* name :
       {"run.sh", "a.BASH", "x.zsh", "x.fish", "x.py", "x.js", "x.mjs", "x.cjs", "x.ts", "x.rb",
        "x.pl", "x.php", "x.PS1", "x.bat", "x.cmd", "x.exe", "x.command", "dir.d/x.sh"}) {
    EXPECT_TRUE(isExec(name)) << name;
  }
  for (const char* name :
       {"Makefile", "tool.sh.txt", "x.shell", "sh", ".sh.d/x", "a.py\\b", "x.", "x.json"}) {
    EXPECT_FALSE(isExec(name)) << name;
  }
}

// The keys come out in the order they are added, which the plain string comparison relies on. body
// never appears, and exec only when it is true.
TEST(RecordsTest, JsonKeys) {
  Skill s{
      .name = "n", .description = "d", .dir = "/x", .source = "library", .root = "/", .body = "b"};
  EXPECT_EQ(*base::Marshal(s),
            R"({"name":"n","description":"d","dir":"/x","source":"library","root":"/",)"
            R"("enabled":true,"always_on":false})");
  EXPECT_EQ(*base::Marshal(File{.path = "a.txt", .size = 3}), R"({"path":"a.txt","size":3})");
  EXPECT_EQ(*base::Marshal(File{.path = "r.sh", .size = 1, .exec = true}),
            R"({"path":"r.sh","size":1,"exec":true})");
  EXPECT_EQ(*base::Marshal(Skipped{.path = "p", .reason = "r"}), R"({"path":"p","reason":"r"})");
}

}  // namespace
}  // namespace dovrik::skills
