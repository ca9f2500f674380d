#include "platform/folder_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/syscause.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::platform {
namespace {

using ::testing::HasSubstr;

// A second holder is refused in Korean, naming the folder, while the first holds; once the first
// lets go the folder can be taken again.
TEST(FolderLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  testkit::TempDir dir;
  auto first = LockDataFolder(dir.path / "dovrik");
  ASSERT_THAT(first, testkit::IsOk());
  auto second = LockDataFolder(dir.path / "dovrik");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("다른 도브릭 서버가 이미 이 데이터 폴더("));
  EXPECT_THAT(second.error().message(), HasSubstr((dir.path / "dovrik").string()));
  first->reset();
  EXPECT_THAT(LockDataFolder(dir.path / "dovrik"), testkit::IsOk());
}

// A lock file that cannot be used is no other holder: the error says so in Korean, naming the file,
// the cause in the user's words with the system's after it, and what mends it; the entry in the
// file's place is left as it is.
TEST(FolderLock, AnUnusableLockFileIsToldWithTheFileTheCauseAndTheCure) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    int err;
    const char* cure;
  };
  const Case cases[] = {
      {"a folder in its place",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "x"); }, EISDIR,
       "폴더나 링크를 다른 곳으로 옮기거나 지운 뒤"},
      {"a dangling link in its place",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("gone", p); }, ELOOP,
       "폴더나 링크를 다른 곳으로 옮기거나 지운 뒤"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const auto lock = dir.path / kFolderLockName;
    c.make(lock);
    auto taken = LockDataFolder(dir.path);
    ASSERT_FALSE(taken);
    const auto* unusable = taken.error().As<LockFileUnusable>();
    ASSERT_NE(unusable, nullptr) << taken.error().message();
    EXPECT_EQ(unusable->file, lock);
    EXPECT_EQ(unusable->err, c.err);
    const std::string& text = taken.error().message();
    EXPECT_THAT(text, HasSubstr("데이터 폴더의 잠금 파일(" + lock.string() + ")을 쓸 수 없어"));
    EXPECT_THAT(text, HasSubstr(std::string(base::SysCauseText(c.err)) +
                                "; 시스템: " + std::strerror(c.err)));
    EXPECT_THAT(text, HasSubstr(c.cure));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(lock)));
  }
  // Another holder is not told as a file that cannot be used.
  testkit::TempDir dir;
  auto first = LockDataFolder(dir.path);
  ASSERT_THAT(first, testkit::IsOk());
  auto second = LockDataFolder(dir.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().As<LockFileUnusable>(), nullptr);
}

}  // namespace
}  // namespace dovrik::platform
