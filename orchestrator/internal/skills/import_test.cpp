/*
 * Checks how Library previews and imports skills from folders, lone Markdown files and zip
 * archives, using real files in a temporary folder. A test builds a source, and PreviewImport
 * lists the skills found there, each under a rel path. Import takes the same source with a list of
 * those rel paths, and the tests then look both at its result and at what is on disk in the
 * library. The result of Import can hold finished skills and an error together. User messages are
 * compared as literal text, so rewording one in the library breaks tests here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skills/library.h"
#include "skills/scan.h"
#include "skills/skills_test_util.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::skills {
namespace {

namespace fs = std::filesystem;
using testing::MakeSkill;
using testing::SkillText;

// An entry for WriteZip. A name ending in "/" becomes a folder entry and its body goes unused.
// Names are stored as given, so tests can write "../" or backslashes into an archive.
struct ZipEntry {
  std::string name;
  std::string body;
  std::optional<mode_t> mode;  // Unix mode with its type bits; none: no Unix attributes
};

// Builds an archive at path, replacing an older one. It returns void because the ASSERT macros
// need that; a failure in here ends only this helper, and the calling test runs on.
void WriteZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it and
      // reads it only in zip_close, so entries must outlive that call. This is why the loop takes
      // references and not copies.
      zip_source_t* src = zip_source_buffer(za, e.body.data(), e.body.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (e.mode) {
      // Zip keeps the Unix mode in the upper 16 bits of the external attributes: S_IFREG | 0755 is
      // 0x81ED and is stored as 0x81ED0000. The type bits are what marks an entry as a link.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.mode) << 16);
    }
  }
  // The archive is written to disk only here, so this check also covers errors in reading the
  // bodies.
  ASSERT_EQ(zip_close(za), 0);
}

// Leftover temporary folders of imports in the library.
int ImportFolders(const fs::path& lib) {
  int n = 0;
  // A refused import may leave no library folder at all, and directory_iterator would throw on a
  // missing one.
  if (!fs::exists(lib)) return 0;
  for (const auto& e : fs::directory_iterator(lib)) {
    n += e.path().filename().string().starts_with(".import-");
  }
  return n;
}

// The rel paths in preview order, so comparing them checks the order as well as the content.
std::vector<std::string> Rels(const ImportPreview& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.rel);
  return out;
}

// Each test gets a fresh instance and so an empty library. Members are initialized in the order
// they are declared: tmp has to come first, as the paths are built from it, and lib_dir before
// lib. Nothing here creates src; tests that use it write into it first.
class ImportTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path lib_dir = tmp.path / "lib";
  Library lib{lib_dir};
  fs::path src = tmp.path / "src";
};

TEST_F(ImportTest, RefusedBeforeAnythingIsRead) {
  // The skill must really exist, so that the last case is refused for being inside the library and
  // not for being missing.
  MakeSkill(lib_dir / "mine", "mine");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"relative/path", "가져올 폴더나 파일의 전체 경로가 필요해요"},
      {"  ", "가져올 폴더나 파일의 전체 경로가 필요해요"},
      {(tmp.path / "missing").string(),
       "고른 경로를 읽지 못했어요: " + (tmp.path / "missing").string()},
      {lib_dir.string(), "이미 보관함 안에 있어요 — 다른 곳의 스킬을 골라 주세요"},
      {(lib_dir / "mine").string(), "이미 보관함 안에 있어요 — 다른 곳의 스킬을 골라 주세요"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(lib.PreviewImport(c.path), testkit::IsError(c.error)) << c.path;
  }
  testkit::WriteFile(tmp.path / "x.txt", "x");
  // The path exists and can be read; it is refused for its kind, and the message gives the file
  // name without its folder.
  EXPECT_THAT(lib.PreviewImport((tmp.path / "x.txt").string()),
              testkit::IsError("스킬 폴더 · SKILL.md · zip 만 가져올 수 있어요: x.txt"));
  testkit::WriteFile(tmp.path / "plain.md", "no header");
  EXPECT_THAT(lib.PreviewImport((tmp.path / "plain.md").string()),
              testkit::IsError("스킬 파일이 아니에요 — 머리말(---)에 name 과 description 이 "
                               "있어야 해요: plain.md"));
  // An empty selection is reported ahead of the bad header, although the same file was just
  // refused by the preview for that header.
  EXPECT_EQ(lib.Import((tmp.path / "plain.md").string(), {}).error->message(),
            "가져올 스킬을 고르지 않았어요");
}

// A chosen folder that is itself a skill is offered as ".". Its library folder is named after the
// source folder, with the space turned into a hyphen, not after the skill name "helper".
TEST_F(ImportTest, FolderWithItsOwnSkillFile) {
  fs::path one = tmp.path / "My Skill";
  MakeSkill(one, "helper");
  // Each file keeps its mode, whatever its name; only the owner may write the copy.
  const struct {
    std::string file;
    fs::perms source;
    // The expected mode is the source without group and other write, plus owner read and write:
    // 0664 loses 020 and gives 0644, while 0444 gains 0200 and gives 0644 too.
    mode_t copied;
  } modes[] = {
      {"tools/run.sh", fs::perms(0755), 0755}, {"bin/tool", fs::perms(0755), 0755},
      {"bin/own", fs::perms(0700), 0700},      {"notes.txt", fs::perms(0664), 0644},
      {"data.txt", fs::perms(0444), 0644},
  };
  for (const auto& m : modes) {
    testkit::WriteFile(one / m.file, "echo");
    // Set after writing, because the mode of a newly created file depends on the umask of the
    // process running the test.
    fs::permissions(one / m.file, m.source);
  }
  auto preview = lib.PreviewImport(one.string());
  ASSERT_THAT(preview, testkit::IsOk());
  ASSERT_EQ(Rels(*preview), std::vector<std::string>{"."});
  // The five files of the table and SKILL.md. The execs below are the three whose source mode has
  // an execute bit, sorted by path.
  EXPECT_EQ(preview->items[0].files, 6);
  EXPECT_EQ(preview->items[0].execs,
            (std::vector<std::string>{"bin/own", "bin/tool", "tools/run.sh"}));
  // Through SKILL.md itself, too.
  EXPECT_THAT(lib.PreviewImport((one / "SKILL.md").string()), testkit::IsOk());

  auto got = lib.Import(one.string(), {"."});
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_EQ(got.skills[0].dir, (lib_dir / "My-Skill").string());
  EXPECT_EQ(got.skills[0].source, "library");
  EXPECT_EQ(testkit::ReadFile(lib_dir / "My-Skill" / "tools" / "run.sh"), "echo");
  for (const auto& m : modes) {
    struct stat st {};
    ASSERT_EQ(::stat((lib_dir / "My-Skill" / m.file).c_str(), &st), 0) << m.file;
    EXPECT_EQ(st.st_mode & 0777, m.copied) << m.file;
  }
  EXPECT_EQ(ImportFolders(lib_dir), 0);
}

// A single Markdown file is imported as a skill of its own, with the extension matched in either
// case. The folder takes the file's stem, "notes", and not the header name "Notes"; the
// neighbouring other.txt stays behind.
TEST_F(ImportTest, LoneMarkdownFile) {
  testkit::WriteFile(src / "notes.MD",
                     "---\nname: Notes\ndescription: d\nextra: kept\n---\nBody\n");
  testkit::WriteFile(src / "other.txt", "not imported");
  auto preview = lib.PreviewImport((src / "notes.MD").string());
  ASSERT_THAT(preview, testkit::IsOk());
  ASSERT_EQ(preview->items.size(), 1u);
  EXPECT_EQ(preview->items[0].rel, ".");
  EXPECT_EQ(preview->items[0].files, 1);
  // The file is counted but its size is not: bytes is 0 although the file has text.
  EXPECT_EQ(preview->items[0].bytes, 0);

  // The only rel path a lone file offers is ".", so another one is answered with a request to
  // choose again, and the next call with "." still succeeds.
  EXPECT_EQ(lib.Import((src / "notes.MD").string(), {"a"}).error->message(),
            "가져올 스킬을 다시 골라 주세요");
  auto got = lib.Import((src / "notes.MD").string(), {"."});
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_EQ(got.skills[0].dir, (lib_dir / "notes").string());
  // A header key other than name and description must survive the import.
  EXPECT_NE(testkit::ReadFile(lib_dir / "notes" / "SKILL.md").find("extra: kept"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(lib_dir / "notes" / "other.txt"));
}

// An archive with the extension .skill is read like a .zip. The entries mix two skills with things
// that must not come through: a link, a .DS_Store file and a __MACOSX copy that would otherwise
// show up as a third skill. "b\SKILL.md" counts as folder b, so a backslash separates folders too.
TEST_F(ImportTest, ArchiveWithTwoSkills) {
  fs::path archive = tmp.path / "Tools.skill";
  WriteZip(archive, {
                        {.name = "a/", .mode = S_IFDIR | 0755},
                        {.name = "a/SKILL.md", .body = SkillText("alpha")},
                        {.name = "a/run.sh", .body = "echo", .mode = S_IFREG | 0755},
                        {.name = "a/data.txt", .body = "plain", .mode = S_IFREG | 0644},
                        {.name = "a/notes.md", .body = "text", .mode = S_IFREG | 0755},
                        {.name = "a/tool.py", .body = "print()", .mode = S_IFREG | 0644},
                        {.name = "a/link", .body = "/etc/passwd", .mode = S_IFLNK | 0777},
                        {.name = "a/.DS_Store", .body = "junk"},
                        {.name = "b\\SKILL.md", .body = SkillText("beta")},
                        {.name = "__MACOSX/a/SKILL.md", .body = SkillText("ghost")},
                    });
  auto preview = lib.PreviewImport(archive.string());
  ASSERT_THAT(preview, testkit::IsOk());
  EXPECT_EQ(Rels(*preview), (std::vector<std::string>{"a", "b"}));
  // SKILL.md, run.sh, data.txt, notes.md and tool.py are the five.
  EXPECT_EQ(preview->items[0].files, 5);  // no link, no .DS_Store
  // The list does not go by mode alone: tool.py is in it with 0644, while data.txt with the same
  // mode is not. notes.md is in it for its 0755, whatever its extension.
  EXPECT_EQ(preview->items[0].execs, (std::vector<std::string>{"notes.md", "run.sh", "tool.py"}));
  // A preview must clean up after itself just as an import does.
  EXPECT_EQ(ImportFolders(lib_dir), 0);

  auto got = lib.Import(archive.string(), {"a", "b"});
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.skills.size(), 2u);
  EXPECT_EQ(got.skills[0].name, "alpha");
  // Library copies keep the modes the archive gave them: its skill may say "run ./run.sh".
  const struct {
    std::string file;
    mode_t mode;
  } modes[] = {{"run.sh", 0755}, {"data.txt", 0644}, {"notes.md", 0755}, {"tool.py", 0644}};
  // Being listed in execs changes nothing on disk: tool.py is still 0644 after the import.
  for (const auto& m : modes) {
    struct stat st {};
    ASSERT_EQ(::stat((lib_dir / "a" / m.file).c_str(), &st), 0) << m.file;
    EXPECT_EQ(st.st_mode & 0777, m.mode) << m.file;
  }
  EXPECT_FALSE(fs::exists(lib_dir / "a" / "link"));
  EXPECT_EQ(ImportFolders(lib_dir), 0);
}

// A skill at the root of an archive has no folder name of its own, so the stem of the archive is
// used: "Deploy Helper.zip" becomes Deploy-Helper, although the skill is called "deploy".
TEST_F(ImportTest, ArchiveSkillAtTheRootIsNamedAfterTheArchive) {
  fs::path archive = tmp.path / "Deploy Helper.zip";
  WriteZip(archive, {{.name = "SKILL.md", .body = SkillText("deploy")}});
  auto got = lib.Import(archive.string(), {"."});
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.skills.at(0).dir, (lib_dir / "Deploy-Helper").string());
}

// One bad entry refuses the whole archive, even when a good skill stands beside it as in the first
// case. Preview and Import must give the same message, and neither may leave a temporary folder.
TEST_F(ImportTest, HostileArchivesAreRefusedWhole) {
  std::vector<ZipEntry> many;
  // 2001 files are one more than the 2000 entries allowed.
  for (int i = 0; i < 2001; ++i) many.push_back({.name = "f" + std::to_string(i) + ".txt"});
  // Folders count too: a small archive of a great many of them is refused before anything is made.
  std::vector<ZipEntry> folders = {{.name = "s/SKILL.md", .body = SkillText("s")}};
  // With s/SKILL.md these 2000 folders also make 2001 entries, so the limit is passed only if
  // folders are counted.
  for (int i = 0; i < 2000; ++i) {
    folders.push_back({.name = "s/d" + std::to_string(i) + "/", .mode = S_IFDIR | 0755});
  }
  // Either body alone stays under the 20 MB limit, but two make 22 MiB, so the total has to be
  // counted. Zeros compress to almost nothing, which keeps the archive itself small.
  const std::string big(11 * 1024 * 1024, '\0');
  const struct {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"dot-dot",
       {{.name = "ok/SKILL.md", .body = SkillText("ok")}, {.name = "../evil.txt", .body = "x"}},
       R"(압축 파일에 밖으로 나가는 경로가 있어 풀지 않았어요: "../evil.txt")"},
      {"drive",
       {{.name = "C:/x", .body = "x"}},
       R"(압축 파일에 밖으로 나가는 경로가 있어 풀지 않았어요: "C:/x")"},
      {"absolute",
       {{.name = "/etc/x", .body = "x"}},
       R"(압축 파일에 밖으로 나가는 경로가 있어 풀지 않았어요: "/etc/x")"},
      {"backslashes",
       {{.name = "a\\..\\..\\x", .body = "x"}},
       R"(압축 파일에 밖으로 나가는 경로가 있어 풀지 않았어요: "a\\..\\..\\x")"},
      {"too many files", many, "압축 파일 안의 파일이 너무 많아요"},
      {"too many folders", folders, "압축 파일 안의 파일이 너무 많아요"},
      {"inflates too far",
       {{.name = "s/SKILL.md", .body = SkillText("s")},
        {.name = "s/one.bin", .body = big},
        {.name = "s/two.bin", .body = big}},
       "압축을 풀면 너무 커요(20MB 초과)"},
  };
  for (const auto& c : cases) {
    fs::path archive = tmp.path / (c.name + ".zip");
    WriteZip(archive, c.entries);
    // Shows that the size of the archive on disk cannot be the reason for a refusal: each one is
    // below 1 MiB.
    EXPECT_LT(fs::file_size(archive), 1u << 20) << c.name;
    EXPECT_THAT(lib.PreviewImport(archive.string()), testkit::IsError(c.error)) << c.name;
    auto got = lib.Import(archive.string(), {"."});
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->message(), c.error) << c.name;
    EXPECT_EQ(ImportFolders(lib_dir), 0) << c.name;
  }
  // Where "../evil.txt" would land if it were unpacked from a folder beside the library or from
  // one inside it.
  EXPECT_FALSE(fs::exists(tmp.path / "evil.txt"));
  EXPECT_FALSE(fs::exists(lib_dir / "evil.txt"));

  testkit::WriteFile(tmp.path / "broken.zip", "not a zip");
  EXPECT_THAT(lib.PreviewImport((tmp.path / "broken.zip").string()),
              testkit::IsError("압축 파일을 열지 못했어요: broken.zip"));
}

// The entry count is taken from the archive's end record before the archive is opened: these
// claim more entries than allowed over a central directory that is not there, which opening would
// report as a damaged archive instead.
TEST_F(ImportTest, AnArchiveClaimingTooManyEntriesIsRefusedBeforeItIsOpened) {
  // The low bytes of v, least significant first, as zip stores numbers: le(2001, 2) gives D1 07.
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  // The 22-byte end record: two disk numbers, the entry count for this disk and in total, the size
  // and offset of the central directory, and an empty comment. The claimed 1000 bytes of directory
  // at offset 4 do not fit in a file this short.
  auto end_record = [&](std::uint64_t count) {
    return std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
           le(1000, 4) + le(4, 4) + le(0, 2);
  };
  const std::string head = std::string("PK\x03\x04", 4) + std::string(200, 'x');
  std::string zip64 = head;
  // Taken before the record is appended, since the locator further down must point at its first
  // byte, here 4 + 200 = 204.
  const std::size_t end64_at = zip64.size();
  // The zip64 end record holds its counts in 8 bytes. Its size field leaves out the signature and
  // itself: 56 - 12 = 44.
  zip64 += std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
           le(200000, 8) + le(200000, 8) + le(1000, 8) + le(4, 8);
  zip64 += std::string("PK\x06\x07", 4) + le(0, 4) + le(end64_at, 8) + le(1, 4);
  // In the 16-bit field 0xFFFF means that the real count, here 200000, is in the zip64 record.
  zip64 += end_record(0xFFFF);
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"zip64 end record", zip64, "압축 파일 안의 파일이 너무 많아요"},
      {"end record", head + end_record(2001), "압축 파일 안의 파일이 너무 많아요"},
      {"end record within the limit", head + end_record(2000), "압축 파일을 열지 못했어요: "},
  };
  for (const auto& c : cases) {
    fs::path archive = tmp.path / (c.name + ".zip");
    testkit::WriteFile(archive, c.bytes);
    auto preview = lib.PreviewImport(archive.string());
    ASSERT_FALSE(preview.has_value()) << c.name;
    // Only the start is compared, because the last case names the archive after the colon. That
    // case sits exactly on the limit: 2000 passes the count check and fails later, at opening,
    // while 2001 is refused by the count.
    EXPECT_TRUE(preview.error().message().starts_with(c.error))
        << c.name << ": " << preview.error().message();
  }
}

// A preview offers at most 100 skills and ends its skipped list with an "…" entry when there are
// more. A skill whose name is not allowed is skipped with a reason and does not fail the preview;
// finding no skill at all does.
TEST_F(ImportTest, PreviewLimitsAndBadNames) {
  for (int i = 0; i < 150; ++i) {
    char name[16];
    // Zero padding makes name order and number order agree, s000 to s149, and puts "zz" after them
    // all.
    std::snprintf(name, sizeof name, "s%03d", i);
    MakeSkill(src / name, name);
  }
  MakeSkill(src / "zz", ".hidden-skill");
  auto preview = lib.PreviewImport(src.string());
  ASSERT_THAT(preview, testkit::IsOk());
  EXPECT_EQ(preview->items.size(), 100u);
  ASSERT_FALSE(preview->skipped.empty());
  EXPECT_EQ(preview->skipped.back().path, "…");
  EXPECT_EQ(preview->skipped.back().reason, "한 번에 100개까지만 보여 줘요");

  fs::path few = tmp.path / "few";
  MakeSkill(few / "ok", "ok");
  // The folder name is fine; it is the name in the header that starts with a dot.
  MakeSkill(few / "bad", ".hidden-skill");
  preview = lib.PreviewImport(few.string());
  ASSERT_THAT(preview, testkit::IsOk());
  EXPECT_EQ(Rels(*preview), std::vector<std::string>{"ok"});
  ASSERT_EQ(preview->skipped.size(), 1u);
  EXPECT_EQ(preview->skipped[0].path, "bad");
  EXPECT_EQ(preview->skipped[0].reason, "스킬 이름은 점(.)으로 시작할 수 없어요");

  fs::create_directories(tmp.path / "empty");
  EXPECT_THAT(lib.PreviewImport((tmp.path / "empty").string()),
              testkit::IsError("여기서 스킬을 찾지 못했어요 — SKILL.md 가 든 폴더여야 해요"));
}

// A replacement is decided by skill name, not by source folder: dep2 holds a skill called "deploy"
// and therefore takes over lib/deploy. The preview announces this through exists, and the
// replacement leaves one entry in .trash.
TEST_F(ImportTest, SameNameReplacesTheLibrarySkill) {
  MakeSkill(lib_dir / "deploy", "deploy", "old");
  MakeSkill(src / "dep2", "deploy", "new");
  auto preview = lib.PreviewImport(src.string());
  ASSERT_THAT(preview, testkit::IsOk());
  EXPECT_TRUE(preview->items.at(0).exists);
  auto got = lib.Import(src.string(), {"dep2"});
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.skills.at(0).dir, (lib_dir / "deploy").string());
  EXPECT_EQ(got.skills.at(0).description, "new");
  ASSERT_TRUE(fs::exists(lib_dir / ".trash"));
  EXPECT_EQ(std::distance(fs::directory_iterator(lib_dir / ".trash"), fs::directory_iterator{}), 1);
}

// Imports and saves that want the same folder at once: a save makes its folder before it writes
// the skill file, so an import that moved over a folder still empty would lose a skill to it.
// Every one must end in a folder of its own.
TEST_F(ImportTest, ImportsAndSavesAtOnceNeverReplaceAFolder) {
  constexpr int kEach = 6;
  // Names that differ only in their last character, so that the saves compete with the imports for
  // one folder name while each skill can still be told apart.
  const std::vector<std::string> saved_names = {"Notes!", "Notes~", "Notes#",
                                                "Notes@", "Notes%", "Notes^"};
  // A race shows up only with some timings, so it is tried repeatedly, each round on a library of
  // its own.
  for (int round = 0; round < 15; ++round) {
    Library library(tmp.path / ("round-" + std::to_string(round)));
    std::vector<fs::path> sources;
    for (int i = 0; i < kEach; ++i) {
      // Every source folder is called "Notes", under a parent of its own, but the skill names
      // differ, so no import is meant to replace another.
      fs::path from =
          tmp.path / ("src-" + std::to_string(round) + "-" + std::to_string(i)) / "Notes";
      MakeSkill(from, "Imported " + std::to_string(i), "imported");
      sources.push_back(from);
    }
    // Holds all twelve workers until the last has arrived, so that their calls overlap as far as
    // possible.
    std::latch start(2 * kEach);
    // One slot per worker, imports in 0 to 5 and saves in 6 to 11, so no two threads write the
    // same string and no lock is needed.
    std::vector<std::string> errors(2 * kEach);
    {
      // The inner block ends the life of the jthreads, which joins them. Only after that may
      // errors and the library folder be read.
      std::vector<std::jthread> workers;
      for (int i = 0; i < kEach; ++i) {
        // i is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the join.
        workers.emplace_back([&, i] {
          start.arrive_and_wait();
          auto got = library.Import(sources[i].string(), {"."});
          if (got.error) errors[i] = got.error->message();
        });
        workers.emplace_back([&, i] {
          start.arrive_and_wait();
          auto saved = library.Save("", saved_names[i], "saved", "Body");
          if (!saved) errors[kEach + i] = saved.error().message();
        });
      }
    }
    for (const auto& e : errors) EXPECT_EQ(e, "") << "round " << round;
    std::set<std::string> found;
    // Scanned from disk rather than taken from the results: a call may report success and its
    // skill still be overwritten by another worker. A lost skill shows as a missing name.
    for (const Skill& sk : Scan(library.path(), kSourceLibrary).skills) found.insert(sk.name);
    std::set<std::string> want(saved_names.begin(), saved_names.end());
    for (int i = 0; i < kEach; ++i) want.insert("Imported " + std::to_string(i));
    ASSERT_EQ(found, want) << "round " << round;
  }
}

// The preview counts files as far as the import copies them: a skill the import would refuse
// for its number of files is listed as skipped, with the import's reason, not offered.
TEST_F(ImportTest, PreviewSkipsASkillWithMoreFilesThanAnImportCopies) {
  MakeSkill(src / "big", "big");
  MakeSkill(src / "mid", "mid");
  // With SKILL.md this makes 501 files, one over the limit of 500; mid comes to 400 and stays
  // within it.
  for (int i = 0; i < 500; ++i) testkit::WriteFile(src / "big" / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 399; ++i) testkit::WriteFile(src / "mid" / ("f" + std::to_string(i)), "x");
  auto preview = lib.PreviewImport(src.string());
  ASSERT_THAT(preview, testkit::IsOk());
  EXPECT_EQ(Rels(*preview), std::vector<std::string>{"mid"});
  EXPECT_EQ(preview->items[0].files, 400);
  ASSERT_EQ(preview->skipped.size(), 1u);
  EXPECT_EQ(preview->skipped[0].path, "big");
  EXPECT_EQ(preview->skipped[0].reason, "파일이 너무 많아요(500개 초과)");
  auto got = lib.Import(src.string(), {"mid"});
  ASSERT_FALSE(got.error) << got.error->message();
}

// An import that fails while replacing a skill must leave the old one in place. That .trash does
// not exist shows the old folder is not moved away before the new copy is complete.
TEST_F(ImportTest, AFailedImportKeepsWhatItWouldReplace) {
  MakeSkill(lib_dir / "big", "big", "old");
  MakeSkill(src / "big", "big", "new");
  for (int i = 0; i < 501; ++i) testkit::WriteFile(src / "big" / ("f" + std::to_string(i)), "x");
  auto got = lib.Import(src.string(), {"big"});
  ASSERT_TRUE(got.error);
  // Import puts the rel path in front of the reason; a preview gives the same reason without it,
  // as its skipped entry has a path field.
  EXPECT_EQ(got.error->message(), "big: 파일이 너무 많아요(500개 초과)");
  EXPECT_NE(testkit::ReadFile(lib_dir / "big" / "SKILL.md").find("old"), std::string::npos);
  EXPECT_FALSE(fs::exists(lib_dir / ".trash"));
  EXPECT_EQ(ImportFolders(lib_dir), 0);
}

// Selections are handled in order and the first error does not undo earlier ones, so a caller has
// to look at skills even when error is set.
TEST_F(ImportTest, AnErrorKeepsTheSkillsBeforeIt) {
  MakeSkill(src / "a", "a");
  MakeSkill(src / "b", "b");
  // b is a real skill next to the chosen folder, so "../b" is refused for leaving that folder and
  // not for being absent.
  auto got = lib.Import((src / "a").string(), {".", "../b"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), R"(가져올 수 없는 경로예요: "../b")");
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_EQ(got.skills[0].name, "a");
  EXPECT_FALSE(fs::exists(lib_dir / "b"));

  got = lib.Import(src.string(), {"nothing"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "nothing: 이 폴더에 SKILL.md 가 없어요");
}

}  // namespace
}  // namespace dovrik::skills
