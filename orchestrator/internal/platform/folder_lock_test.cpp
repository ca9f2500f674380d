#include "platform/folder_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dovrik::platform
