// The pinned real coding agent started by spawnOpenCode in a temporary git work folder with its
// own HOME and XDG folders and a provider pointing at the loopback fake model: readiness, the
// password it really checks, a turn, a restart after kill -9 with a second turn, a stop, and the
// end of the orchestrator taking the agent with it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "harness/turn.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "sidecar/sidecar.h"
#include "testkit/agent.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTurnLimit = 45s;
// Reply to each model request that offers tools. The fenced JSON with "done": true is what the
// turn is expected to end on as DoneComplete.
const char kReport[] =
    "Done.\n\n```json\n{\"summary\": \"sidecar turn\", \"changed_files\": [], \"done\": true, "
    "\"assumptions\": []}\n```\n";

// The live processes of a process group.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  // Opening /proc with an error code turns a failure into an empty walk, so the result is then
  // simply empty.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit names are processes; the check also keeps std::stol below from throwing on
    // entries such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testkit::ReadFile(e.path() / "stat");
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. For "42 (a) b) S 1 42" the scan starts two characters past it and
    // reads state S, parent 1, group 42.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pgrp == pgid && testkit::Alive(pid)) out.push_back(pid);
  }
  return out;
}

// Gives each test its own folder tree, git work folder and fake model, so no run sees the user's
// own agent settings or sessions.
class SidecarE2E : public testing::Test {
 protected:
  // The order matters: the folders must exist before the config is written, and the provider must
  // be running before its URL goes into that config. A failed ASSERT here makes gtest skip the
  // test body.
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    root_ = dir_.path;
    work_ = root_ / "work";
    for (const char* d : {"home", "config/opencode", "data", "cache", "state", "work"}) {
      fs::create_directories(root_ / d);
    }
    ASSERT_TRUE(provider_.Start());
    provider_.SetModels({"fake-model"});
    provider_.SetHandler([](const fakes::RecordedRequest& req) {
      json body = req.Json();
      if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
        return fakes::TextReply("Sidecar session");
      }
      return fakes::TextReply(kReport);
    });
    json config = testkit::FakeProviderAgentConfig(provider_.BaseURL());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an agent can read it.
    std::ofstream(root_ / "config/opencode/opencode.json") << config.dump(2);
    auto git = platform::Run(
        base::Context::Background(),
        platform::Command{
            {"git", "init", "-q", work_.string()}, std::nullopt, "", platform::Output::kMerged});
    ASSERT_TRUE(git && git->status.Success());
    bin_ = testkit::OpencodeBin();
    ASSERT_TRUE(fs::exists(bin_)) << "the coding agent is missing at " << bin_
                                  << " (scripts/install-deps installs it)";
  }

  // XDG_CONFIG_HOME has to match the folder SetUp wrote opencode/opencode.json into, or the agent
  // would not find the fake provider. PATH falls back to a fixed value because building a
  // std::string from a null getenv result is undefined.
  std::vector<std::string> Env() const {
    return {
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "OPENCODE_DISABLE_AUTOUPDATE=1",
        "OPENCODE_DISABLE_MODELS_FETCH=1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
        "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
        "OPENCODE_DISABLE_CLAUDE_CODE=1",
        "OPENCODE_DISABLE_EXTERNAL_SKILLS=1",
    };
  }

  // Opens a new session each time, so the turn after the restart does not depend on one made
  // before the kill. A failure to create it comes back as the turn's error.
  harness::Result<harness::TurnResult> Turn(harness::opencode::OpenCode2Client& client) {
    auto session = client.CreateSession(base::Context::Background());
    if (!session) return base::Fail(session.error());
    return harness::RunTurn(base::Context::Background(), client,
                            {.session_id = *session,
                             .prompt = "Say you are done.",
                             .max_edits = 500,
                             .max_wall = kTurnLimit,
                             .max_idle = kTurnLimit});
  }

  testkit::TempDir dir_{"dovrik-sidecar-e2e-"};
  fs::path root_, work_;
  std::string bin_;
  fakes::FakeProvider provider_;
};

// Runs one agent through its whole life: refused requests, a turn, a kill, a second turn through
// the same client, then a requested stop. The captured log lines tell the test when the restart is
// finished and how many abnormal ends were recorded.
TEST_F(SidecarE2E, ServesWithItsPasswordRestartsAfterKillAndStopsForGood) {
  std::mutex mu;
  std::vector<std::string> lines;
  sidecar::SpawnOptions opts;
  opts.program = bin_;
  opts.work_folder = work_.string();
  opts.producer_model = "fake/fake-model";
  opts.base_env = Env();
  // The view is copied into an owned string under the mutex. Both are declared before sp, so they
  // outlive the supervisor that calls this.
  opts.log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto sp = sidecar::spawnOpenCode(base::Context::Background(), opts);
  ASSERT_TRUE(sp) << sp.error().message();
  auto& client = *sp->client;

  // The agent checks the password: without it a request is refused.
  pid_t first = sp->supervisor->Pid();
  // Arguments in cmdline are separated by NUL, and the explicit length 7 keeps the NUL in the
  // search text. With "--port" at 20 and the next NUL at 31, the value starts at 27 and has 31 -
  // 20 - 7 = 4 characters.
  std::string port = [&] {
    std::string cmdline = testkit::ReadFile("/proc/" + std::to_string(first) + "/cmdline");
    auto at = cmdline.find(std::string("--port\0", 7));
    return cmdline.substr(at + 7, cmdline.find('\0', at + 7) - at - 7);
  }();
  for (const char* path : {"/api/health", "/api/session/active"}) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + port + path;
    // The agent's first answers come slowly on a machine as busy as a 2-core CI run (10 s was
    // missed there); waits are generous.
    req.limits.timeout = 60s;
    auto resp = httpclient::Open(base::Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 401) << path;
  }

  auto r = Turn(client);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneComplete) << r->ErrorMessage;

  // The signal goes to the one process, not its group, and SIGKILL cannot be caught, so the agent
  // gets no chance to shut down cleanly.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto restarted = [&] {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with("harness: opencode 재기동 완료")) return true;
    }
    return false;
  };
  // The new pid is read only after this log line appears; rewording that message would make the
  // wait run out.
  ASSERT_TRUE(testkit::WaitUntil(restarted, 60s, 50ms));
  pid_t second = sp->supervisor->Pid();
  EXPECT_NE(second, first);
  // Same port, same password: the client the engine holds goes on working.
  EXPECT_NE(testkit::ReadFile("/proc/" + std::to_string(second) + "/cmdline")
                .find(std::string("--port\0", 7) + port + std::string("\0", 1)),
            std::string::npos);
  auto r2 = Turn(client);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->DoneClass, model::DoneComplete) << r2->ErrorMessage;

  sp->stop();
  ASSERT_TRUE(sp->supervisor->Ended().WaitFor(30s));
  EXPECT_TRUE(testkit::Dead(second));
  EXPECT_TRUE(testkit::WaitUntil([&] { return GroupMembers(second).empty(); }, 30s));
  EXPECT_TRUE(sp->supervisor->Live());
  // Held to the end of the test, yet released before sp is destroyed because locals go in reverse
  // order, so a log call during teardown cannot deadlock.
  std::lock_guard lock(mu);
  // Exactly one: the SIGKILL counts as an abnormal end, the requested stop must not.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("harness: opencode 비정상"); }),
      1);
}

// Uses a separate probe process as the starter, since killing the starter would otherwise end the
// test itself.
TEST_F(SidecarE2E, NoAgentOutlivesTheProcessThatStartedIt) {
  // The probe sets no base_env of its own, so the isolated environment is given to the probe
  // process instead.
  platform::Command cmd{
      {DOVRIK_SIDECAR_PROBE, bin_, work_.string()}, Env(), "", platform::Output::kSeparate};
  auto probe = platform::Child::Start(cmd);
  ASSERT_TRUE(probe) << probe.error().message();
  std::string out;
  char buf[256];
  // A pipe may deliver the line in pieces, such as "pid 12" and then "34\n", so reading goes on
  // until the newline, end of output or an error.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read((*probe)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(out.starts_with("pid ")) << out;
  pid_t agent = static_cast<pid_t>(std::stol(out.substr(4)));
  ASSERT_TRUE(testkit::Alive(agent));
  // Shows that the agent's pid is also its group id; without this the empty-group check at the end
  // would pass for a group that never existed.
  ASSERT_FALSE(GroupMembers(agent).empty());

  // The probe dies without running destructors or stop(), so the agent's end cannot rely on any
  // cleanup by its starter.
  ASSERT_EQ(::kill((*probe)->pid(), SIGKILL), 0);
  (*probe)->Wait(30s);
  EXPECT_TRUE(testkit::Dead(agent, 30s)) << "agent " << agent << " outlived its starter";
  EXPECT_TRUE(testkit::WaitUntil([&] { return GroupMembers(agent).empty(); }, 30s));
}

}  // namespace
}  // namespace dovrik
