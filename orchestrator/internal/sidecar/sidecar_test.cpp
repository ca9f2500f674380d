#include "sidecar/sidecar.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Every log line, for checking the supervisor's words.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool Has(const std::string& line) {
    auto all = Get();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t Count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : Get()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

class SidecarTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    work_ = dir_.path / "work";
    fs::create_directories(work_);
    record_ = dir_.path / "starts.jsonl";
  }

  SpawnOptions Options(std::vector<std::string> extra = {}) {
    SpawnOptions o;
    o.program = DOVRIK_FAKE_AGENT;
    o.work_folder = work_.string();
    o.producer_model = "fake/fake-model";
    o.base_env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path.string()};
    o.extra_env = {"FAKE_AGENT_RECORD=" + record_.string()};
    for (auto& e : extra) o.extra_env.push_back(e);
    o.delay_unit = 10ms;
    o.ready_limit = 20s;
    o.log = log_.Sink();
    return o;
  }

  // One JSON record per start of the stand-in agent.
  std::vector<json> Starts() {
    std::vector<json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  static std::string EnvValue(const json& rec, const std::string& name) {
    for (const auto& e : rec["env"]) {
      std::string s = e.get<std::string>();
      if (s.starts_with(name + "=")) return s.substr(name.size() + 1);
    }
    return "<absent>";
  }

  testkit::TempDir dir_;
  fs::path work_;
  fs::path record_;
  LogLines log_;
};

TEST(AgentEnviron, LaterEntryWinsWithoutRegardToCaseAndPasswordComesLast) {
  struct Case {
    const char* name;
    std::vector<std::string> base, extra, want;
  };
  const Case cases[] = {
      {.name = "plain",
       .base = {"PATH=/bin", "HOME=/h"},
       .extra = {"OPENCODE_CONFIG_CONTENT={}", "", "X=1"},
       .want = {"PATH=/bin", "HOME=/h", "OPENCODE_CONFIG_CONTENT={}", "X=1", "OPENCODE_PASSWORD=pw",
                "OPENCODE_SERVER_PASSWORD=pw"}},
      {.name = "extra replaces base, case ignored",
       .base = {"Path=/bin", "HOME=/h"},
       .extra = {"PATH=/usr/bin"},
       .want = {"HOME=/h", "PATH=/usr/bin", "OPENCODE_PASSWORD=pw", "OPENCODE_SERVER_PASSWORD=pw"}},
      {.name = "nobody overrides the password",
       .base = {"opencode_password=base"},
       .extra = {"OPENCODE_SERVER_PASSWORD=mine", "X=1", "x=2"},
       .want = {"x=2", "OPENCODE_PASSWORD=pw", "OPENCODE_SERVER_PASSWORD=pw"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentEnviron(c.base, c.extra, "pw"), c.want) << c.name;
  }
}

TEST(Password, FortyEightLowercaseHexNewEachTime) {
  auto a = newSidecarPassword();
  auto b = newSidecarPassword();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}"))) << *a;
  EXPECT_NE(*a, *b);
  auto port = pickFreePort();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
}

TEST_F(SidecarTest, StartsWithTheExactCommandLineFolderAndEnvironment) {
  // The orchestrator's own secrets never reach the agent.
  ::setenv("DOVRIK_SIDECAR_TEST_API_KEY", "sk-must-not-leak", 1);
  auto opts = Options({"OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=false"});
  opts.base_env.reset();
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ::unsetenv("DOVRIK_SIDECAR_TEST_API_KEY");
  ASSERT_TRUE(sp) << sp.error().message();
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const json& rec = starts[0];
  std::string port = rec["argv"][3];
  EXPECT_EQ(rec["argv"],
            json::array({DOVRIK_FAKE_AGENT, "serve", "--port", port, "--hostname", "127.0.0.1"}));
  EXPECT_EQ(rec["dir"], fs::canonical(work_).string());
  EXPECT_EQ(rec["pid"], sp->supervisor->Pid());
  std::string pw = sp->client->SidecarSecret();
  EXPECT_TRUE(std::regex_match(pw, std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(EnvValue(rec, "OPENCODE_PASSWORD"), pw);
  EXPECT_EQ(EnvValue(rec, "OPENCODE_SERVER_PASSWORD"), pw);
  EXPECT_EQ(EnvValue(rec, "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS"), "false");
  EXPECT_EQ(EnvValue(rec, "DOVRIK_SIDECAR_TEST_API_KEY"), "<absent>");
  EXPECT_NE(EnvValue(rec, "PATH"), "<absent>");
  EXPECT_TRUE(log_.Has(fmt::format("harness: spawned {} serve (pid {}, producer fake/fake-model)",
                                   DOVRIK_FAKE_AGENT, sp->supervisor->Pid())));
  // The client really talks to it, with the password.
  auto session = sp->client->CreateSession(base::Context::Background());
  EXPECT_TRUE(session) << session.error().message();

  pid_t pid = sp->supervisor->Pid();
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_TRUE(testkit::Dead(pid));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(log_.Count("harness: opencode 비정상"), 0u);
  EXPECT_TRUE(sp->supervisor->Live());
}

TEST_F(SidecarTest, RestartsFiveTimesOnTheSamePortAndPasswordThenGivesUp) {
  auto sp = spawnOpenCode(base::Context::Background(), Options({"FAKE_AGENT_EXIT_AFTER_MS=1000"}));
  ASSERT_TRUE(sp) << sp.error().message();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(60s));
  EXPECT_FALSE(sp->supervisor->Live());
  EXPECT_EQ(sp->supervisor->Restarts(), 5);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 6u);
  for (const auto& rec : starts) {
    EXPECT_EQ(rec["argv"], starts[0]["argv"]);
    EXPECT_EQ(EnvValue(rec, "OPENCODE_SERVER_PASSWORD"), sp->client->SidecarSecret());
  }
  std::vector<std::string> want;
  const char* delays[] = {"20ms", "40ms", "80ms", "160ms", "160ms"};
  for (int i = 0; i < 5; ++i) {
    want.push_back(fmt::format("harness: opencode 비정상 종료(<nil>) — {} 후 재기동 ({}/5)",
                               delays[i], i + 1));
    want.push_back(fmt::format("harness: opencode 재기동 완료 (pid {})",
                               starts[static_cast<std::size_t>(i) + 1]["pid"].get<int>()));
  }
  want.push_back(
      "harness: opencode 재기동 한도(5회) 초과 — 설정 저장 또는 앱 재시작으로 복구하세요 (마지막 "
      "종료: <nil>)");
  auto lines = log_.Get();
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());  // "spawned"
  EXPECT_EQ(lines, want);
}

TEST_F(SidecarTest, KilledAgentComesBackAfterTheRealTwoSecondDelay) {
  auto opts = Options();
  opts.delay_unit = 1s;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  pid_t first = sp->supervisor->Pid();
  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return log_.Count("harness: opencode 재기동 완료") == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 2s);
  EXPECT_TRUE(log_.Has("harness: opencode 비정상 종료(signal: killed) — 2s 후 재기동 (1/5)"));
  EXPECT_NE(sp->supervisor->Pid(), first);
  // Same address and password: the old client just goes on.
  auto session = sp->client->CreateSession(base::Context::Background());
  EXPECT_TRUE(session) << session.error().message();
  pid_t second = sp->supervisor->Pid();
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_TRUE(testkit::Dead(second));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(SidecarTest, CountGoesOnAcrossRestartsThatServed) {
  auto sp = spawnOpenCode(base::Context::Background(), Options());
  ASSERT_TRUE(sp) << sp.error().message();
  for (int round = 1; round <= 2; ++round) {
    pid_t pid = sp->supervisor->Pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return log_.Count("harness: opencode 재기동 완료") == static_cast<size_t>(round); },
        30s));
  }
  EXPECT_TRUE(log_.Has("harness: opencode 비정상 종료(signal: killed) — 40ms 후 재기동 (2/5)"));
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
}

TEST_F(SidecarTest, StopDuringTheDelayStartsNothing) {
  auto opts = Options();
  opts.delay_unit = 300ms;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  ASSERT_EQ(::kill(sp->supervisor->Pid(), SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return log_.Count("harness: opencode 비정상") == 1; }));
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(log_.Count("harness: opencode 재기동"), 0u);
}

TEST_F(SidecarTest, StopWhileARestartedAgentIsAwaitedEndsIt) {
  fs::path mute = dir_.path / "mute";
  auto sp = spawnOpenCode(base::Context::Background(),
                          Options({"FAKE_AGENT_MUTE_FILE=" + mute.string()}));
  ASSERT_TRUE(sp) << sp.error().message();
  std::ofstream(mute) << "x";
  ASSERT_EQ(::kill(sp->supervisor->Pid(), SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Starts().size() == 2; }));
  pid_t restarted = Starts()[1]["pid"].get<int>();
  ASSERT_TRUE(testkit::WaitUntil([&] { return sp->supervisor->Pid() == restarted; }));
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_TRUE(testkit::Dead(restarted));
  EXPECT_EQ(log_.Count("harness: 재기동한 opencode"), 0u);
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(SidecarTest, StopJustAsARestartedAgentStartsEndsIt) {
  auto opts = Options();
  std::mutex mu;
  std::shared_ptr<Supervisor> sup;
  pid_t restarted = -1;
  opts.restart_started_for_tests = [&](pid_t pid) {
    std::lock_guard lock(mu);
    restarted = pid;
    sup->Stop();
  };
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  {
    std::lock_guard lock(mu);
    sup = sp->supervisor;
  }
  ASSERT_EQ(::kill(sp->supervisor->Pid(), SIGKILL), 0);
  bool ended = sp->supervisor->Ended().WaitFor(20s);
  sp->stop();  // ends a restarted agent that was wrongly kept, so a failure leaves nothing behind
  ASSERT_TRUE(ended) << "the supervisor kept the agent started after the stop";
  std::lock_guard lock(mu);
  ASSERT_GT(restarted, 0);
  EXPECT_TRUE(testkit::Dead(restarted));
  EXPECT_EQ(log_.Count("harness: opencode 재기동 완료"), 0u);
}

TEST_F(SidecarTest, InterruptKillsTheAgentAndNothingRestarts) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sp = spawnOpenCode(ctx, Options());
  ASSERT_TRUE(sp) << sp.error().message();
  pid_t pid = sp->supervisor->Pid();
  cancel();
  EXPECT_TRUE(testkit::Dead(pid));
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(log_.Count("harness: opencode 비정상"), 0u);
}

TEST_F(SidecarTest, FailedRestartsCountAndTheFifthFailureGivesUpAtOnce) {
  // A program that is gone by the time of the restart.
  fs::path copy = dir_.path / "agent";
  fs::copy_file(DOVRIK_FAKE_AGENT, copy);
  fs::permissions(copy, fs::perms::owner_all);
  auto opts = Options();
  opts.program = copy.string();
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  fs::remove(copy);
  ASSERT_EQ(::kill(sp->supervisor->Pid(), SIGKILL), 0);
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(60s));
  EXPECT_FALSE(sp->supervisor->Live());
  EXPECT_EQ(log_.Count("harness: opencode 재기동 실패: "), 5u);
  EXPECT_TRUE(log_.Has("harness: opencode 비정상 종료(signal: killed) — 160ms 후 재기동 (5/5)"));
  EXPECT_TRUE(log_.Has(
      "harness: opencode 재기동 한도(5회) 초과 — 설정 저장 또는 앱 재시작으로 복구하세요 (마지막 "
      "종료: signal: killed)"));
}

// A first start that does not serve in time is not given up: the same process is awaited in the
// background and becomes the agent once it serves.
TEST_F(SidecarTest, ASlowFirstStartServesInTheBackground) {
  auto opts = Options({"FAKE_AGENT_SERVE_AFTER_MS=10000"});
  opts.ready_limit = 1s;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  EXPECT_EQ(log_.Count("harness: opencode가 아직 준비되지 않아 뒤에서 계속 띄운다: "), 1u);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  ASSERT_TRUE(sp->supervisor->AwaitServing(ctx));
  EXPECT_TRUE(sp->supervisor->Served());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  pid_t pid = starts[0]["pid"].get<int>();
  EXPECT_EQ(sp->supervisor->Pid(), pid);
  EXPECT_TRUE(log_.Has(fmt::format("harness: opencode 늦게 준비됨 (pid {})", pid)));
  EXPECT_TRUE(log_.Has(fmt::format("harness: spawned {} serve (pid {}, producer fake/fake-model)",
                                   DOVRIK_FAKE_AGENT, pid)));
  auto session = sp->client->CreateSession(ctx);
  EXPECT_TRUE(session) << session.error().message();
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_TRUE(testkit::Dead(pid));
}

// A first start that cannot serve at all is tried again under the restart rules and then given
// up; whoever waits for the agent is told so.
TEST_F(SidecarTest, FirstStartFailuresAreRetriedThenGivenUp) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> extra;
    std::string first;   // the first attempt's failure, a regular expression
    std::size_t starts;  // records of the stand-in agent
  };
  const Case cases[] = {
      {.name = "never serves",
       .program = DOVRIK_FAKE_AGENT,
       .extra = {"FAKE_AGENT_MUTE=1"},
       .first = "timeout after 1s: opencode2: not serving after 1s"},
      {.name = "ends at once",
       .program = "/bin/false",
       .first = R"(ended before serving \(exit status 1\))"},
      {.name = "missing program",
       .program = (dir_.path / "nothing-here").string(),
       .first = "start: start .*nothing-here.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    LogLines log;
    auto opts = Options(c.extra);
    opts.program = c.program;
    opts.ready_limit = 1s;
    opts.slow_ready_limit = 1s;
    opts.log = log.Sink();
    auto sp = spawnOpenCode(base::Context::Background(), opts);
    ASSERT_TRUE(sp) << sp.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto waited = sp->supervisor->AwaitServing(ctx);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), kNotStartedText);
    ASSERT_TRUE(sp->supervisor->Ended().WaitFor(60s));
    EXPECT_FALSE(sp->supervisor->Live());
    EXPECT_FALSE(sp->supervisor->Served());
    auto lines = log.Get();
    ASSERT_FALSE(lines.empty());
    const std::string prefix = "harness: opencode가 아직 준비되지 않아 뒤에서 계속 띄운다: ";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[0].substr(prefix.size()), std::regex(c.first))) << lines[0];
    EXPECT_TRUE(lines.back().starts_with("harness: opencode 재기동 한도(5회) 초과"))
        << lines.back();
    EXPECT_EQ(log.Count("harness: spawned"), 0u);
    EXPECT_EQ(sp->supervisor->Restarts(), 5);
    // Every silent one was killed, not left behind.
    for (const auto& rec : Starts()) EXPECT_TRUE(testkit::Dead(rec["pid"].get<int>()));
  }
}

// An interrupt during the first wait ends the start instead of leaving it to the background.
TEST_F(SidecarTest, InterruptDuringTheFirstWaitEndsTheStart) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto opts = Options({"FAKE_AGENT_MUTE=1"});
  std::thread interrupt([&] {
    testkit::WaitUntil([&] { return !Starts().empty(); });
    cancel();
  });
  auto sp = spawnOpenCode(ctx, opts);
  interrupt.join();
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sp.error().Is(base::ErrCanceled())) << sp.error().message();
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(testkit::Dead(starts[0]["pid"].get<int>()));
}

}  // namespace
}  // namespace dovrik::sidecar
