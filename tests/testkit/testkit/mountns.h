// Tests that need a small filesystem of their own, one they can fill. The test program runs itself
// again inside a private user and mount namespace ("unshare -rm"), where it may mount a tmpfs of
// any size over a folder of its own; nothing outside the namespace sees it.
//
//   TEST(Suite, OnAFullDisk) { testkit::ExpectPassesInMountns("SuiteInMountns.*"); }
//   TEST(SuiteInMountns, Case) {
//     if (!testkit::InPrivateMounts()) GTEST_SKIP() << "helper: ...";
//     testkit::TmpfsMount disk(dir, 1 << 20);
//     ASSERT_EQ(disk.error(), "");
//     ...
//   }
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/process.h"

namespace dovrik::testkit {

inline constexpr const char* kMountnsEnv = "DOVRIK_TEST_MOUNTNS";

// True in the copy of the test program that runs inside the private namespace.
inline bool InPrivateMounts() { return std::getenv(kMountnsEnv) != nullptr; }

// Runs the tests matching filter in a copy of this program inside a private user and mount
// namespace and expects them to pass. Skips, saying why, only where namespaces cannot be made.
inline void ExpectPassesInMountns(const std::string& filter) {
  if (InPrivateMounts()) GTEST_SKIP() << "helper: already inside the private namespace";
  auto probe = SpawnAndWait({"unshare", "-rm", "true"});
  if (!probe.started || probe.exit_code != 0) {
    GTEST_SKIP() << "user and mount namespaces are unavailable here (unshare -rm: " << probe.output
                 << ")";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto run = SpawnAndWait({"unshare", "-rm", self, "--gtest_filter=" + filter},
                          {std::string(kMountnsEnv) + "=1"});
  ASSERT_TRUE(run.started) << run.output;
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // A filter that matched nothing, or tests that skipped, would pass without testing anything.
  EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

// Inside the namespace: a tmpfs of `bytes` mounted over dir (which must exist) for the object's
// life; error() says what failed, "" when it is mounted.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::string error_;
};

// Writes path until the filesystem under it is full; "" once it is, else what failed otherwise.
inline std::string FillDisk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("open filler: ") + std::strerror(errno);
  std::vector<char> block(64 * 1024, 'x');
  std::string err;
  for (std::size_t size = block.size();;) {
    ssize_t n = ::write(fd, block.data(), size);
    if (n >= 0) continue;
    if (errno == ENOSPC && size > 1) {
      size = 1;  // the last part of a page
      continue;
    }
    if (errno != ENOSPC) err = std::string("write filler: ") + std::strerror(errno);
    break;
  }
  ::close(fd);
  return err;
}

}  // namespace dovrik::testkit
