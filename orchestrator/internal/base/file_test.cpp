/*
 * Exercises the file helpers against a real temporary folder, with links, a FIFO, a device and
 * sockets standing in for awkward inputs. The FileTest cases build their files under a folder that
 * SetUp creates and TearDown removes. ReadBounded is tested on bare descriptors, since its limit
 * must hold where no file size is known. Several cases check what must stay untouched, such as the
 * target of a link or the mode of a folder outside, as well as the returned error. The ID and hex
 * helpers get a short check at the end.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/id.h"

namespace dovrik::base {
namespace {
namespace fs = std::filesystem;

// The random ID in the folder name keeps runs at the same time from sharing files.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dovrik-file-" + NewID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Masks with 0777, so only the permission bits are compared; lstat reports a link itself and not
  // its target.
  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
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
  // Two writes leaving a single entry shows that both temporaries were renamed away.
  EXPECT_EQ(entries, 1);
}

TEST_F(FileTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  fs::path outside = dir_ / "outside";
  { std::ofstream(outside) << "keep"; }
  fs::path link = dir_ / "link";
  fs::create_symlink(outside, link);
  // rename replaces the directory entry named link, so the file it pointed to keeps its contents.
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0644).has_value());
  EXPECT_EQ(ReadFileLimited(outside, 100).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileLimited(link, 100).value(), "new");
}

TEST_F(FileTest, AtomicWriteIntoMissingFolderFails) {
  auto st = WriteFileAtomic(dir_ / "missing" / "x", "data", 0600);
  ASSERT_FALSE(st.has_value());
  // The temporary goes into the same missing folder, so the failure comes from creating it, before
  // any data is written.
  EXPECT_NE(st.error().message().find("create"), std::string::npos);
}

TEST_F(FileTest, EnsureDirAndBoundedRead) {
  fs::path nested = dir_ / "a" / "b";
  ASSERT_TRUE(EnsureDir(nested, 0700).has_value());
  EXPECT_EQ(ModeOf(nested), 0700u);
  // The second call takes the branch for a folder that already exists and must succeed as well.
  ASSERT_TRUE(EnsureDir(nested, 0700).has_value());
  ASSERT_TRUE(WriteFileAtomic(nested / "f", "0123456789", 0600).has_value());
  // The file holds 10 bytes: a limit equal to its size is accepted, and one byte less is refused.
  EXPECT_TRUE(ReadFileLimited(nested / "f", 10).has_value());
  EXPECT_FALSE(ReadFileLimited(nested / "f", 9).has_value());
  EXPECT_FALSE(ReadFileLimited(nested / "none", 9).has_value());
}

// The bound holds for what has no size to check first: a stream, or a file still growing.
TEST(ReadBounded, StopsOneBytePastTheLimit) {
  // The last case is larger than the 65536-byte read buffer, so its limit of 70000 is reached only
  // after several reads, with the final request shortened to end at byte 70001.
  struct Case {
    std::string data;
    std::size_t max;
    std::string bytes;
    bool more;
  } cases[] = {
      {.data = "", .max = 4, .bytes = "", .more = false},
      {.data = "abcd", .max = 4, .bytes = "abcd", .more = false},
      {.data = "abcde", .max = 4, .bytes = "abcd", .more = true},
      {.data = "abc", .max = 0, .bytes = "", .more = true},
      {.data = std::string(200000, 'x'),
       .max = 70000,
       .bytes = std::string(70000, 'x'),
       .more = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    // A socket pair rather than a pipe: the writer, cut off early, gets an error, not SIGPIPE.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The writer needs its own thread because a send larger than the socket buffer blocks until
    // somebody reads.
    std::thread writer([&] {
      std::string_view rest = c.data;
      while (!rest.empty()) {
        ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader stopped and closed its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    auto r = ReadBounded(fds[0], c.max, "pipe");
    ::close(fds[0]);
    // The reading end is closed before the join; a writer still blocked in send would otherwise
    // never finish.
    writer.join();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->more, c.more);
  }
  // An endless source ends the read too.
  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  auto r = ReadBounded(zero, 100, "/dev/zero");
  ::close(zero);
  ASSERT_TRUE(r.has_value());
  // The device never reports an end, so returning at all shows that the limit stops the loop.
  EXPECT_EQ(r->bytes.size(), 100u);
  EXPECT_TRUE(r->more);
}

// Nothing outside the folder we own is created, changed or waited on through a link, a FIFO or
// a device standing where our file or folder should be.
TEST_F(FileTest, SpecialFilesAndLinksAreRefused) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path zero = dir_ / "zero";
  fs::create_symlink("/dev/zero", zero);
  // The link to the device is followed by the open, and the folder opens for reading too; both are
  // refused by the type check on the descriptor.
  for (const fs::path& p : {fifo, zero, dir_}) {
    auto r = ReadFileLimited(p, 1 << 20);  // returns at once instead of hanging or filling memory
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos) << p;
  }

  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  fs::path outside_file = dir_ / "outside-file";
  std::ofstream(outside_file) << "x";
  ::chmod(outside_file.c_str(), 0644);
  fs::path linked_dir = dir_ / "linked-dir";
  fs::create_symlink(outside, linked_dir);
  fs::path linked_file = dir_ / "linked-file";
  fs::create_symlink(outside_file, linked_file);
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {.path = linked_dir, .want = "symbolic link"},
      {.path = linked_file, .want = "symbolic link"},
      {.path = outside_file, .want = "not a folder"},
  };
  for (const auto& c : cases) {
    auto st = EnsureDir(c.path, 0700);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  // The links pointed at these, so unchanged modes show that 0700 was not applied through them.
  EXPECT_EQ(ModeOf(outside), 0755u);
  EXPECT_EQ(ModeOf(outside_file), 0644u);
}

TEST_F(FileTest, SweepRemovesOnlyOurStaleTemporaries) {
  std::ofstream(dir_ / "order.json.tmp-0123456789ab") << "half";
  std::ofstream(dir_ / "order.json") << "[]";
  std::ofstream(dir_ / "notes.tmp-keep") << "user file";
  std::ofstream(dir_ / "x.tmp-0123456789AB") << "not our form";
  fs::create_directories(dir_ / "d.tmp-0123456789ab");
  fs::create_symlink(dir_ / "order.json", dir_ / "l.json.tmp-ba9876543210");
  // Only the first name qualifies. The others lack the suffix, have a suffix that is not 12
  // lowercase hex digits, or belong to a folder or a link.
  EXPECT_EQ(SweepAtomicTemps(dir_), 1);
  EXPECT_FALSE(fs::exists(dir_ / "order.json.tmp-0123456789ab"));
  for (const char* kept : {"order.json", "notes.tmp-keep", "x.tmp-0123456789AB",
                           "d.tmp-0123456789ab", "l.json.tmp-ba9876543210"}) {
    // symlink_status examines the link itself, so the check does not depend on its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kept))) << kept;
  }
}

TEST(IdTest, NewIDIsLowerHexAndUnique) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace dovrik::base
