#include "config/installkey.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "testkit/env.h"
#include "testkit/result.h"
#include "testkit/unprivileged.h"

namespace dovrik::config {
namespace {
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class InstallKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetInstallKeyForTests(); }
  void TearDown() override { ResetInstallKeyForTests(); }
  testkit::TempConfigHome home_;
};

TEST_F(InstallKeyTest, MadeOnceStoredAndKeptAcrossRestarts) {
  auto key = InstallKey();
  ASSERT_THAT(key, testkit::IsOk());
  EXPECT_THAT(*key, MatchesRegex("[A-Za-z0-9_-]{22}"));
  EXPECT_EQ(LoadSettings()->install_key, *key);
  EXPECT_THAT(home_.ReadSettings(), HasSubstr("\"install_key\": \"" + *key + "\""));

  ResetInstallKeyForTests();  // as after a restart
  Headers h;
  SetDeviceHeaders(h);
  EXPECT_EQ(h, (Headers{{"X-Dovrik-Version", BuildVersion()},
                        {"X-Dovrik-Install", *key},
                        {"X-Dovrik-Client", "linux"}}));
}

TEST_F(InstallKeyTest, HandWrittenKeyIsUsedAsItStands) {
  home_.WriteSettings(R"({"install_key":"my own key!"})");
  EXPECT_EQ(*InstallKey(), "my own key!");
}

TEST_F(InstallKeyTest, ConcurrentFirstCallsShareOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (auto k = InstallKey()) got[i] = *k;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(got[0].size(), 22u);
  EXPECT_EQ(LoadSettings()->install_key, got[0]);
}

TEST_F(InstallKeyTest, UnreadableSettingsSendOnlyTheVersionAndTryAgainLater) {
  // A file without read permission in a folder it cannot be moved out of (a folder, a link to
  // nothing, an oversized or unreadable file that can be moved is set aside and no longer fails
  // the read). Permissions hold only for an ordinary user: as root the case runs again as one.
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  const fs::path folder = home_.settings().parent_path();
  fs::create_directories(folder);
  { std::ofstream(home_.settings()) << "{}"; }
  fs::permissions(home_.settings(), fs::perms::none);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  Headers h = {{"x-dovrik-version", "stale"}, {"Accept", "application/json"}};
  ::testing::internal::CaptureStderr();
  SetDeviceHeaders(h);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, (Headers{{"Accept", "application/json"}, {"X-Dovrik-Version", BuildVersion()}}));
  EXPECT_THAT(log, HasSubstr("설치키를 읽지 못했다 — 기기 식별 헤더 없이 보낸다: read settings: "));

  fs::permissions(folder, fs::perms::owner_all);
  fs::remove_all(home_.settings());
  Headers again;
  SetDeviceHeaders(again);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].second, LoadSettings()->install_key);
}

// Settings in another user's folder: readable, but neither writable nor to be made writable (a
// folder of one's own is put back to its private mode before a save). The key stored there is not
// sent, since every use writes the file back.
TEST_F(InstallKeyTest, SettingsThatCannotBeWrittenGiveNoInstallHeaders) {
  // The superuser is refused nothing: as root the case runs again as an unprivileged user, in
  // settings root lays out.
  auto rerun = testkit::RerunUnprivileged([](const fs::path& shared) {
    testkit::WriteFile(shared / "theirs" / "dovrik" / "settings.json",
                       R"({"install_key":"stored-key"})");
    fs::permissions(shared / "theirs", fs::perms(0755));
    fs::permissions(shared / "theirs" / "dovrik", fs::perms(0755));
    fs::permissions(shared / "theirs" / "dovrik" / "settings.json", fs::perms(0644));
  });
  if (rerun) {
    EXPECT_TRUE(*rerun);
    return;
  }
  fs::path theirs = testkit::RerunShared() / "theirs";
  if (testkit::RerunShared().empty()) {
    GTEST_SKIP() << "another user's folder is made by root: run the tests as root to run this";
  }
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", theirs.string());
  Headers h;
  ::testing::internal::CaptureStderr();
  SetDeviceHeaders(h);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, (Headers{{"X-Dovrik-Version", BuildVersion()}}));
  EXPECT_THAT(log, HasSubstr("설치키를 읽지 못했다 — 기기 식별 헤더 없이 보낸다: "));
  EXPECT_EQ(testkit::ReadFile(theirs / "dovrik" / "settings.json"),
            R"({"install_key":"stored-key"})");
}

// The same for every user, the superuser included: no folder can be made inside /proc.
TEST_F(InstallKeyTest, ConfigurationFolderThatCannotBeMadeGivesNoInstallHeaders) {
  ASSERT_TRUE(fs::is_directory("/proc/self/fdinfo"));
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", "/proc/self/fdinfo");
  Headers h;
  ::testing::internal::CaptureStderr();
  SetDeviceHeaders(h);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, (Headers{{"X-Dovrik-Version", BuildVersion()}}));
  EXPECT_THAT(log,
              HasSubstr("설치키를 읽지 못했다 — 기기 식별 헤더 없이 보낸다: create config dir: "));
}

TEST_F(InstallKeyTest, RefusedInsideASettingsChange) {
  base::Status inner;
  ASSERT_TRUE(UpdateSettings([&](Settings&) {
    auto k = InstallKey();
    inner = k ? base::Status{} : base::Status(base::Fail(k.error()));
  }));
  EXPECT_FALSE(inner);
}

TEST(BuildVersion, NeverEmpty) {
  EXPECT_FALSE(BuildVersion().empty());
  EXPECT_EQ(ClientPlatform(), "linux");
}

}  // namespace
}  // namespace dovrik::config
