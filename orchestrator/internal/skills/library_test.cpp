#include "skills/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skills/scan.h"
#include "skills/skills_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::skills {
namespace {

namespace fs = std::filesystem;
using testing::MakeSkill;
using testkit::TempDir;
using testkit::WriteFile;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Contents(const fs::path& p) { return testkit::ReadFile(p); }

// Uses lstat, so a link reports its own bits and not those of its target. A missing path gives 0,
// which no expected mode here equals.
mode_t Mode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every path below root with its content (folders and links marked), to show nothing changed.
std::set<std::string> Snapshot(const fs::path& root) {
  std::set<std::string> out;
  // The iterator does not descend into linked folders by default, so a link shows up as one entry
  // and the tree behind it stays out of the picture.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Must be asked first: is_directory follows links and would list a link to a folder as a plain
    // folder.
    if (it->is_symlink()) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel + " = " + Contents(it->path()));
    }
  }
  return out;
}

TEST(ValidateNameTest, Refusals) {
  struct Case {
    std::string name;
    std::string error;  // empty when the name passes
  };
  // The Korean syllable takes three bytes, so 64 of them are 192 bytes and pass, which shows that
  // characters are counted. "x|y*z" holds two forbidden characters and only the first is reported.
  // The bytes C2 85 are U+0085, a control character beyond ASCII.
  const Case cases[] = {
      {"", "스킬 이름이 필요해요"},
      {" lead", "스킬 이름이 필요해요"},
      {"trail\t", "스킬 이름이 필요해요"},
      {Repeat("\xED\x95\x9C", 65), "스킬 이름은 64자까지예요"},
      {Repeat("\xED\x95\x9C", 64), ""},
      {".x", "스킬 이름은 점(.)으로 시작할 수 없어요"},
      {"a/b", "스킬 이름에 쓸 수 없는 글자가 있어요: \"/\""},
      {"a\\b", "스킬 이름에 쓸 수 없는 글자가 있어요: \"\\\\\""},
      {"say \"hi\"", "스킬 이름에 쓸 수 없는 글자가 있어요: \"\\\"\""},
      {"x|y*z", "스킬 이름에 쓸 수 없는 글자가 있어요: \"|\""},
      {"bell\x07", "스킬 이름에 쓸 수 없는 글자가 있어요: \"\\a\""},
      {"c1\xC2\x85x", "스킬 이름에 쓸 수 없는 글자가 있어요: \"\\u0085\""},
      {"a: b", ""},
      {"\xEC\x9D\xB4\xEB\xA6\x84 #1", ""},
      {"x.y (v2)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(FolderNameTest, DerivesSafeFolderNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Meeting Notes 2.1", "Meeting-Notes-2-1"},
      {"\xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D \xEC\xA0\x95\xEB\xA6\xAC!",
       "\xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D-\xEC\xA0\x95\xEB\xA6\xAC"},
      {"???", "skill"},
      {"  --a  -- b..c__  ", "a-b-c__"},
      {"../../etc", "etc"},
      {".hidden", "hidden"},
      {Repeat("ab", 40), Repeat("ab", 32)},
      {Repeat("a", 63) + " b", Repeat("a", 63)},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(FolderName(name), folder) << name;
}

// Gives each test its own temporary directory. lib() builds a new Library on every call, so
// whatever one call passes on to the next must be on the disk.
class LibraryTest : public ::testing::Test {
 protected:
  // Not created here, so the first save in a test also has to make the library folder.
  fs::path root() const { return tmp_.path / "skills"; }
  Library lib() const { return Library(root()); }

  // Creates a skill and returns its folder name.
  std::string Create(std::string_view name, std::string_view body = "Body.") {
    auto saved = lib().Save("", name, "desc", body);
    // The ASSERT macros cannot be used in a function that returns a value, so this expects, and
    // the empty string returned next makes the caller's own checks fail.
    EXPECT_TRUE(saved) << saved.error().message();
    if (!saved) return "";
    return lib().FolderOf(saved->skill.dir);
  }

  std::string SaveError(std::string_view folder, std::string_view name,
                        std::string_view description, std::string_view body) {
    auto saved = lib().Save(folder, name, description, body);
    // Success gets a text of its own, so a save that should have been refused shows up as a plain
    // string mismatch.
    return saved ? std::string("(saved)") : saved.error().message();
  }

  TempDir tmp_;
};

TEST_F(LibraryTest, SaveCreatesASkill) {
  // Name and description are trimmed at their ends, while the break inside the description stays
  // as a bare line feed. In the file it is written as an escape within quotes, which keeps the
  // header value on one line.
  auto saved = lib().Save("", "  Meeting Notes  ", "  sums up\r\nmeetings ", "\r\n# Steps\r\n");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(saved->before);
  EXPECT_FALSE(saved->reload_error);
  EXPECT_EQ(saved->skill.name, "Meeting Notes");
  EXPECT_EQ(saved->skill.description, "sums up\nmeetings");
  EXPECT_EQ(saved->skill.body, "# Steps");
  EXPECT_EQ(saved->skill.source, "library");
  EXPECT_EQ(saved->skill.root, root().string());
  fs::path dir = root() / "Meeting-Notes";
  EXPECT_EQ(saved->skill.dir, dir.string());
  EXPECT_EQ(Contents(dir / "SKILL.md"),
            "---\nname: Meeting Notes\ndescription: \"sums up\\nmeetings\"\n---\n\n# Steps\n");
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(dir / "SKILL.md"), 0644u);
}

TEST_F(LibraryTest, SaveRefusals) {
  // Serves as the other skill for the "clash" case and as the single skill that must remain at the
  // end.
  std::string folder = Create("Other");
  // The defaults form a valid save, so each case states only the field that breaks it and the
  // message can have no other cause.
  struct Case {
    const char* label;
    std::string folder = "";
    std::string name = "Name";
    std::string description = "d";
    std::string body = "b";
    std::string error;
  };
  // The limits are exceeded by exactly one: 1025 characters and 512 * 1024 + 1 bytes.
  // SaveLimitsAreInclusive holds the counterpart at the limit itself.
  const Case cases[] = {
      {.label = "name", .name = "  ", .error = "스킬 이름이 필요해요"},
      {.label = "bad name", .name = "a/b", .error = "스킬 이름에 쓸 수 없는 글자가 있어요: \"/\""},
      {.label = "description",
       .description = Repeat("\xEA\xB0\x80", 1025),
       .error = "설명은 1024자까지예요"},
      {.label = "blank body", .body = " \r\n\t", .error = "스킬 내용이 비어 있어요"},
      {.label = "long body",
       .body = std::string(512 * 1024 + 1, 'x'),
       .error = "스킬 내용이 너무 길어요(512KB 초과)"},
      {.label = "clash", .name = "Other", .error = "같은 이름의 스킬이 이미 있어요: Other"},
      {.label = "bad folder", .folder = "../x", .error = "잘못된 스킬 폴더 이름이에요: \"../x\""},
      {.label = "hidden folder",
       .folder = ".trash",
       .error = "잘못된 스킬 폴더 이름이에요: \".trash\""},
      {.label = "missing skill",
       .folder = "Nope",
       .error = "고칠 스킬을 읽지 못했어요: 이 폴더에 SKILL.md 가 없어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SaveError(c.folder, c.name, c.description, c.body), c.error);
  }
  // Still just "Other": none of the refused saves left a skill behind.
  EXPECT_EQ(Scan(root(), kSourceLibrary).skills.size(), 1u);
  EXPECT_EQ(folder, "Other");

  // A default Library has an empty path. The other arguments are valid, so the save gets as far as
  // the check for a known location.
  Library unknown;
  auto saved = unknown.Save("", "x", "d", "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "스킬 보관함 위치를 알 수 없어요");
}

TEST_F(LibraryTest, SaveLimitsAreInclusive) {
  // 1024 three-byte characters are 3072 bytes, so this also fails if the description were measured
  // in bytes.
  EXPECT_EQ(SaveError("", "Long", Repeat("\xEA\xB0\x80", 1024), std::string(512 * 1024, 'x')),
            "(saved)");
}

TEST_F(LibraryTest, SameNameTwiceAndTakenFolders) {
  EXPECT_EQ(Create("Test"), "Test");
  EXPECT_EQ(SaveError("", "Test", "d", "b"), "같은 이름의 스킬이 이미 있어요: Test");

  fs::create_directories(root() / "Fresh");  // an unrelated folder without SKILL.md
  // Neither entry is a skill, so no name clashes, yet both occupy a folder name: "Fresh" and
  // "Fresh-2" are taken and the save ends up in "Fresh-3".
  WriteFile(root() / "Fresh-2", "a file takes the name too");
  EXPECT_EQ(Create("Fresh"), "Fresh-3");
}

// Names that differ only in marks the folder name drops all want the folder "Notes". Saved at
// once, each must still get a folder of its own: two sharing one would lose a skill.
TEST_F(LibraryTest, SavesAtOnceNeverShareAFolder) {
  // None of these marks is forbidden in a skill name, so all twelve pass ValidateName and compete
  // for the same folder.
  const std::vector<std::string> names = {
      "Notes!", "Notes~", "Notes#", "Notes@", "Notes%", "Notes^",
      "Notes&", "Notes=", "Notes+", "Notes,", "Notes;", "Notes:"};
  for (int round = 0; round < 10; ++round) {
    // A new path for each round, so the savers also race to create the library folder itself.
    Library library(tmp_.path / fmt::format("round-{}", round));
    // Holds the threads until all have arrived, so that their looks for a free folder overlap as
    // much as possible.
    std::latch start(static_cast<std::ptrdiff_t>(names.size()));
    // Sized before the threads start; each one writes only its own element, so no lock is needed.
    std::vector<std::string> errors(names.size());
    {
      // Declared in an inner block because the destructor of jthread joins: after the block every
      // save has finished and errors can be read.
      std::vector<std::jthread> savers;
      for (std::size_t i = 0; i < names.size(); ++i) {
        savers.emplace_back([&, i] {
          start.arrive_and_wait();
          auto saved = library.Save("", names[i], "d", "Body of " + names[i]);
          if (!saved) errors[i] = saved.error().message();
        });
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(errors[i], "") << names[i];
    std::set<std::string> found;
    for (const Skill& sk : Scan(library.path(), kSourceLibrary).skills) {
      // Body and name were written together, so a mismatch would reveal that two saves mixed in
      // one folder.
      EXPECT_EQ(sk.body, "Body of " + sk.name);
      found.insert(sk.name);
    }
    ASSERT_EQ(found, std::set<std::string>(names.begin(), names.end())) << "round " << round;
  }
}

TEST_F(LibraryTest, FolderNamesRunOut) {
  WriteFile(root() / "Busy", "");
  // With "Busy" itself this occupies 999 names, exactly those freeFolder tries. They are plain
  // files, so the refusal comes from the lack of a folder and not from a name clash.
  for (int n = 2; n <= 999; ++n) WriteFile(root() / fmt::format("Busy-{}", n), "");
  EXPECT_EQ(SaveError("", "Busy", "d", "b"), "스킬 폴더 이름을 정하지 못했어요");
}

TEST_F(LibraryTest, LibraryThatCannotBeMade) {
  // A regular file stands where a parent folder is needed, so the library folder cannot be created
  // whatever rights the test runs with.
  WriteFile(tmp_.path / "file", "not a folder");
  auto saved = Library(tmp_.path / "file/skills").Save("", "x", "d", "b");
  ASSERT_FALSE(saved);
  // Only the start is compared, since the rest is the system's own description of the failure.
  EXPECT_TRUE(saved.error().message().starts_with("스킬 폴더를 만들지 못했어요: "))
      << saved.error().message();
}

TEST_F(LibraryTest, EditKeepsFolderAndHeader) {
  std::string a = Create("Alpha");
  std::string b = Create("Beta");
  // Written by hand to get what Save alone would not produce: extra keys, a comment, a nested
  // value and a description placed last. The edit must change the description and body and leave
  // the rest in its order.
  WriteFile(root() / a / "SKILL.md",
            "---\nlicense: MIT\nname: Alpha\n# keep me\nmetadata:\n  owner: me\ndescription: old\n"
            "---\nold body\n");

  // Keeping its own name passes the clash check; taking another skill's does not.
  auto same = lib().Save(a, "Alpha", "  new desc  ", "new body");
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_TRUE(same->before);
  EXPECT_EQ(same->before->description, "old");
  EXPECT_EQ(same->before->body, "old body");
  EXPECT_EQ(Contents(root() / a / "SKILL.md"),
            "---\nlicense: MIT\nname: Alpha\n# keep me\nmetadata:\n  owner: me\n"
            "description: new desc\n---\n\nnew body\n");
  EXPECT_EQ(SaveError(a, "Beta", "d", "b"), "같은 이름의 스킬이 이미 있어요: Beta");

  // The folder keeps the name "Alpha" although the skill is now "Gamma". The skill name "Alpha" is
  // free again, but its folder is not, so the next skill of that name goes to "Alpha-2".
  auto renamed = lib().Save(a, "Gamma", "d", "b");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->before->name, "Alpha");
  EXPECT_EQ(renamed->skill.name, "Gamma");
  EXPECT_EQ(lib().FolderOf(renamed->skill.dir), a);
  EXPECT_EQ(Create("Alpha"), "Alpha-2");  // the old folder still holds Gamma
}

TEST_F(LibraryTest, DirAndFolderOf) {
  // Dir only builds the path. Neither the folder nor the library exists in this test.
  EXPECT_EQ(*lib().Dir("x"), root() / "x");
  EXPECT_EQ(lib().FolderOf(root() / "x"), "x");
  EXPECT_EQ(lib().FolderOf((root() / "x").string() + "/"), "x");
  // Normalized as text: "a" does not exist, and the result is still "x".
  EXPECT_EQ(lib().FolderOf(root() / "a/../x"), "x");
  EXPECT_EQ(lib().FolderOf(root() / "x/y"), "");
  EXPECT_EQ(lib().FolderOf(root()), "");
  EXPECT_EQ(lib().FolderOf(root() / ".trash"), "");
  EXPECT_EQ(lib().FolderOf(tmp_.path / "x"), "");
  EXPECT_EQ(lib().FolderOf("x"), "");
  EXPECT_EQ(Library().FolderOf(root() / "x"), "");
  // A library path ending in a slash must name the same library.
  EXPECT_EQ(Library(root().string() + "/").FolderOf(root() / "x"), "x");
  // The last entry needs its length given, or the string would end at the NUL and become the valid
  // name "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", ".x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    auto d = lib().Dir(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().message().starts_with("잘못된 스킬 폴더 이름이에요: ")) << bad;
  }
}

TEST_F(LibraryTest, DeleteMovesToTrashWithoutLosingASkill) {
  std::regex stamped(R"(Test-\d{8}-\d{6}(-\d+)?)");
  std::set<std::string> bodies;
  // Creating "Test" again works each time because the deleted skill has left both the folder name
  // and the scan.
  for (int i = 0; i < 3; ++i) {  // usually within one second, so the names clash
    std::string body = fmt::format("version {}", i);
    ASSERT_EQ(Create("Test", body), "Test");
    ASSERT_TRUE(lib().Delete("Test"));
    EXPECT_FALSE(fs::exists(root() / "Test"));
    bodies.insert(body);
  }
  // Collected by body, since the trashed folders differ only in stamp and number. If one delete
  // had replaced another, a body would be missing from the set.
  std::set<std::string> trashed;
  for (const auto& e : fs::directory_iterator(root() / ".trash")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, stamped)) << name;
    auto skill = Load(e.path(), kSourceLibrary, root());
    ASSERT_TRUE(skill);
    trashed.insert(skill->body);
  }
  EXPECT_EQ(trashed, bodies);
  // The trash is invisible to scans.
  EXPECT_TRUE(Scan(root(), kSourceLibrary).skills.empty());
}

TEST_F(LibraryTest, DeleteAppendsANumberOnAClash) {
  Create("Test");
  // Occupy the plain names for the next seconds, so the delete must number its folder.
  auto now = std::time(nullptr);
  // The delete takes its stamp at some later second, so two minutes' worth of names are occupied
  // in advance. They use the same local time and format as the library; otherwise they would not
  // clash.
  for (int s = 0; s < 120; ++s) {
    std::time_t t = now + s;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    MakeSkill(root() / ".trash" / fmt::format("Test-{}", buf), "older");
  }
  auto before = Snapshot(root() / ".trash");
  ASSERT_TRUE(lib().Delete("Test"));
  auto after = Snapshot(root() / ".trash");
  std::vector<std::string> added;
  for (const auto& p : after) {
    if (!before.contains(p)) added.push_back(p);
  }
  for (const auto& p : before) EXPECT_TRUE(after.contains(p)) << p;  // nothing replaced
  ASSERT_FALSE(added.empty());
  // The set is sorted and a folder's entry is the start of the entries below it, so the first
  // addition is the folder itself. Its "-2" shows that the second attempt succeeded.
  EXPECT_TRUE(std::regex_match(added.front(), std::regex(R"(Test-\d{8}-\d{6}-2/)")))
      << added.front();
}

TEST_F(LibraryTest, DeleteRefusals) {
  EXPECT_EQ(lib().Delete("Nope").error().message(), "그런 스킬이 없어요");
  // A folder without SKILL.md is no skill and must not be moved.
  fs::create_directories(root() / "Bare");
  EXPECT_EQ(lib().Delete("Bare").error().message(), "그런 스킬이 없어요");
  EXPECT_EQ(lib().Delete("../x").error().message(), "잘못된 스킬 폴더 이름이에요: \"../x\"");
  EXPECT_EQ(Library().Delete("x").error().message(), "스킬 보관함 위치를 알 수 없어요");

  // A trash that is a link would carry the skill out of the library.
  std::string folder = Create("Kept");
  fs::create_directories(tmp_.path / "away");
  // The link leads to a real, writable folder, so a delete that followed it would succeed; the
  // checks below show that the skill stayed and nothing arrived there.
  fs::create_directory_symlink(tmp_.path / "away", root() / ".trash");
  EXPECT_FALSE(lib().Delete(folder));
  EXPECT_TRUE(fs::exists(root() / folder / "SKILL.md"));
  EXPECT_TRUE(fs::is_empty(tmp_.path / "away"));
}

// A skill with files, a link to a folder inside it, links leading out, and a folder outside
// the library that must never be touched.
class SkillFilesTest : public LibraryTest {
 protected:
  void SetUp() override {
    folder_ = Create("Files");
    dir_ = root() / folder_;
    WriteFile(dir_ / "x", "x text");
    WriteFile(dir_ / "docs/guide.md", "guide");
    WriteFile(outside() / "secret.txt", "secret");
    // This link stays within the skill and is refused all the same, since confine takes no link at
    // all.
    fs::create_directory_symlink(dir_ / "docs", dir_ / "inner-link");
    fs::create_directory_symlink(outside(), dir_ / "out-dir");
    fs::create_symlink(outside() / "secret.txt", dir_ / "out-file.txt");
  }
  fs::path outside() const { return tmp_.path / "outside"; }

  std::string folder_;
  fs::path dir_;
};

TEST_F(SkillFilesTest, HostilePathsAreRefused) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The messages show the path trimmed and with "/" for "\", as confine saw it. "out-dir/new.txt"
  // does not exist, but the link before it is reached first. "sub/./../.." comes down to ".."
  // although it starts with a normal name.
  const Case cases[] = {
      {"", "스킬 폴더 안의 상대 경로여야 해요: \"\""},
      {"  ", "스킬 폴더 안의 상대 경로여야 해요: \"\""},
      {"/etc/passwd", "스킬 폴더 안의 상대 경로여야 해요: \"/etc/passwd\""},
      {"\\etc\\passwd", "스킬 폴더 안의 상대 경로여야 해요: \"/etc/passwd\""},
      {"C:x", "스킬 폴더 안의 상대 경로여야 해요: \"C:x\""},
      {"c:/x", "스킬 폴더 안의 상대 경로여야 해요: \"c:/x\""},
      {"~/x", "스킬 폴더 안의 상대 경로여야 해요: \"~/x\""},
      {std::string("a\0b", 3), "스킬 폴더 안의 상대 경로여야 해요: \"a\\x00b\""},
      {".", "스킬 폴더 밖을 가리켜요: \".\""},
      {"..", "스킬 폴더 밖을 가리켜요: \"..\""},
      {"../x", "스킬 폴더 밖을 가리켜요: \"../x\""},
      {"a/../../x", "스킬 폴더 밖을 가리켜요: \"a/../../x\""},
      {"..\\..\\x", "스킬 폴더 밖을 가리켜요: \"../../x\""},
      {"sub/./../..", "스킬 폴더 밖을 가리켜요: \"sub/./../..\""},
      {".git/config", "숨은 파일은 다루지 않아요: \".git/config\""},
      {"a/.env", "숨은 파일은 다루지 않아요: \"a/.env\""},
      {"out-file.txt", "스킬 폴더 밖을 가리켜요: \"out-file.txt\""},
      {"out-dir/secret.txt", "스킬 폴더 밖을 가리켜요: \"out-dir/secret.txt\""},
      {"out-dir/new.txt", "스킬 폴더 밖을 가리켜요: \"out-dir/new.txt\""},
      {"inner-link/guide.md", "스킬 폴더 밖을 가리켜요: \"inner-link/guide.md\""},
  };
  auto outside_before = Snapshot(outside());
  auto skill_before = Snapshot(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Reading, writing and removing all go through confine, so one table with the same messages
    // serves the three of them.
    auto read = ReadFile(dir_, c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    auto write = lib().WriteFile(folder_, c.path, "overwritten", false);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), c.error);
    auto remove = lib().RemoveFile(folder_, c.path);
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error().message(), c.error);
  }
  EXPECT_EQ(Snapshot(outside()), outside_before);
  // Also shows that a refused write had not yet begun to create parent folders.
  EXPECT_EQ(Snapshot(dir_), skill_before);
}

TEST_F(SkillFilesTest, ReadFile) {
  EXPECT_EQ(*ReadFile(dir_, "x"), "x text");
  // There is no folder "sub": the path is cleaned as text before the disk is consulted, and the
  // white space around it is trimmed.
  EXPECT_EQ(*ReadFile(dir_, " sub/../x "), "x text");
  EXPECT_EQ(*ReadFile(dir_, "docs\\guide.md"), "guide");
  EXPECT_TRUE(ReadFile(dir_, "SKILL.md")->starts_with("---\nname: Files\n"));

  // The length is given because the data holds NULs. Its first byte cannot start a UTF-8
  // character, so the encoding check refuses it.
  WriteFile(dir_ / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // Valid UTF-8 throughout, so only the separate test for NUL can refuse this one.
  WriteFile(dir_ / "nul.txt", std::string("text\0more", 9));
  WriteFile(dir_ / "big.md", std::string(512 * 1024 + 1, 'x'));
  WriteFile(dir_ / "edge.md", std::string(512 * 1024, 'x'));
  ::mkfifo((dir_ / "pipe").c_str(), 0644);
  struct Case {
    std::string path;
    std::string error;
  };
  // "x/below" treats a file as a folder, and the open fails with ENOTDIR. For "pipe" nobody
  // writes, so an open without O_NONBLOCK would hang the test at this point.
  const Case cases[] = {
      {"image.png", "글 파일이 아니라 보여 줄 수 없어요: image.png"},
      {"nul.txt", "글 파일이 아니라 보여 줄 수 없어요: nul.txt"},
      {"big.md", "파일이 너무 커요(512KB 초과): big.md"},
      {"missing.md", "그런 파일이 없어요: missing.md"},
      {"x/below", "그런 파일이 없어요: x/below"},
      {"docs", "그런 파일이 없어요: docs"},
      {"pipe", "그런 파일이 없어요: pipe"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(dir_, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(ReadFile(dir_, "edge.md")->size(), 512u * 1024);
  EXPECT_EQ(ReadFile(tmp_.path / "gone", "x").error().message(), "스킬 폴더를 찾지 못했어요");
}

TEST_F(SkillFilesTest, SkillFileThatIsALinkIsNoSkill) {
  fs::path linked = root() / "Linked";
  fs::create_directories(linked);
  MakeSkill(outside() / "real", "Real");
  // The link leads to a complete skill, so following it would make every call below work.
  fs::create_symlink(outside() / "real/SKILL.md", linked / "SKILL.md");
  // ReadFile meets the link in confine and says so; the calls on the library stop earlier, where a
  // linked SKILL.md does not count as a skill.
  EXPECT_EQ(ReadFile(linked, "SKILL.md").error().message(),
            "스킬 폴더 밖을 가리켜요: \"SKILL.md\"");
  EXPECT_EQ(lib().WriteFile("Linked", "a.txt", "x", false).error().message(), "그런 스킬이 없어요");
  EXPECT_EQ(lib().AddFile("Linked", outside() / "secret.txt").error().message(),
            "그런 스킬이 없어요");
  EXPECT_EQ(lib().Delete("Linked").error().message(), "그런 스킬이 없어요");
  EXPECT_EQ(lib().Save("Linked", "x", "d", "b").error().message(),
            "고칠 스킬을 읽지 못했어요: 이 폴더에 SKILL.md 가 없어요");
  EXPECT_FALSE(fs::exists(linked / "a.txt"));
  EXPECT_EQ(Contents(outside() / "real/SKILL.md"), testing::SkillText("Real"));
}

TEST_F(SkillFilesTest, WriteFile) {
  ASSERT_TRUE(lib().WriteFile(folder_, "scripts/run.sh", "#!/bin/sh\n", true));
  EXPECT_EQ(Contents(dir_ / "scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(dir_ / "scripts"), 0755u);
  // An exact 0755 rather than a mode reduced by the umask; the plain file below gets 0644 in the
  // same way.
  EXPECT_EQ(Mode(dir_ / "scripts/run.sh"), 0755u);
  ASSERT_TRUE(lib().WriteFile(folder_, "x", "replaced", false));
  EXPECT_EQ(Contents(dir_ / "x"), "replaced");
  EXPECT_EQ(Mode(dir_ / "x"), 0644u);

  // A planted temporary beside the target does not redirect the write.
  fs::create_symlink(outside() / "secret.txt", dir_ / "notes.md.tmp");
  ASSERT_TRUE(lib().WriteFile(folder_, "notes.md", "notes", false));
  EXPECT_EQ(Contents(dir_ / "notes.md"), "notes");
  EXPECT_EQ(Contents(outside() / "secret.txt"), "secret");

  ASSERT_TRUE(lib().WriteFile(folder_, "edge.md", std::string(512 * 1024, 'x'), false));
  struct Case {
    std::string folder;
    std::string path;
    std::string content = "x";
    std::string error;
  };
  // Three spellings lead to SKILL.md, two of them only after cleaning. The cases leave out content
  // where it plays no part, so the default "x" keeps the size check quiet.
  const Case cases[] = {
      {.folder = folder_,
       .path = "SKILL.md",
       .error = "SKILL.md 는 스킬 저장으로만 고칠 수 있어요"},
      {.folder = folder_,
       .path = "./SKILL.md",
       .error = "SKILL.md 는 스킬 저장으로만 고칠 수 있어요"},
      {.folder = folder_,
       .path = "a/../SKILL.md",
       .error = "SKILL.md 는 스킬 저장으로만 고칠 수 있어요"},
      {.folder = folder_,
       .path = "big.md",
       .content = std::string(512 * 1024 + 1, 'x'),
       .error = "파일이 너무 커요(512KB 초과): big.md"},
      {.folder = "Nope", .path = "a.txt", .error = "그런 스킬이 없어요"},
      {.folder = "../Files", .path = "a.txt", .error = "잘못된 스킬 폴더 이름이에요: \"../Files\""},
  };
  for (const auto& c : cases) {
    auto st = lib().WriteFile(c.folder, c.path, c.content, false);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "big.md"));
  EXPECT_TRUE(Contents(dir_ / "SKILL.md").starts_with("---\nname: Files\n"));
}

TEST_F(SkillFilesTest, RemoveFile) {
  ASSERT_TRUE(lib().RemoveFile(folder_, "docs/guide.md"));
  EXPECT_FALSE(fs::exists(dir_ / "docs/guide.md"));
  EXPECT_TRUE(fs::is_directory(dir_ / "docs"));  // emptied folders stay
  struct Case {
    std::string path;
    std::string error;
  };
  // "docs" is now empty and is still not removed as a file. The guide was removed above, so a
  // second removal reports it missing.
  const Case cases[] = {
      {"SKILL.md", "SKILL.md 는 지울 수 없어요 — 스킬을 지우려면 스킬 삭제를 쓰세요"},
      {"./SKILL.md", "SKILL.md 는 지울 수 없어요 — 스킬을 지우려면 스킬 삭제를 쓰세요"},
      {"docs", "그런 파일이 없어요: docs"},
      {"docs/guide.md", "그런 파일이 없어요: docs/guide.md"},
  };
  for (const auto& c : cases) {
    auto st = lib().RemoveFile(folder_, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(fs::exists(dir_ / "SKILL.md"));
}

TEST_F(SkillFilesTest, AddFileCopiesAFile) {
  fs::path src = tmp_.path / "pick/tool.py";
  WriteFile(src, "print(1)\n");
  // The source is 0700 but the copy is expected to be 0644: a single added file does not take over
  // its source's mode, unlike files copied with a folder.
  fs::permissions(src, fs::perms::owner_all);
  auto added = lib().AddFile(folder_, src);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, std::vector<std::string>{"tool.py"});
  EXPECT_EQ(Contents(dir_ / "tool.py"), "print(1)\n");
  EXPECT_EQ(Mode(dir_ / "tool.py"), 0644u);

  WriteFile(src, "print(2)\n");  // replaces the file of that name
  ASSERT_TRUE(lib().AddFile(folder_, src));
  EXPECT_EQ(Contents(dir_ / "tool.py"), "print(2)\n");
}

TEST_F(SkillFilesTest, AddFileCopiesAFolderWithoutHiddenParts) {
  fs::path src = tmp_.path / "pick/refs";
  WriteFile(src / "a.md", "a");
  WriteFile(src / "sub/b.md", "bb");
  WriteFile(src / ".git/config", "hidden");
  WriteFile(src / ".env", "KEY=1");
  WriteFile(src / "node_modules/x/index.js", "");
  // "d1" to "d6" hold five slashes and are still copied; "d7" brings a sixth and is left out
  // together with its file.
  WriteFile(src / "d1/d2/d3/d4/d5/d6/deep.md", "six levels");
  WriteFile(src / "d1/d2/d3/d4/d5/d6/d7/deeper.md", "seven levels");
  fs::create_symlink(outside() / "secret.txt", src / "secret-link.txt");
  fs::create_directory_symlink(outside(), src / "outside-link");
  ::mkfifo((src / "pipe").c_str(), 0644);
  // The trailing slash must not empty the name: the target is still "refs".
  auto added = lib().AddFile(folder_, src.string() + "/");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, std::vector<std::string>{"refs/ (파일 3개)"});
  // Compares the whole tree, so hidden entries, links, the pipe, node_modules and even an empty
  // "d7" would show up as extras. The three files counted above are a.md, b.md and deep.md.
  EXPECT_EQ(
      Snapshot(dir_ / "refs"),
      (std::set<std::string>{"a.md = a", "sub/", "sub/b.md = bb", "d1/", "d1/d2/", "d1/d2/d3/",
                             "d1/d2/d3/d4/", "d1/d2/d3/d4/d5/", "d1/d2/d3/d4/d5/d6/",
                             "d1/d2/d3/d4/d5/d6/deep.md = six levels"}));

  // Adding again merges into the folder.
  WriteFile(src / "c.md", "c");
  // Four, not one: the three files from before are copied over again and counted along with the
  // new one.
  ASSERT_EQ(*lib().AddFile(folder_, src), std::vector<std::string>{"refs/ (파일 4개)"});
  EXPECT_EQ(Contents(dir_ / "refs/c.md"), "c");
}

TEST_F(SkillFilesTest, AddFileRefusals) {
  WriteFile(tmp_.path / "pick/.hidden", "x");
  WriteFile(tmp_.path / "pick/SKILL.md", "x");
  fs::create_symlink(outside() / "secret.txt", tmp_.path / "pick/link.txt");
  ASSERT_EQ(::mkfifo((tmp_.path / "pick/pipe").c_str(), 0644), 0);
  WriteFile(tmp_.path / "pick/huge.bin", "");
  // Sets the size to one byte over the limit without writing 20 MB of data.
  fs::resize_file(tmp_.path / "pick/huge.bin", 20 * 1024 * 1024 + 1);
  struct Case {
    std::string folder;
    fs::path source;
    std::string error;
  };
  // The first case pairs a missing skill with a file that is too large and expects the message
  // about the skill, which fixes the order of the checks. The link leads to a readable file and is
  // refused only for being a link.
  const Case cases[] = {
      {"Nope", tmp_.path / "pick/huge.bin", "그런 스킬이 없어요"},
      {folder_, tmp_.path / "pick/missing",
       "고른 파일을 읽지 못했어요: " + (tmp_.path / "pick/missing").string()},
      {folder_, tmp_.path / "pick/link.txt",
       "고른 파일을 읽지 못했어요: " + (tmp_.path / "pick/link.txt").string()},
      {folder_, tmp_.path / "pick/pipe",
       "고른 파일을 읽지 못했어요: " + (tmp_.path / "pick/pipe").string()},
      {folder_, tmp_.path / "pick/.hidden", "이 이름으로는 넣을 수 없어요: .hidden"},
      {folder_, tmp_.path / "pick/SKILL.md", "이 이름으로는 넣을 수 없어요: SKILL.md"},
      {folder_, tmp_.path / "pick/huge.bin", "파일이 너무 커요(20MB 초과)"},
  };
  for (const auto& c : cases) {
    auto r = lib().AddFile(c.folder, c.source);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "huge.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "link.txt"));
}

TEST_F(SkillFilesTest, AddFolderLimits) {
  fs::path many = tmp_.path / "many";
  // The numbers are padded to three digits, so the order by name is the order of the loop, f000 to
  // f500.
  for (int i = 0; i < 501; ++i) WriteFile(many / fmt::format("f{:03}.md", i), "x");
  auto r = lib().AddFile(folder_, many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "파일이 너무 많아요(500개 초과)");
  EXPECT_EQ(ListFiles(dir_ / "many").files.size(), 300u);  // the listing stops at 300
  int copied = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "many")) copied += e.is_regular_file();
  // The copy stops at the 501st file and keeps the ones before it; a failed folder copy is not
  // rolled back.
  EXPECT_EQ(copied, 500);

  fs::path heavy = tmp_.path / "heavy";
  // Each file fits the 20 MB limit alone, but together they reach 22 MB. Entries are taken in name
  // order, so a.bin is copied first and b.bin is the one refused.
  for (const char* name : {"a.bin", "b.bin"}) {
    WriteFile(heavy / name, "");
    fs::resize_file(heavy / name, 11 * 1024 * 1024);
  }
  r = lib().AddFile(folder_, heavy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "스킬이 너무 커요(20MB 초과)");
  EXPECT_TRUE(fs::exists(dir_ / "heavy/a.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "heavy/b.bin"));
}

TEST_F(SkillFilesTest, AddFolderNeverWritesThroughALinkInTheTarget) {
  // The skill already has docs/ holding a link; a copy into docs/sub must not follow it.
  fs::create_directory_symlink(outside(), dir_ / "docs/sub");
  // The folder name matches "docs" in the skill, so the copy merges there. The target itself
  // passes confine, and it is MakeDir that must stop at the link one level further down.
  fs::path src = tmp_.path / "pick/docs";
  WriteFile(src / "sub/secret.txt", "overwritten");
  WriteFile(src / "sub/new.txt", "planted");
  auto before = Snapshot(outside());
  auto r = lib().AddFile(folder_, src);
  EXPECT_FALSE(r);
  // An error alone would not be enough: the outside folder must hold neither the new file nor the
  // overwritten text.
  EXPECT_EQ(Snapshot(outside()), before);
}

}  // namespace
}  // namespace dovrik::skills
