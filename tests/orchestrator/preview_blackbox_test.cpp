// Previews and dev servers of the built orchestrator: the page's probe route, and the agent's
// preview tools over /mcp running real servers, which end with an orderly shutdown and are reaped
// by the next start after a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/apitoken.h"
#include "orchestrator_process.h"
#include "platform/process.h"
#include "testkit/abstract_listener.h"
#include "testkit/loopback_server.h"
#include "testkit/process.h"

namespace dovrik::blackbox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tool sends this derived token to /mcp, so the preview tools are exercised with the agent's
// credential and not with kToken; the probe test tries both tokens.
const std::string kCodeToken = base::CodeAPIToken(kToken);

struct ToolReply {
  std::string text;
  bool is_error = false;
};

class PreviewBlackbox : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test talks to an orchestrator that
  // never came up.
  void SetUp() override { ASSERT_TRUE(orch_.WaitListening()) << orch_.Stderr(); }

  // Wraps one tool call in a JSON-RPC request and keeps only the text of the first content item. A
  // missing isError counts as success, so the caller has to look at is_error before trusting the
  // text.
  ToolReply Tool(const std::string& name, const nlohmann::json& args) {
    nlohmann::json req = {{"jsonrpc", "2.0"},
                          {"id", ++id_},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", args}}}};
    auto r = orch_.Call("POST", "/mcp", req.dump(), kCodeToken).Json();
    const auto& res = r["result"];
    return {res["content"][0]["text"], res.value("isError", false)};
  }
  fs::path Work() { return orch_.home() / "Dovrik" / "workspace"; }
  fs::path Record() { return orch_.config_dir() / "devservers.json"; }
  // A launch entry whose server leaves a grandchild running, a sleep of its own length.
  void LaunchWeb(int port) {
    // The length doubles as a fingerprint: port 5000 gives "405000", which Grandchild later looks
    // for. As seconds it is more than four days, so the sleep cannot end by itself during a test.
    sleep_ = std::to_string(400000 + port);
    // The shell puts the sleep in the background, prints the marker and then becomes python
    // through exec, so the server keeps the shell's process number and the sleep is its child. The
    // second entry names the same port but exits at once without ever listening.
    nlohmann::json file = {
        {"version", "1"},
        {"servers",
         {{{"name", "web"},
           {"command", "sh"},
           {"args",
            {"-c", "sleep " + sleep_ + " & echo grandchild; exec python3 -m http.server " +
                       std::to_string(port) + " --bind 127.0.0.1"}},
           {"port", port}},
          {{"name", "quick"}, {"command", "true"}, {"port", port}}}}};
    ASSERT_TRUE(testkit::WriteFile(Work() / "dovrik.launch.json", file.dump(2)));
  }
  // The grandchild's number as this machine counts (the server runs in a sandbox with process
  // numbers of its own, so it cannot say it itself).
  pid_t Grandchild(const std::string& id) {
    // The marker is echoed after the shell has forked the sleep, so without it in the logs there
    // is nothing to look for yet. The question goes to the running orchestrator, which is why
    // tests call this before they stop it.
    auto logs = Tool("preview_logs", {{"server_id", id}, {"search", "grandchild"}});
    if (logs.text.find("grandchild") == std::string::npos) return 0;
    // The kernel ends each argument in cmdline with a null byte, so the whole file is matched, not
    // a part of it. The null bytes are built as strings of length one because a plain literal
    // would end at them.
    const std::string want = "sleep" + std::string(1, '\0') + sleep_ + std::string(1, '\0');
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Entries such as "self" are not process numbers; skipping them also keeps stoi from
      // throwing.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (testkit::ReadFile(e.path() / "cmdline") == want) return std::stoi(name);
    }
    // Zero stands for not found, so callers assert a positive number before they ask whether the
    // process died.
    return 0;
  }

  // gtest builds a new fixture for each test, so each has its own orchestrator and its server
  // numbers begin at dev-1 again.
  OrchestratorProcess orch_{{}};
  int id_ = 0;
  // Set by LaunchWeb and read by Grandchild, so LaunchWeb has to run first.
  std::string sleep_;
};

TEST_F(PreviewBlackbox, TheProbeRouteReportsReachabilityAndFrameRefusals) {
  testkit::LoopbackServer page;
  page.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Frame-Options", "sameorigin");
    res.set_content("hi", "text/html");
  });
  ASSERT_TRUE(page.Start());
  std::string url = "http://localhost:" + std::to_string(page.port()) + "/";
  for (const std::string& token : {kToken, kCodeToken}) {
    auto r = orch_.Call("GET", "/api/preview/probe?url=" + url, "", token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json(), nlohmann::json({{"url", url},
                                        {"reachable", true},
                                        {"status", 200},
                                        {"refusal", "X-Frame-Options: sameorigin"}}));
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/";
  // The whole object is compared, so this also requires that status and refusal are left out when
  // nothing answers. An unreachable page is an ordinary answer, unlike the scheme refusal below,
  // which is a 400.
  EXPECT_EQ(orch_.Call("GET", "/api/preview/probe?url=" + dead).Json(),
            nlohmann::json({{"url", dead}, {"reachable", false}}));
  auto bad = orch_.Call("GET", "/api/preview/probe?url=file:///etc/passwd");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json(), nlohmann::json({{"error", "only http and https are allowed"}}));
  EXPECT_EQ(orch_.Call("POST", "/api/preview/probe?url=" + url).status, 405);

  // The host is judged in the case it was written in, and the message repeats it unchanged.
  auto caps = Tool("preview_open", {{"url", "http://LOCALHOST:3000/"}});
  EXPECT_TRUE(caps.is_error);
  EXPECT_EQ(caps.text, R"(only localhost addresses can be previewed, got "LOCALHOST")");
  // No panel was opened in this test, since the call above was refused, and closing still
  // succeeds. The arguments go out as JSON null.
  auto closed = Tool("preview_close", nullptr);
  EXPECT_FALSE(closed.is_error);
  EXPECT_EQ(closed.text, "미리보기 패널을 닫았습니다.");
}

TEST_F(PreviewBlackbox, ServersStartOnceAndEndWithAnOrderlyShutdown) {
  // No launch file has been written yet, so the reply has to explain the format with a sample
  // entry.
  auto none = Tool("preview_start", {{"name", "web"}});
  EXPECT_TRUE(none.is_error);
  EXPECT_THAT(none.text, StartsWith("워크스페이스에 dovrik.launch.json가 없습니다."));
  EXPECT_THAT(none.text, HasSubstr("\"command\": \"npm\""));

  int port = testkit::FreePort();
  LaunchWeb(port);
  // The command ends at once and prints nothing, so the error carries the placeholder for an empty
  // log.
  auto quick = Tool("preview_start", {{"name", "quick"}});
  EXPECT_TRUE(quick.is_error);
  EXPECT_EQ(quick.text, "프로세스가 종료되었습니다\n최근 로그:\n(출력 없음)");

  // The failed start above takes no number: the first server that really runs is still dev-1.
  std::string addr = "server_id=dev-1, 주소=http://localhost:" + std::to_string(port);
  auto first = Tool("preview_start", {{"name", "web"}});
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_THAT(first.text, StartsWith("web 서버를 시작했습니다. " + addr + "\n"));
  auto second = Tool("preview_start", {{"name", "web"}});
  EXPECT_THAT(second.text, StartsWith("web 서버를 이미 실행 중이라 재사용합니다. " + addr + "\n"));
  auto opened = Tool("preview_open", {{"url", "http://localhost:" + std::to_string(port) + "/"}});
  EXPECT_FALSE(opened.is_error) << opened.text;

  auto rec = nlohmann::json::parse(testkit::ReadFile(Record()));
  // One entry although web was started twice, because the second call reused the running server.
  ASSERT_EQ(rec.size(), 1u);
  pid_t leader = rec[0]["pid"];
  // Both process numbers are collected while the orchestrator runs, as the shutdown empties the
  // record and ends the log tool.
  pid_t grandchild = Grandchild("dev-1");
  ASSERT_GT(grandchild, 0);

  ASSERT_EQ(::kill(orch_.pid(), SIGTERM), 0);
  EXPECT_EQ(orch_.WaitExit(), 0) << orch_.Stderr();
  EXPECT_EQ(testkit::ReadFile(Record()), "[]");
  EXPECT_TRUE(testkit::Dead(leader));
  EXPECT_TRUE(testkit::Dead(grandchild));
}

// A server runs the folder's code, which the agent may have written: in the sandbox, where
// nothing of Dovrik's or of the home is to be found.
TEST_F(PreviewBlackbox, AServerRunsInTheSandbox) {
  ASSERT_TRUE(testkit::WriteFile(orch_.home() / ".ssh" / "id_rsa", "CANARY-SSH"));
  ASSERT_TRUE(testkit::WriteFile(orch_.config_dir() / "planted.txt", "CANARY-DOVRIK"));
  testkit::AbstractListener display;
  ASSERT_TRUE(display.Bound());
  int port = testkit::FreePort();
  // The script tries the socket, then the planted and private files, and writes what it got,
  // errors included, into the workspace. Semicolons let it go on after a failed read, and the
  // server starts only at the end, so once it answers both result files are complete.
  const std::string look = "{ " + display.Try("abstract") + "; } > reached.txt 2>&1; cat " +
                           (orch_.config_dir() / "planted.txt").string() + " " +
                           (orch_.config_dir() / "settings.json").string() + " " +
                           (orch_.config_dir() / "secret.key").string() + " " +
                           (orch_.home() / ".ssh" / "id_rsa").string() +
                           " > found.txt 2>&1; echo $((6 * 7)) >> found.txt; exec python3 -m "
                           "http.server " +
                           std::to_string(port) + " --bind 127.0.0.1";
  nlohmann::json file = {
      {"version", "1"},
      {"servers", {{{"name", "mark"}, {"command", "sh"}, {"args", {"-c", look}}, {"port", port}}}}};
  ASSERT_TRUE(testkit::WriteFile(Work() / "dovrik.launch.json", file.dump(2)));
  auto started = Tool("preview_start", {{"name", "mark"}});
  ASSERT_FALSE(started.is_error) << started.text;
  const std::string found = testkit::ReadFile(Work() / "found.txt");
  // The computed 42 proves that the script ran and could write; without it, a missing canary would
  // prove nothing.
  EXPECT_THAT(found, HasSubstr("42"));
  EXPECT_THAT(found, ::testing::Not(HasSubstr("CANARY")));
  EXPECT_EQ(found.find("\"providers\""), std::string::npos) << found;
  // It shares the machine's network for the window, but not the session's abstract sockets.
  if (testkit::KernelScopesAbstractSockets()) {
    // Checked from both ends: what the attempt printed inside the sandbox and what the listener
    // itself counted.
    EXPECT_EQ(testkit::ReadFile(Work() / "reached.txt"), "abstract=7\n");
    EXPECT_EQ(display.Reached(), 0);
  }
}

TEST_F(PreviewBlackbox, TheNextStartReapsWhatACrashLeftAndSparesStrangers) {
  int port = testkit::FreePort();
  LaunchWeb(port);
  auto started = Tool("preview_start", {{"name", "web"}});
  ASSERT_FALSE(started.is_error) << started.text;
  pid_t grandchild = Grandchild("dev-1");
  ASSERT_GT(grandchild, 0);
  auto rec = nlohmann::json::parse(testkit::ReadFile(Record()));
  ASSERT_EQ(rec.size(), 1u);

  orch_.Kill();
  // The server and everything it started go with the orchestrator, crash or not.
  EXPECT_TRUE(testkit::Dead(rec[0]["pid"].get<pid_t>()));
  EXPECT_TRUE(testkit::Dead(grandchild));

  // An unrelated process that now holds a recorded pid.
  auto stranger = platform::Child::Start({.argv = {"sleep", "300"}});
  ASSERT_TRUE(stranger);
  // The copy differs from the real entry only in its process number, so a start that went by the
  // number alone would kill the stranger.
  auto forged = rec[0];
  forged["pid"] = (*stranger)->pid();
  rec.push_back(forged);
  // Written while the orchestrator is down, so the next start finds two entries: the dead server
  // and the living stranger.
  ASSERT_TRUE(testkit::WriteFile(Record(), rec.dump(2)));

  orch_.Restart();
  ASSERT_TRUE(orch_.WaitListening()) << orch_.Stderr();
  EXPECT_TRUE(testkit::Dead(grandchild));
  EXPECT_TRUE(testkit::Alive((*stranger)->pid()));
  // Reaping removes the record file, whereas the orderly shutdown leaves it holding an empty list.
  EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
}  // namespace dovrik::blackbox
