/*
 * Runs the install cycle on real folders in a temporary directory. Every test starts from a
 * fixture that lays out an old version and derives the install paths from its shell's path. An
 * install puts the new version on trial, and either confirming or rolling back ends that trial.
 * Outcomes are judged by file contents and by the names left beside the installed folder, so a
 * forgotten staging folder fails a test as surely as a wrong file does.
 */
#include "updater/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "base/owned_fd.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "updater/testkit.h"

namespace dovrik::ui::update {
namespace {

namespace fs = std::filesystem;
using testkit::HasErrorSubstr;
using testkit::IsOk;

// Regular-file type bits plus rwxr-xr-x. The refused packages below differ in just these bits:
// 0100644 has no execute permission and 0120777 marks a symbolic link.
constexpr mode_t kExecutable = 0100755;

// An installed version "old" in <tmp>/dovrik, and packages to put over it.
struct Installed {
  // Members initialize in declaration order: root needs tmp, and paths needs root, so these three
  // must keep their order.
  testkit::TempDir tmp;
  fs::path root = tmp.path / "dovrik";
  InstallPaths paths = PathsFor(root / "ui");
  Installed() {
    fs::create_directories(root / "agent");
    testkit::WriteFile(root / "ui", "old ui");
    testkit::WriteFile(root / "orchestrator", "old orchestrator");
    // This file exists in the old version alone, so its absence after an install proves that the
    // folder was exchanged, not merged, and its return proves a full rollback.
    testkit::WriteFile(root / "agent" / "opencode", "old agent");
  }
  fs::path Package(const std::vector<ZipEntry>& entries) {
    auto p = tmp.path / "package.zip";
    // EXPECT, not ASSERT: the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_THAT(WriteZip(p, entries), IsOk());
    return p;
  }
  std::vector<ZipEntry> NewVersion() {
    return {{.name = "ui", .data = "new ui", .mode = kExecutable},
            {.name = "orchestrator", .data = "new orchestrator", .mode = kExecutable}};
  }
  // What sits beside the installed folder besides the package and the lock.
  std::vector<std::string> Beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path)) {
      std::string n = e.path().filename().string();
      if (n != "package.zip" && n != ".dovrik.install-lock") names.push_back(n);
    }
    // Directory iteration has no fixed order; sorting makes the comparisons with literal lists
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(Install, SwapsKeepsTheOldOneAndConfirms) {
  Installed in;
  ASSERT_THAT(InstallArchive(in.paths, in.Package(in.NewVersion())), IsOk());
  EXPECT_EQ(testkit::ReadFile(in.root / "ui"), "new ui");
  EXPECT_FALSE(fs::exists(in.root / "agent")) << "the package is the whole new version";
  EXPECT_TRUE(OnTrial(in.paths));
  EXPECT_EQ(testkit::ReadFile(in.paths.previous / "agent" / "opencode"), "old agent");
  EXPECT_EQ(in.Beside(), (std::vector<std::string>{".dovrik.previous", "dovrik"}));
  ConfirmStarted(in.paths);
  EXPECT_FALSE(OnTrial(in.paths));
  EXPECT_EQ(in.Beside(), (std::vector<std::string>{"dovrik"}));
  // Confirming gives up the way back: with the kept folder gone, a rollback has to report an
  // error.
  EXPECT_THAT(RollBack(in.paths), HasErrorSubstr("이전 버전이 없습니다"));
}

TEST(Install, RollsBack) {
  Installed in;
  ASSERT_THAT(InstallArchive(in.paths, in.Package(in.NewVersion())), IsOk());
  ASSERT_THAT(RollBack(in.paths), IsOk());
  EXPECT_EQ(testkit::ReadFile(in.root / "ui"), "old ui");
  EXPECT_EQ(testkit::ReadFile(in.root / "agent" / "opencode"), "old agent");
  // The rejected new version must be gone too, not merely moved out of the installed folder.
  EXPECT_EQ(in.Beside(), (std::vector<std::string>{"dovrik"}));
}

TEST(Install, RefusedPackagesLeaveTheInstalledVersionAlone) {
  // The link case points at an executable file, so a check that followed links would accept it.
  // The last entry name, resolved from a staging folder beside root, would land on the installed
  // orchestrator, which is why that file's content is compared as well.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* want;
  } cases[] = {
      {"no orchestrator",
       {{.name = "ui", .data = "x", .mode = kExecutable}},
       "orchestrator 실행 파일이 없습니다"},
      {"shell not executable",
       {{.name = "ui", .data = "x", .mode = 0100644},
        {.name = "orchestrator", .data = "x", .mode = kExecutable}},
       "ui 실행 파일이 없습니다"},
      {"shell is a link",
       {{.name = "orchestrator", .data = "x", .mode = kExecutable},
        {.name = "ui", .data = "orchestrator", .mode = 0120777}},
       "ui 실행 파일이 없습니다"},
      {"hostile entry",
       {{.name = "ui", .data = "x", .mode = kExecutable},
        {.name = "../dovrik/orchestrator", .data = "x"}},
       "항목 이름"},
  };
  for (const Case& c : cases) {
    Installed in;
    EXPECT_THAT(InstallArchive(in.paths, in.Package(c.entries)), HasErrorSubstr(c.want)) << c.name;
    EXPECT_EQ(testkit::ReadFile(in.root / "ui"), "old ui") << c.name;
    EXPECT_EQ(testkit::ReadFile(in.root / "orchestrator"), "old orchestrator") << c.name;
    EXPECT_EQ(in.Beside(), (std::vector<std::string>{"dovrik"})) << c.name;
  }
}

// The probe and the page may both install: while one holds the lock, the other touches nothing,
// neither the installed folder nor the other's staging folder nor the kept old version.
TEST(Install, OneInstallAtATime) {
  Installed in;
  fs::create_directories(in.tmp.path / ".dovrik.update-other" / "half");
  // flock belongs to the open file description, so this separate open conflicts with the
  // installer's own even within one process.
  base::OwnedFd held(::open(in.paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.Valid());
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_THAT(InstallArchive(in.paths, in.Package(in.NewVersion())),
              HasErrorSubstr("다른 설치가 진행 중입니다"));
  EXPECT_EQ(testkit::ReadFile(in.root / "ui"), "old ui");
  // The sweep gives no result to check; the staging folder surviving in the list below shows that
  // it backed off.
  SweepStaging(in.paths);
  EXPECT_EQ(in.Beside(), (std::vector<std::string>{".dovrik.update-other", "dovrik"}));

  // Closing the descriptor releases the lock, so the same install now goes through and leaves a
  // version on trial for the rollback and confirm checks.
  held.Reset();
  ASSERT_THAT(InstallArchive(in.paths, in.Package(in.NewVersion())), IsOk());
  held.Reset(::open(in.paths.lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_THAT(RollBack(in.paths), HasErrorSubstr("다른 설치가 진행 중입니다"));
  ConfirmStarted(in.paths);
  EXPECT_TRUE(OnTrial(in.paths)) << "the kept version stays while another install runs";
  EXPECT_EQ(testkit::ReadFile(in.root / "ui"), "new ui");
}

TEST(Install, LeftoversOfAnInterruptedInstallAreSwept) {
  Installed in;
  fs::create_directories(in.tmp.path / ".dovrik.update-abc123" / "half");
  SweepStaging(in.paths);
  EXPECT_EQ(in.Beside(), (std::vector<std::string>{"dovrik"}));
  // A shell inside "deps" belongs to the folder above.
  auto deps = PathsFor(in.root / "deps" / "ui");
  EXPECT_EQ(deps.root, in.root);
  // The kept version sits beside the resolved root, not beside "deps", so both shell locations
  // share one trial state.
  EXPECT_EQ(deps.previous, in.tmp.path / ".dovrik.previous");
}

}  // namespace
}  // namespace dovrik::ui::update
