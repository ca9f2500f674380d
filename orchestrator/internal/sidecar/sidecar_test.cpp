#include "sidecar/sidecar.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentbox/egress_proxy.h"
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

// The agent's own server is out of its commands' reach through the box's proxy, even when the
// user lists that address among the machine's services the agent may reach.
TEST(AgentBox, TheAgentsPortIsRefusedToItsCommands) {
  const agentbox::Layout user{.work_folder = "/w",
                              .refused_ports = {43117},
                              .reachable_local = {"127.0.0.1:45001", "localhost:5432"}};
  const auto box = AgentBoxFor(user, 45001);
  const agentbox::LocalReach reach{.refused_ports = box.refused_ports,
                                   .allowed = box.reachable_local};
  const std::vector<std::string> machine;
  EXPECT_NE(agentbox::RefusedDestination("127.0.0.1", "127.0.0.1", 45001, reach, machine), "");
  EXPECT_NE(agentbox::RefusedDestination("a", "127.0.0.1", 43117, reach, machine), "");
  EXPECT_EQ(agentbox::RefusedDestination("localhost", "127.0.0.1", 5432, reach, machine), "");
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

// A box that cannot be made for this folder and session is told at once, in the user's words and
// with the sandbox's own: the agent is not started five times over to fail alike.
TEST_F(SidecarTest, ABoxThatCannotBeMadeIsToldWithItsCause) {
  if (auto st = agentbox::Available(); !st)
    GTEST_SKIP() << "no sandbox here: " << st.error().message();
  SpawnOptions o = Options();
  // A mount point on the box's read-only system that is not there.
  o.box = agentbox::Layout{.work_folder = work_.string(),
                           .emptied_files = {"/usr/dovrik-absent-folder/opencode.json"}};
  auto spawned = spawnOpenCode(base::Context::Background(), o);
  ASSERT_FALSE(spawned.has_value());
  const std::string text = spawned.error().message();
  EXPECT_TRUE(text.starts_with(kBoxFailedText)) << text;
  EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
  EXPECT_TRUE(Starts().empty());
}

TEST_F(SidecarTest, RestartsFiveTimesOnTheSamePortAndPasswordThenGivesUp) {
  auto sp = spawnOpenCode(base::Context::Background(), Options({"FAKE_AGENT_EXIT_AFTER_MS=1000"}));
  ASSERT_TRUE(sp) << sp.error().message();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !sp->supervisor->Live(); }, 60s));
  // Given up, the supervisor waits for someone to need the agent again, not for the next end.
  EXPECT_FALSE(sp->supervisor->Ended().Fired());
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
  sp->stop();
  EXPECT_TRUE(sp->supervisor->Ended().WaitFor(20s));
}

TEST_F(SidecarTest, KilledAgentComesBackAfterTheRealTwoSecondDelay) {
  auto opts = Options();
  opts.delay_unit = 1s;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  pid_t first = sp->supervisor->Pid();
  EXPECT_TRUE(sp->supervisor->Serving());
  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Seen as soon as the system reports the end, before the supervisor's own thread notices it:
  // whoever needs the agent from then on waits for the restart.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !sp->supervisor->Serving(); }));
  EXPECT_TRUE(sp->supervisor->Waits());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  ASSERT_TRUE(sp->supervisor->AwaitServing(ctx));
  EXPECT_EQ(log_.Count("harness: opencode 재기동 완료"), 1u);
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
  ASSERT_TRUE(testkit::WaitUntil([&] { return !sp->supervisor->Live(); }, 60s));
  EXPECT_EQ(log_.Count("harness: opencode 재기동 실패: "), 5u);
  EXPECT_TRUE(log_.Has("harness: opencode 비정상 종료(signal: killed) — 160ms 후 재기동 (5/5)"));
  EXPECT_TRUE(log_.Has(
      "harness: opencode 재기동 한도(5회) 초과 — 설정 저장 또는 앱 재시작으로 복구하세요 (마지막 "
      "종료: signal: killed)"));
  sp->stop();
  EXPECT_TRUE(sp->supervisor->Ended().WaitFor(20s));
}

// A busy machine, ten times faster: the agent takes twice the readiness limit to serve, and its
// first session request longer than a request may take. It is getting on all the while, so it is
// waited for, the first start and a restart alike, and its first request too.
TEST_F(SidecarTest, ASlowMachinesAgentIsWaitedForWhileItGetsOn) {
  auto opts = Options(
      {"FAKE_AGENT_SERVE_AFTER_MS=4000", "FAKE_AGENT_BUSY=1", "FAKE_AGENT_FIRST_SESSION_MS=3500"});
  opts.ready_limit = 2s;
  opts.slow_ready_limit = 60s;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  sp->client->SetRequestLimitsForTests(3s, 60s);
  EXPECT_EQ(log_.Count("harness: opencode가 아직 준비되지 않아 뒤에서 계속 띄운다: "), 1u);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "restart");
    if (round == 1) {
      ASSERT_EQ(::kill(sp->supervisor->Pid(), SIGKILL), 0);
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return Starts().size() == std::size_t(round) + 1; }));
    ASSERT_TRUE(sp->supervisor->AwaitServing(ctx));
    pid_t pid = Starts().back()["pid"].get<int>();
    EXPECT_EQ(sp->supervisor->Pid(), pid);
    EXPECT_EQ(sp->supervisor->Restarts(), round);
    auto session = sp->client->CreateSession(ctx);
    EXPECT_TRUE(session) << session.error().message();
  }
  auto pid = Starts()[0]["pid"].get<int>();
  EXPECT_TRUE(log_.Has(fmt::format("harness: opencode 늦게 준비됨 (pid {})", pid)));
  EXPECT_EQ(log_.Count("harness: opencode 재기동 완료"), 1u);
  EXPECT_EQ(log_.Count("harness: opencode가 끝내"), 0u);
  EXPECT_EQ(log_.Count("harness: 재기동한 opencode가 준비되지 않음"), 0u);
  EXPECT_EQ(Starts().size(), 2u);
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
}

// A request the agent answers late is waited for while the agent uses the processor, as a loaded
// machine holds a working agent back; an agent that stands still loses it after the limit.
TEST_F(SidecarTest, ALateAnswerIsWaitedForWhileTheAgentGetsOn) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool answered;
  };
  const Case cases[] = {
      {"working", {"FAKE_AGENT_SESSION_MS=2500", "FAKE_AGENT_WORKING=1"}, true},
      {"standing still", {"FAKE_AGENT_SESSION_MS=30000"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = spawnOpenCode(base::Context::Background(), Options(c.env));
    ASSERT_TRUE(sp) << sp.error().message();
    sp->client->SetRequestLimitsForTests(1s, 1s);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(sp->supervisor->AwaitServing(ctx));
    auto start = std::chrono::steady_clock::now();
    auto session = sp->client->CreateSession(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.answered) {
      EXPECT_TRUE(session) << session.error().message();
      EXPECT_GE(took, 2500ms);
    } else {
      ASSERT_FALSE(session);
      EXPECT_NE(session.error().message().find("the peer idle for "), std::string::npos)
          << session.error().message();
      EXPECT_LT(took, 25s);
    }
    sp->stop();
    ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  }
}

// A first start still getting on when its budget is spent is waited for, up to the start's hard
// bound: one that serves late is taken without a restart, one that never serves is given up on at
// the bound.
TEST_F(SidecarTest, AStartGettingOnIsWaitedForPastItsBudgetUpToTheHardBound) {
  {
    auto opts = Options({"FAKE_AGENT_SERVE_AFTER_MS=5000", "FAKE_AGENT_BUSY=1"});
    opts.ready_limit = 0ms;
    opts.slow_ready_limit = 1s;
    opts.start_hard_limit = 120s;
    auto sp = spawnOpenCode(base::Context::Background(), opts);
    ASSERT_TRUE(sp) << sp.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto waited = sp->supervisor->AwaitServing(ctx);
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_EQ(sp->supervisor->Restarts(), 0);
    EXPECT_EQ(Starts().size(), 1u);
    sp->stop();
    ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  }
  {
    auto opts = Options({"FAKE_AGENT_SERVE_AFTER_MS=600000", "FAKE_AGENT_BUSY=1"});
    opts.ready_limit = 0ms;
    opts.slow_ready_limit = 1s;
    opts.start_hard_limit = 3s;
    auto sp = spawnOpenCode(base::Context::Background(), opts);
    ASSERT_TRUE(sp) << sp.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto waited = sp->supervisor->AwaitServing(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().message().starts_with("코딩 에이전트(OpenCode)를 시작하지 못했어요"))
        << waited.error().message();
    ASSERT_TRUE(testkit::WaitUntil([&] { return !sp->supervisor->Live(); }));
    EXPECT_EQ(log_.Count("harness: opencode가 1s 안에 준비되지 않아 띄우기를 멈춘다"), 1u);
    sp->stop();
    ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  }
}

// A start that is alive but uses no processor time is hung: it is ended after the readiness limit
// and started again, not waited for until the whole budget is spent.
TEST_F(SidecarTest, AHungStartIsRestartedAfterTheReadinessLimit) {
  auto opts = Options({"FAKE_AGENT_SERVE_AFTER_MS=600000"});
  opts.ready_limit = 1s;
  opts.slow_ready_limit = 60s;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Starts().size() >= 2; }, 30s));
  EXPECT_TRUE(testkit::Dead(Starts()[0]["pid"].get<int>()));
  EXPECT_TRUE(
      log_.Has("harness: opencode가 끝내 준비되지 않음: no progress for 1s before serving"));
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
}

// A first start that cannot serve at all is tried again under the restart rules and then given
// up; whoever waits for the agent is told so.
TEST_F(SidecarTest, FirstStartFailuresAreRetriedThenGivenUp) {
  struct Case {
    const char* name;
    std::string program;
    std::string first;  // the first attempt's failure, a regular expression
  };
  const Case cases[] = {
      {.name = "ends at once",
       .program = "/bin/false",
       .first = R"(ended before serving \(exit status 1\))"},
      {.name = "missing program",
       .program = (dir_.path / "nothing-here").string(),
       .first = "start: start .*nothing-here.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    auto opts = Options();
    opts.program = c.program;
    opts.ready_limit = 1s;
    opts.log = log.Sink();
    auto sp = spawnOpenCode(base::Context::Background(), opts);
    ASSERT_TRUE(sp) << sp.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto waited = sp->supervisor->AwaitServing(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(std::regex_match(
        waited.error().message(),
        std::regex("코딩 에이전트\\(OpenCode\\)를 시작하지 못했어요 — [0-9]+초 안에 응답하지 "
                   "않았어요")))
        << waited.error().message();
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
    sp->stop();
    EXPECT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  }
}

// An agent that never serves: its first attempt and every restart share one budget, after which
// the supervisor gives up and the waiting task hears how long the agent was given.
TEST_F(SidecarTest, ANeverServingStartGivesUpWhenItsOneBudgetIsSpent) {
  // Each attempt ends unserved after a second: restarts alone would take five of them and more.
  fs::path agent = dir_.path / "slow-failing-agent";
  fs::path pids = dir_.path / "pids";
  ASSERT_TRUE(testkit::WriteFile(
      agent, "#!/bin/sh\necho $$ >> \"" + pids.string() + "\"\nsleep 1\nexit 1\n"));
  fs::permissions(agent, fs::perms::owner_all);
  auto opts = Options();
  opts.program = agent.string();
  opts.ready_limit = 0ms;  // the build's way: the whole start in the background
  opts.slow_ready_limit = 3s;
  opts.delay_unit = 100ms;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto waited = sp->supervisor->AwaitServing(ctx);
  ASSERT_FALSE(waited);
  // The budget, and as much more as the last attempt ran past it before it ended: on a loaded
  // machine that attempt may end a second or more after the budget was spent.
  std::smatch said;
  const std::string text = waited.error().message();
  ASSERT_TRUE(std::regex_match(
      text, said,
      std::regex(
          "코딩 에이전트\\(OpenCode\\)를 시작하지 못했어요 — ([0-9]+)초 안에 응답하지 않았어요")))
      << text;
  EXPECT_GE(std::stoi(said[1]), 3) << text;
  EXPECT_LT(std::stoi(said[1]), 10) << text;
  // The wait and the start end on the same budget, the start a moment later.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !sp->supervisor->Live(); }));
  EXPECT_GE(sp->supervisor->Restarts(), 1);
  EXPECT_LT(sp->supervisor->Restarts(), kMaxRestarts);
  EXPECT_EQ(log_.Count("harness: opencode가 3s 안에 준비되지 않아 띄우기를 멈춘다"), 1u);
  EXPECT_EQ(log_.Count("harness: opencode 재기동 한도"), 0u);
  std::istringstream in(testkit::ReadFile(pids));
  for (std::string pid; std::getline(in, pid);) EXPECT_TRUE(testkit::Dead(std::stoi(pid))) << pid;
  sp->stop();
  EXPECT_TRUE(sp->supervisor->Ended().WaitFor(20s));
}

// Given up, the agent is started again by the next wait for it (the user sending again), with a
// fresh budget and restart count; it does not fail at once forever.
TEST_F(SidecarTest, AWaitAfterGivingUpStartsTheAgentAgain) {
  fs::path agent = dir_.path / "agent-when-allowed";
  fs::path go = dir_.path / "go";
  ASSERT_TRUE(testkit::WriteFile(agent, "#!/bin/sh\n[ -e \"" + go.string() + "\" ] && exec \"" +
                                            std::string(DOVRIK_FAKE_AGENT) +
                                            "\" \"$@\"\nexit 1\n"));
  fs::permissions(agent, fs::perms::owner_all);
  auto opts = Options();
  opts.program = agent.string();
  opts.ready_limit = 0ms;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  ASSERT_FALSE(sp->supervisor->AwaitServing(ctx));
  ASSERT_FALSE(sp->supervisor->Live());
  EXPECT_TRUE(sp->supervisor->Waits());
  EXPECT_TRUE(Starts().empty());

  ASSERT_TRUE(testkit::WriteFile(go, "x"));
  auto again = sp->supervisor->AwaitServing(ctx);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(sp->supervisor->Live());
  EXPECT_TRUE(sp->supervisor->Serving());
  EXPECT_EQ(sp->supervisor->Restarts(), 0);
  EXPECT_EQ(log_.Count("harness: opencode를 다시 띄운다"), 1u);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(sp->supervisor->Pid(), starts[0]["pid"].get<int>());
  auto session = sp->client->CreateSession(ctx);
  EXPECT_TRUE(session) << session.error().message();
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_TRUE(testkit::Dead(starts[0]["pid"].get<int>()));
}

// The build does not wait: the start goes on in the background at once, logged as a start, not a
// failure, and serves when the agent is ready.
TEST_F(SidecarTest, AStartWithoutAWaitServesInTheBackground) {
  fs::path go = dir_.path / "go";
  auto opts = Options({"FAKE_AGENT_SERVE_FILE=" + go.string()});
  opts.ready_limit = 0ms;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  EXPECT_FALSE(sp->supervisor->Served());
  EXPECT_TRUE(sp->supervisor->Waits());
  ASSERT_TRUE(testkit::WaitUntil([&] { return Starts().size() == 1; }));
  pid_t pid = Starts()[0]["pid"].get<int>();
  EXPECT_EQ(log_.Get(), std::vector<std::string>{
                            fmt::format("harness: opencode를 뒤에서 띄우는 중 (pid {})", pid)});
  ASSERT_TRUE(testkit::WriteFile(go, "x"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  ASSERT_TRUE(sp->supervisor->AwaitServing(ctx));
  EXPECT_EQ(sp->supervisor->Pid(), pid);
  EXPECT_TRUE(log_.Has(fmt::format("harness: spawned {} serve (pid {}, producer fake/fake-model)",
                                   DOVRIK_FAKE_AGENT, pid)));
  EXPECT_EQ(log_.Count("harness: opencode 늦게"), 0u);
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
  EXPECT_TRUE(testkit::Dead(pid));
}

// Before the agent listens its port is already nobody else's: another program on it would leave
// the agent unable to serve and our password refused.
TEST_F(SidecarTest, TheAgentsPortIsKeptForItBeforeItListens) {
  fs::path go = dir_.path / "go";
  auto opts = Options({"FAKE_AGENT_SERVE_FILE=" + go.string()});
  opts.ready_limit = 0ms;
  auto sp = spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Starts().size() == 1; }));
  const int port = std::stoi(Starts()[0]["argv"][3].get<std::string>());
  auto bind_to = [](int p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int err = errno;
    ::close(fd);
    return bound ? 0 : err;
  };
  EXPECT_EQ(bind_to(port), EADDRINUSE);
  ASSERT_TRUE(testkit::WriteFile(go, "x"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  ASSERT_TRUE(sp->supervisor->AwaitServing(ctx));
  EXPECT_TRUE(sp->client->CreateSession(base::Context::Background()));
  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(20s));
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
