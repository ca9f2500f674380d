#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "server/server.h"
#include "server/server_test_util.h"
#include "testkit/env.h"
#include "testkit/unprivileged.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds numbered by their order; each can be made to fail or to hold until released.
class Builds {
 public:
  Builder builder() {
    return [this](const Settings&) -> base::Result<BuildResult> {
      int n;
      {
        std::unique_lock lock(mu_);
        n = ++started_;
        held_cv_.wait(lock, [&] { return !hold_; });
        if (fail_) return base::Fail(base::Error("build broke"));
      }
      BuildResult r;
      r.info = {{"n", n}};
      r.cleanup = [this, n] { cleaned_[n]++; };
      return r;
    };
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Cleaned(int n) {
    std::lock_guard lock(mu_);
    return cleaned_[n];
  }
  void Fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  void Hold(bool h) {
    {
      std::lock_guard lock(mu_);
      hold_ = h;
    }
    held_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable held_cv_;
  int started_ = 0;
  bool fail_ = false;
  bool hold_ = false;
  std::map<int, int> cleaned_;
};

class Rebuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = logging::Install(home_.dir().string());
    ASSERT_TRUE(installed.has_value());
    close_log_ = installed->close;
    log_path_ = installed->path;
    home_.WriteSettings("{}");
    server_ = testing::NewServer({.builder = builds_.builder()});
    server_->Runs().SetReconfigDelayForTests(200ms);
  }
  void TearDown() override {
    builds_.Hold(false);
    server_.reset();
    if (close_log_) (void)close_log_();
  }
  std::string Log() { return logging::TailFile(log_path_, 1 << 20).value_or(""); }
  bool WaitLogged(const std::string& text) {
    return testkit::WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }
  int Current() { return server_->Runs().EngineInfo().value("n", 0); }

  testkit::TempConfigHome home_;
  Builds builds_;
  std::shared_ptr<Server> server_;
  std::function<base::Status()> close_log_;
  std::string log_path_;
};

TEST_F(Rebuilds, FailureKeepsThePreviousEngine) {
  ASSERT_EQ(Current(), 1);
  builds_.Fail(true);
  auto st = server_->Runs().reconfigure(Settings{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "build broke");
  // The facts stay those of the first build; its cleanup already ran and runs again next time.
  EXPECT_EQ(Current(), 1);
  EXPECT_EQ(builds_.Cleaned(1), 1);
  builds_.Fail(false);
  ASSERT_TRUE(server_->Runs().reconfigure(Settings{}).has_value());
  EXPECT_EQ(Current(), 3);
  EXPECT_EQ(builds_.Cleaned(1), 2);
  EXPECT_FALSE(server_->Runs().Rebuilding());
}

TEST_F(Rebuilds, FromDiskLogsItsReason) {
  // The last case needs a file the system refuses: as root the case runs again as an ordinary
  // user.
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  server_->Runs().reconfigureFromDisk("스킬 변경");
  EXPECT_THAT(Log(), HasSubstr("server: 스킬 변경 — 엔진 재구성 완료"));
  EXPECT_EQ(Current(), 2);

  builds_.Fail(true);
  server_->Runs().reconfigureFromDisk("세션 변경");
  EXPECT_THAT(Log(), HasSubstr("server: 세션 변경 후 엔진 재구성 실패 — 앱을 다시 시작하면 "
                               "반영된다: build broke"));
  EXPECT_EQ(Current(), 2);

  // A settings file that cannot be read: no permission, in a folder it cannot be moved out of (a
  // damaged one, one that is no file or one that can be moved is moved aside and reads empty).
  home_.WriteSettings("{}");
  const auto folder = home_.settings().parent_path();
  std::filesystem::permissions(home_.settings(), std::filesystem::perms::none);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  server_->Runs().reconfigureFromDisk("MCP 서버 변경");
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_THAT(Log(), HasSubstr("server: MCP 서버 변경 후 설정 읽기 실패 — 엔진을 그대로 둔다: "));
  EXPECT_EQ(builds_.Started(), 3);
}

TEST_F(Rebuilds, BurstGivesOneRebuildWithTheLastReason) {
  for (int i = 1; i <= 5; ++i) server_->Runs().ScheduleReconfigure("변경 " + std::to_string(i));
  ASSERT_TRUE(WaitLogged("server: 변경 5 — 엔진 재구성 완료"));
  EXPECT_EQ(builds_.Started(), 2);
  for (int i = 1; i <= 4; ++i) EXPECT_THAT(Log(), Not(HasSubstr("변경 " + std::to_string(i))));
  // Well past the delay, nothing else follows.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(builds_.Started(), 2);
}

TEST_F(Rebuilds, RebuildDuringARunWaitsForItsEnd) {
  auto run = server_->Runs().Claim("task-1");
  ASSERT_TRUE(run.has_value());
  server_->Runs().ScheduleReconfigure("스킬 변경");
  ASSERT_TRUE(WaitLogged("server: 스킬 변경 — 작업이 도는 중이라 엔진 재구성을 그 뒤로 미룬다"));
  server_->Runs().onSessionChanged();
  EXPECT_THAT(Log(), HasSubstr("server: 세션이 바뀌었지만 태스크 실행 중 — 재구성을 태스크 종료 "
                               "뒤로 미룬다"));
  EXPECT_EQ(builds_.Started(), 1);

  run.reset();
  ASSERT_TRUE(WaitLogged("server: 보류된 세션 변경 — 엔진 재구성 완료"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return !server_->Runs().Rebuilding(); }));
  // Two requests during one run make one rebuild.
  EXPECT_EQ(builds_.Started(), 2);
  EXPECT_EQ(server_->Runs().Running(), "");
  // A run that ends with nothing waiting rebuilds nothing.
  run = server_->Runs().Claim("task-2");
  ASSERT_TRUE(run.has_value());
  run.reset();
  EXPECT_FALSE(server_->Runs().Rebuilding());
  EXPECT_EQ(builds_.Started(), 2);
}

TEST_F(Rebuilds, RunsWaitForARebuildInProgress) {
  builds_.Hold(true);
  std::jthread rebuild([&] { (void)server_->Runs().reconfigure(Settings{}); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return builds_.Started() == 2; }));
  EXPECT_TRUE(server_->Runs().Rebuilding());
  // The old build's agent is already stopped: a run must not start on its engine.
  EXPECT_EQ(builds_.Cleaned(1), 1);

  std::atomic<int> seen{0};
  std::optional<base::Result<RunControl::EnginePtr>> taken;
  std::jthread run([&] {
    {
      auto claimed = server_->Runs().Claim("t");
      ASSERT_TRUE(claimed.has_value());
      taken = claimed->TakeEngine();
    }
    seen = Current();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.load(), 0);
  builds_.Hold(false);
  ASSERT_TRUE(testkit::WaitUntil([&] { return seen.load() != 0; }));
  EXPECT_EQ(seen.load(), 2);
  // These builds make no engine: once the rebuild is done the run is told so.
  ASSERT_TRUE(taken.has_value());
  ASSERT_FALSE(taken->has_value());
  EXPECT_EQ(taken->error().message(), "engine not ready");

  // A run whose context ends while it waits gives up with the context's error.
  builds_.Hold(true);
  std::jthread again([&] { (void)server_->Runs().reconfigure(Settings{}); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return builds_.Started() == 3; }));
  auto claimed = server_->Runs().Claim("t2");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(server_->Runs().Stop("t2"));
  auto eng = claimed->TakeEngine();
  ASSERT_FALSE(eng.has_value());
  EXPECT_TRUE(eng.error().Is(base::ErrCanceled()));
  builds_.Hold(false);
}

TEST(RebuildsWithoutBuilder, DoNothing) {
  auto s = testing::NewServer({});
  s->Runs().onSessionChanged();
  s->Runs().ScheduleReconfigure("스킬 변경");
  EXPECT_TRUE(s->Runs().reconfigure(Settings{}).has_value());
  EXPECT_FALSE(s->Runs().Rebuilding());
  auto run = s->Runs().Claim("t");
  ASSERT_TRUE(run.has_value());
  run.reset();
  EXPECT_FALSE(s->Runs().Rebuilding());
}

}  // namespace
}  // namespace dovrik::server
