#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/id.h"

namespace dovrik::base {
namespace {
namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dovrik-file-" + NewID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static mode_t ModeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first", 0600).has_value());
  ASSERT_TRUE(WriteFileAtomic(target, "second", 0600).has_value());
  EXPECT_EQ(ReadFileLimited(target, 100).value(), "second");
  EXPECT_EQ(ModeOf(target), 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FileTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  fs::path outside = dir_ / "outside";
  { std::ofstream(outside) << "keep"; }
  fs::path link = dir_ / "link";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0644).has_value());
  EXPECT_EQ(ReadFileLimited(outside, 100).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileLimited(link, 100).value(), "new");
}

TEST_F(FileTest, AtomicWriteIntoMissingFolderFails) {
  auto st = WriteFileAtomic(dir_ / "missing" / "x", "data", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("create"), std::string::npos);
}

TEST_F(FileTest, EnsureDirAndBoundedRead) {
  fs::path nested = dir_ / "a" / "b";
  ASSERT_TRUE(EnsureDir(nested, 0700).has_value());
  EXPECT_EQ(ModeOf(nested), 0700u);
  ASSERT_TRUE(EnsureDir(nested, 0700).has_value());
  ASSERT_TRUE(WriteFileAtomic(nested / "f", "0123456789", 0600).has_value());
  EXPECT_TRUE(ReadFileLimited(nested / "f", 10).has_value());
  EXPECT_FALSE(ReadFileLimited(nested / "f", 9).has_value());
  EXPECT_FALSE(ReadFileLimited(nested / "none", 9).has_value());
}

TEST(IdTest, NewIDIsLowerHexAndUnique) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace dovrik::base
