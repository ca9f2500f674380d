/*
 * Runs the unpacker on small archives built per test and checks both the result and the
 * surroundings. A fixture lays out a staging folder next to a pretend installed version, writes
 * the entries to a zip and unpacks them into staging. Tables of cases pair entries with a fragment
 * of the expected error, which shows which check refused them. Further tests cover the size and
 * count limits and a file that is not a zip.
 */
#include "updater/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "updater/testkit.h"

namespace dovrik::ui::update {
namespace {

namespace fs = std::filesystem;
using testkit::HasErrorSubstr;
using testkit::IsOk;

// Full st_mode values with the file type bits, because the unpacker tells files, folders and links
// apart by them.
constexpr mode_t kFile = 0100644, kExec = 0100755, kDir = 040755, kLink = 0120777;

// An install folder beside a staging folder: whatever an archive does, the neighbour must stay
// untouched.
struct Fixture {
  testkit::TempDir tmp;
  fs::path stage = tmp.path / "stage";
  fs::path neighbour = tmp.path / "installed";
  Fixture() {
    fs::create_directories(stage);
    fs::create_directories(neighbour);
    // NeighbourUntouched() compares against this exact content, so changing it here means changing
    // it there.
    testkit::WriteFile(neighbour / "ui", "old");
  }
  // Writes the zip beside the staging folder, not in it, so the stage starts with only what a test
  // planted. A failure to write the zip comes back as the status too, so the assertions see it.
  base::Status Unpack(const std::vector<ZipEntry>& entries, const UnpackLimits& limits = {}) {
    auto zip = tmp.path / "a.zip";
    if (auto s = WriteZip(zip, entries); !s) return s;
    return UnpackConfined(zip, stage, limits);
  }
  // The three expected entries are "stage", "installed" and "a.zip", so this holds only after
  // Unpack() has written the archive. A file that escaped into the parent would make it four, and
  // one added to the neighbour would break the count of one.
  bool NeighbourUntouched() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++n;
    return n == 3 && testkit::ReadFile(neighbour / "ui") == "old" &&
           std::distance(fs::directory_iterator(neighbour), fs::directory_iterator()) == 1;
  }
};

// Mixes a folder with its own entry, a file whose parents have none, a relative link and modes
// that need normalising.
TEST(Unpack, ReleaseLayout) {
  Fixture f;
  ASSERT_THAT(f.Unpack({
                  {.name = "ui", .data = "new ui", .mode = kExec},
                  {.name = "orchestrator", .data = "new orchestrator", .mode = kExec},
                  {.name = "agent/", .data = "", .mode = kDir},
                  {.name = "agent/bin/opencode", .data = "agent", .mode = 0100700},
                  {.name = "agent/README", .data = "text", .mode = 0100666},
                  {.name = "agent/current", .data = "bin/opencode", .mode = kLink},
                  {.name = "implicit/parent/file", .data = "", .mode = kFile},
              }),
              IsOk());
  EXPECT_EQ(testkit::ReadFile(f.stage / "ui"), "new ui");
  // Reading through the link returns the data of agent/bin/opencode, which shows that the target
  // resolves from the link's own folder.
  EXPECT_EQ(testkit::ReadFile(f.stage / "agent/current"), "agent");
  EXPECT_EQ(fs::read_symlink(f.stage / "agent/current"), "bin/opencode");
  EXPECT_TRUE(fs::is_regular_file(f.stage / "implicit/parent/file"));
  auto mode = [&](const char* p) { return fs::status(f.stage / p).permissions(); };
  EXPECT_EQ(mode("ui"), static_cast<fs::perms>(0755));
  // The archive says 0700 here and 0666 for the README; only the presence of an execute bit
  // survives.
  EXPECT_EQ(mode("agent/bin/opencode"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode("agent/README"), static_cast<fs::perms>(0644));
  EXPECT_TRUE(f.NeighbourUntouched());
}

// `want` tells the refusing step apart: a bad name fails before any folder is opened, while "폴더
// 열기" comes from walking the parents and "파일 만들기" from the exclusive create.
TEST(Unpack, HostileEntriesStayInside) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* want;
  } cases[] = {
      {"absolute name", {{.name = "/tmp/evil", .data = "x"}}, "항목 이름"},
      {"parent name", {{.name = "../installed/ui", .data = "x"}}, "항목 이름"},
      {"parent in the middle", {{.name = "a/../../installed/ui", .data = "x"}}, "항목 이름"},
      {"dot component", {{.name = "a/./b", .data = "x"}}, "항목 이름"},
      {"backslash", {{.name = "..\\installed\\ui", .data = "x"}}, "항목 이름"},
      {"empty component", {{.name = "a//b", .data = "x"}}, "항목 이름"},
      {"absolute link",
       {{.name = "l", .data = "/etc/passwd", .mode = kLink}},
       "밖을 가리키는 링크"},
      {"link upwards",
       {{.name = "l", .data = "../installed", .mode = kLink}},
       "밖을 가리키는 링크"},
      {"link upwards from a folder",
       {{.name = "a/l", .data = "../b", .mode = kLink}},
       "밖을 가리키는 링크"},
      {"write through a link to a folder",
       {{.name = "sub/", .mode = kDir},
        {.name = "l", .data = "sub", .mode = kLink},
        {.name = "l/f", .data = "x"}},
       "폴더 열기"},
      {"folder over a file",
       {{.name = "ui", .data = "a"}, {.name = "ui/", .mode = kDir}},
       "폴더 열기"},
      {"file over a folder",
       {{.name = "d/", .mode = kDir}, {.name = "d", .data = "b"}},
       "파일 만들기"},
      // A name is shown in messages and logs, and a line feed or an escape would forge them.
      {"line feed in a name", {{.name = "ui\nfake", .data = "x"}}, "항목 이름"},
      {"control character in a folder", {{.name = "a\x01/b", .data = "x"}}, "항목 이름"},
      {"delete character", {{.name = "ui\x7f", .data = "x"}}, "항목 이름"},
      {"escape in a link target",
       {{.name = "l", .data = "ui\x1b[2J", .mode = kLink}},
       "밖을 가리키는 링크"},
      // An archive that names one file twice is refused whole, before anything is written.
      {"same file twice",
       {{.name = "ui", .data = "first"}, {.name = "ui", .data = "second"}},
       "압축 풀기 실패"},
      {"device node", {{.name = "dev", .data = "", .mode = 020644}}, "항목 종류"},
      {"fifo", {{.name = "fifo", .data = "", .mode = 010644}}, "항목 종류"},
  };
  for (const Case& c : cases) {
    // A new fixture per case, since a refused archive may leave its earlier entries in the stage.
    Fixture f;
    EXPECT_THAT(f.Unpack(c.entries), HasErrorSubstr(c.want)) << c.name;
    EXPECT_TRUE(f.NeighbourUntouched()) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/evil")) << c.name;
    // Matters for the duplicate case: if a `ui` exists at all, it must not hold the second entry's
    // data. Cases that leave no such file skip this.
    if (fs::is_regular_file(f.stage / "ui")) {
      EXPECT_NE(testkit::ReadFile(f.stage / "ui"), "second") << c.name;
    }
  }
}

// Files and links are created, never opened: what another process put into the staging folder is
// neither written over nor written through.
TEST(Unpack, NeverWritesOverOrThroughWhatIsThere) {
  struct Case {
    const char* name;
    // Runs on the fixture before unpacking and puts something at the path the archive is about to
    // create.
    std::function<void(const Fixture&)> plant;
    std::vector<ZipEntry> entries;
    const char* want;
  } cases[] = {
      {"a file already there",
       [](const Fixture& f) { testkit::WriteFile(f.stage / "ui", "theirs"); },
       {{.name = "ui", .data = "ours"}},
       "파일 만들기"},
      {"a link to the installed version already there",
       [](const Fixture& f) { fs::create_symlink(f.neighbour / "ui", f.stage / "ui"); },
       {{.name = "ui", .data = "ours"}},
       "파일 만들기"},
      {"a file where a link goes",
       [](const Fixture& f) { testkit::WriteFile(f.stage / "ui", "theirs"); },
       {{.name = "ui", .data = "orchestrator", .mode = kLink}},
       "링크 만들기"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.plant(f);
    EXPECT_THAT(f.Unpack(c.entries), HasErrorSubstr(c.want)) << c.name;
    EXPECT_TRUE(f.NeighbourUntouched()) << c.name;
    // In the link case `ui` leads to the neighbour, whose content was checked just above.
    // Otherwise the planted file must still read "theirs".
    if (!fs::is_symlink(f.stage / "ui")) {
      EXPECT_EQ(testkit::ReadFile(f.stage / "ui"), "theirs") << c.name;
    }
  }
}

// Each limit is lowered on its own, with the others left at their defaults, so the refusal can be
// pinned to it.
TEST(Unpack, LimitsCountInflatedBytes) {
  Fixture f;
  // Highly compressible: a few hundred bytes in the archive, a megabyte inflated.
  std::vector<ZipEntry> bomb = {{.name = "big", .data = std::string(1 << 20, '0')}};
  // The limit is 524288 bytes. With full 65536-byte reads the eighth lands exactly on it and still
  // passes; the ninth goes over.
  EXPECT_THAT(f.Unpack(bomb, {.max_entry_bytes = 1 << 19}), HasErrorSubstr("크기를 넘습니다"));
  Fixture g;
  std::vector<ZipEntry> two = {{.name = "a", .data = std::string(600, 'a')},
                               {.name = "b", .data = std::string(600, 'b')}};
  // Each file is below the per-entry limit, but 600 + 600 = 1200 exceeds 1000, so the total has to
  // carry over from "a" to "b".
  EXPECT_THAT(g.Unpack(two, {.max_total_bytes = 1000}), HasErrorSubstr("크기를 넘습니다"));
  Fixture h;
  // Two entries against a limit of one are refused from the entry count, before anything is
  // inflated.
  EXPECT_THAT(h.Unpack(two, {.max_entries = 1}), HasErrorSubstr("항목이 너무 많습니다"));
}

TEST(Unpack, RefusesWhatIsNotAZip) {
  Fixture f;
  auto path = f.tmp.path / "not.zip";
  // Starts with the signature of a zip local file header but has no central directory, so opening
  // must fail on structure and not on the first bytes.
  ASSERT_TRUE(testkit::WriteFile(path, "PK\x03\x04 but nothing after"));
  EXPECT_THAT(UnpackConfined(path, f.stage), HasErrorSubstr("zip"));
  // The archive is opened before the destination is touched, so nothing may appear there.
  EXPECT_TRUE(fs::is_empty(f.stage));
}

}  // namespace
}  // namespace dovrik::ui::update
