// The superuser reads files of mode 0000 and writes into read-only folders, so a case about what
// happens when the system refuses shows nothing when the tests run as root (as they do on CI).
// Such a case starts with
//   if (auto rerun = testkit::RerunUnprivileged()) {
//     EXPECT_TRUE(*rerun);
//     return;
//   }
// As root this runs the same case again in a copy of the test program as the user "nobody",
// in a temporary folder that user owns, and gives how it went; as anyone else it gives nothing and
// the case goes on. prepare, when given, runs first as root with a folder the rerun finds again
// through RerunShared(): there the case can lay out what belongs to another user.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace dovrik::testkit {

inline constexpr char kRerunSharedEnv[] = "DOVRIK_RERUN_SHARED";

// The folder prepare was given, in the rerun; empty anywhere else.
inline std::filesystem::path RerunShared() {
  const char* dir = std::getenv(kRerunSharedEnv);
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

inline std::optional<::testing::AssertionResult> RerunUnprivileged(
    const std::function<void(const std::filesystem::path&)>& prepare = {}) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) return std::nullopt;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::string setpriv;
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(p, X_OK) == 0) setpriv = p;
  }
  if (setpriv.empty()) {
    return ::testing::AssertionFailure()
           << "setpriv (util-linux) is missing: " << name << " cannot run as an unprivileged user";
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return ::testing::AssertionFailure() << "no user \"nobody\"";
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;

  // The folder, and a copy of the program in it: the build folder may lie where nobody cannot go.
  static TempDir tmp("dovrik-unprivileged-");
  std::error_code ec;
  fs::path bin = tmp.path / "test-program";
  fs::copy_file("/proc/self/exe", bin, fs::copy_options::overwrite_existing, ec);
  if (ec) return ::testing::AssertionFailure() << "copy the test program: " << ec.message();
  fs::permissions(bin, fs::perms(0755), ec);
  for (const char* sub : {"", "/home", "/tmp", "/config", "/data", "/cache", "/state"}) {
    fs::path d = tmp.path.string() + sub;
    fs::create_directories(d, ec);
    if (::chown(d.c_str(), uid, gid) != 0) {
      return ::testing::AssertionFailure() << "chown " << d << ": " << std::strerror(errno);
    }
  }
  fs::path shared = tmp.path / (name + ".shared");
  fs::remove_all(shared, ec);
  fs::create_directories(shared, ec);
  fs::permissions(shared, fs::perms(0755), ec);
  if (prepare) prepare(shared);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // The rerun's results are its parent's to report, and its folders its own.
    if (kv.starts_with("GTEST_") || kv.starts_with(kRerunSharedEnv) || kv.starts_with("HOME=") ||
        kv.starts_with("TMPDIR=") || kv.starts_with("XDG_")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back(std::string(kRerunSharedEnv) + "=" + shared.string());
  env.push_back("HOME=" + (tmp.path / "home").string());
  env.push_back("TMPDIR=" + (tmp.path / "tmp").string());
  env.push_back("XDG_CONFIG_HOME=" + (tmp.path / "config").string());
  env.push_back("XDG_DATA_HOME=" + (tmp.path / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (tmp.path / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (tmp.path / "state").string());
  std::vector<std::string> args = {setpriv,
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid),
                                   "--clear-groups",
                                   "--",
                                   bin.string(),
                                   "--gtest_filter=" + name,
                                   "--gtest_color=no"};
  auto run = SpawnAndWaitWithEnv(args, std::move(env), tmp.path);
  bool passed = run.started && run.exit_code == 0 &&
                run.output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                run.output.find("[  SKIPPED ]") == std::string::npos;
  if (!passed) {
    return ::testing::AssertionFailure()
           << name << " as the user nobody did not pass (exit code " << run.exit_code << "):\n"
           << run.output;
  }
  return ::testing::AssertionSuccess() << name << " passed as the user nobody";
}

}  // namespace dovrik::testkit
