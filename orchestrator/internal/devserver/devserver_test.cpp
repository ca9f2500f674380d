/*
 * Checks the output ring, the port probe and the server manager against real processes, mostly
 * shells that turn into small HTTP servers on free ports. The DevServers fixture gives each test a
 * work folder, a state folder and a manager; commands print the pids of their background jobs, and
 * the tests read these back through logs to see whether the jobs died. One test runs this binary
 * again with only the helper test selected, to play an app that dies without cleanup.
 */
#include "devserver/devserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devserver/ownership.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/process.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::devserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that accepts nothing; -1 when the port cannot be had.
int ListenIPv4(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connections succeed although nothing calls accept: the kernel completes them for a listening
  // socket, which is all portBusy looks at.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RingLog, TailKeepsTheLastLinesAndSearchesWithoutCase) {
  RingLog ring;
  for (int i = 1; i <= 405; ++i) ring.add("line " + std::to_string(i));
  ring.add("ÉCHEC du serveur");
  auto all = ring.tail(1000, "");
  ASSERT_EQ(all.size(), RingLog::kMaxLines);
  EXPECT_EQ(all.front(), "line 7");
  EXPECT_EQ(all.back(), "ÉCHEC du serveur");

  struct Case {
    std::int64_t n;
    std::string search;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {.n = 2, .search = "", .want = {"line 405", "ÉCHEC du serveur"}},
           {.n = 0, .search = "échec", .want = {"ÉCHEC du serveur"}},
           {.n = 2, .search = "LINE 40", .want = {"line 404", "line 405"}},
           {.n = 5, .search = "nothing", .want = {}},
       }) {
    EXPECT_EQ(ring.tail(c.n, c.search), c.want) << c.n << " " << c.search;
  }
}

TEST(RingLog, KeepsItsBytesBoundedWhateverComes) {
  RingLog ring;
  // Each 100 KiB line is cut to 16 KiB on entry, so 64 of them fill the 1 MiB bound and "last"
  // pushes out one more.
  const std::string wide(100u << 10, 'x');
  for (int i = 0; i < 1000; ++i) ring.add(wide);
  ring.add("last");
  EXPECT_LE(ring.bytes(), RingLog::kMaxBytes);
  auto kept = ring.tail(0, "");
  std::size_t sum = 0;
  for (const auto& l : kept) {
    EXPECT_LE(l.size(), RingLog::kMaxLineBytes);
    sum += l.size();
  }
  // The running byte count must agree with the lines really kept, or trimming would drift over
  // time.
  EXPECT_EQ(sum, ring.bytes());
  EXPECT_EQ(kept.back(), "last");
  EXPECT_GT(kept.size(), 2u);  // the newest lines, not only the last
}

// A command line that prints the pid of a grandchild it leaves running, then becomes an HTTP
// server on the port.
std::string serveWithGrandchild(int port) {
  // The shell prints $! before exec replaces it, so the line reaches the log first and the server
  // goes on under the shell's own pid.
  return "sleep 300 & echo grandchild=$!; exec python3 -m http.server " + std::to_string(port) +
         " --bind 127.0.0.1";
}

class DevServers : public ::testing::Test {
 protected:
  LaunchSpec Spec(std::string name, int port, std::string line) {
    return {
        .name = std::move(name), .command = "sh", .args = {"-c", std::move(line)}, .port = port};
  }
  std::string Record() { return testkit::ReadFile(state_.path / "devservers.json"); }
  // Waits for the grandchild's pid to show up in the log, since output arrives on another thread.
  // Returns 0 if it never comes.
  pid_t Grandchild(const std::string& id) {
    pid_t pid = 0;
    testkit::WaitUntil([&] {
      auto lines = mgr_->logs(id, 0, "grandchild=");
      // 11 is the length of "grandchild=", so "grandchild=4242" yields 4242.
      if (lines && !lines->empty()) pid = std::stoi(lines->front().substr(11));
      return pid > 0;
    });
    return pid;
  }

  testkit::TempDir work_;
  testkit::TempDir state_;
  // Declared after the folders: its initializer reads state_, and being destroyed first it stops
  // the servers while their folders still exist.
  std::unique_ptr<Manager> mgr_ =
      std::make_unique<Manager>(ManagerOptions{.state_dir = state_.path.string()});
};

// A boxed server has a network of its own: whether it is up is asked of its box, not of the
// machine's loopback, and its way in lives while it runs.
TEST_F(DevServers, ABoxedServerIsAskedOfItsBoxAndHoldsItsNetworkWhileItRuns) {
  // Watches the box's network without keeping it alive, so expired() tells whether anyone still
  // holds it.
  std::weak_ptr<void> held;
  Manager mgr(ManagerOptions{
      .state_dir = state_.path.string(),
      .box = [&](const std::string&, const std::vector<std::string>& argv, const std::string&,
                 std::int64_t port) -> base::Result<BoxedServer> {
        // Port 1 serves as the switch for a box that cannot be made.
        if (port == 1) return base::Fail(base::Error("no box"));
        auto network = std::make_shared<int>(0);
        held = network;
        // The local pointer ends with this call, so from here on only the manager's side keeps the
        // network alive.
        return BoxedServer{.argv = argv, .port_open = [] { return true; }, .network = network};
      }});
  // The failed start leaves the name "t" free for the start below.
  auto refused = mgr.Start(work_.path.string(), Spec("t", 1, "sleep 300"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sh 실행 실패: no box");
  // Nothing listens on the machine's port: the box says the server is up.
  auto started = mgr.Start(work_.path.string(), Spec("t", testkit::FreePort(), "sleep 300"));
  ASSERT_THAT(started, testkit::IsOk());
  // Still held after Start has returned, so the registered server is what keeps it.
  EXPECT_FALSE(held.expired());
  ASSERT_THAT(mgr.Stop(started->server.id), testkit::IsOk());
  EXPECT_TRUE(held.expired()) << "the way in ends with the server";
}

TEST_F(DevServers, FailedStartsSayWhyWithTheLastOutput) {
  // Held by a listener of the test itself, to stand for a port that a stranger is using.
  int busy_port = testkit::FreePort();
  int listener = ListenIPv4(busy_port);
  ASSERT_GE(listener, 0);

  std::string many;
  // Twenty lines against the fifteen that a failed start shows, so the expected text begins at
  // out6.
  for (int i = 1; i <= 20; ++i) many += "echo out" + std::to_string(i) + "; ";
  struct Case {
    std::string what;
    LaunchSpec spec;
    std::string want;  // the whole text, or its start when prefix
    bool prefix = false;
  };
  // One port does for all cases that use it, because none of their commands ever listens on it.
  int port = testkit::FreePort();
  std::vector<Case> cases = {
      {"exits at once without output",
       {.name = "t", .command = "true", .port = port},
       "프로세스가 종료되었습니다\n최근 로그:\n(출력 없음)"},
      {"output before exiting is kept, CR dropped", Spec("t", port, "printf 'a\\r\\nb\\n'; exit 3"),
       "프로세스가 종료되었습니다\n최근 로그:\na\nb"},
      {"standard error too", Spec("t", port, "echo c >&2; exit 3"),
       "프로세스가 종료되었습니다\n최근 로그:\nc"},
      {"only the last fifteen lines", Spec("t", port, many + "exit 1"),
       "프로세스가 종료되었습니다\n최근 로그:\nout6\nout7\nout8\nout9\nout10\nout11\nout12\nout13\n"
       "out14\nout15\nout16\nout17\nout18\nout19\nout20"},
      {"port answered by someone else", Spec("t", busy_port, "sleep 300"),
       "포트 " + std::to_string(busy_port) +
           "가 이미 사용 중입니다. 이 앱이 띄운 서버가 아니므로 직접 확인하거나 다른 포트로 정의를 "
           "수정하세요"},
      {"cwd leaving the work folder",
       {.name = "t", .command = "true", .port = port, .cwd = "../x"},
       "cwd: ",
       true},
      {"absolute cwd",
       {.name = "t", .command = "true", .port = port, .cwd = "/tmp"},
       "cwd: ",
       true},
      {"missing program",
       {.name = "t", .command = "no-such-program-xyz", .port = port},
       "no-such-program-xyz 실행 실패: ",
       true},
  };
  // All cases share one manager and the name "t". That works because a failed start is not
  // registered, so the next one is not answered with a reused server.
  for (const auto& c : cases) {
    auto r = mgr_->Start(work_.path.string(), c.spec);
    ASSERT_FALSE(r) << c.what;
    // Only the start is compared where the rest of the text comes from the path check or the
    // system.
    if (c.prefix) {
      EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.what;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
  // No failure may leave a half-started server behind in the registry.
  EXPECT_TRUE(mgr_->list().empty());
  ::close(listener);
}

TEST_F(DevServers, ServesReusesAndStopsTheWholeTree) {
  int port = testkit::FreePort();
  fs::create_directories(work_.path / "site");
  testkit::WriteFile(work_.path / "site" / "index.html", "hello");
  auto spec = Spec("web", port, serveWithGrandchild(port));
  // A relative folder inside the work folder is accepted; the link in /proc read below shows where
  // the process really runs.
  spec.cwd = "site";
  auto first = mgr_->Start(work_.path.string(), spec);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->server.id, "dev-1");
  EXPECT_EQ(first->server.port, port);
  pid_t leader = first->server.pid;
  pid_t grandchild = Grandchild("dev-1");
  ASSERT_GT(grandchild, 0);
  // The server runs in the confined folder.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(leader) + "/cwd"),
            fs::canonical(work_.path / "site"));

  // The same name is reused as it runs, even after its entry changed.
  spec.port = testkit::FreePort();
  // The entry now names another port, but the lookup goes by name alone, so the old server comes
  // back with its old port.
  auto again = mgr_->Start(work_.path.string(), spec);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->server.id, "dev-1");
  EXPECT_EQ(again->server.port, port);

  // Start writes the record before it returns, so it can be read here without waiting.
  auto rec = nlohmann::json::parse(Record());
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["name"], "web");
  EXPECT_EQ(rec[0]["port"], port);
  EXPECT_EQ(rec[0]["pid"], leader);
  struct stat st;
  ASSERT_EQ(::stat((state_.path / "devservers.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: readable and writable by the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(mgr_->Stop("dev-1"));
  EXPECT_TRUE(testkit::Dead(leader));
  // The background sleep has to go as well; ending only the leader would leave it running for its
  // 300 seconds.
  EXPECT_TRUE(testkit::Dead(grandchild));
  // The record is rewritten without the stopped server, and an empty list is written as "[]".
  EXPECT_EQ(Record(), "[]");
  auto unknown = mgr_->Stop("dev-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "실행 중인 서버가 아닙니다: dev-1");
  // Once stopped, the id is unknown and its output can no longer be read.
  EXPECT_FALSE(mgr_->logs("dev-1", 0, ""));

  // Ids are not reused.
  auto next = mgr_->Start(work_.path.string(), Spec("web", port, serveWithGrandchild(port)));
  // The old port is used again, which works only if nothing listens there any more: startNew
  // refuses a port that answers.
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->server.id, "dev-2");
}

// A command line whose background job leaves the server's group and session and drops the
// marker variable, prints its pid as "escaped=<pid>", and is orphaned at once; then it becomes an
// HTTP server on the port.
std::string serveWithEscapee(int port) {
  // $! is the pid of the sleep, not of the inner shell, which ends right after printing. With its
  // own session and no marker, the sleep can be found neither by a group signal nor by a search
  // for the marker.
  return "(env -u DOVRIK_DEVSERVER setsid sh -c 'sleep 300 & echo escaped=$!' &); exec python3 -m "
         "http.server " +
         std::to_string(port) + " --bind 127.0.0.1";
}

// Like the fixture's Grandchild, but for a manager passed in, so the helper test can use it
// without the fixture. Returns 0 if the line never comes.
pid_t Escapee(const Manager& mgr, const std::string& id) {
  pid_t pid = 0;
  testkit::WaitUntil([&] {
    auto lines = mgr.logs(id, 0, "escaped=");
    // 8 is the length of "escaped=".
    if (lines && !lines->empty()) pid = std::stoi(lines->front().substr(8));
    return pid > 0;
  });
  return pid;
}

TEST_F(DevServers, AProcessThatLeavesTheGroupAndDropsTheMarkerStillEndsOnStop) {
  int port = testkit::FreePort();
  auto r = mgr_->Start(work_.path.string(), Spec("web", port, serveWithEscapee(port)));
  ASSERT_TRUE(r) << r.error().message();
  pid_t escaped = Escapee(*mgr_, r->server.id);
  ASSERT_GT(escaped, 0);
  // Guards the premise: had the job stayed in the server's group, the group's signal would end it
  // and the test would prove nothing.
  ASSERT_NE(::getpgid(escaped), r->server.pid);  // it really left
  ASSERT_TRUE(mgr_->Stop(r->server.id));
  EXPECT_TRUE(testkit::Dead(escaped));
  EXPECT_TRUE(testkit::Dead(r->server.pid));
}

// Run by EverythingAServerStartedEndsWithTheApp in a process of its own: starts a server whose job
// escapes, prints "<escaped pid> <port>", and dies at once without any cleanup, as a crashed
// orchestrator would.
TEST(DevServerHelper, StartsAServerAndDies) {
  // Skipped in an ordinary run, since the _exit at the end would take the whole test program down
  // with it.
  if (std::getenv("DOVRIK_DEVSERVER_HELPER") == nullptr)
    GTEST_SKIP() << "helper: run by EverythingAServerStartedEndsWithTheApp";
  testkit::TempDir work;
  // Without a state folder no record is written, so no later run could clean up from one.
  Manager mgr({});
  int port = testkit::FreePort();
  LaunchSpec spec{
      .name = "web", .command = "sh", .args = {"-c", serveWithEscapee(port)}, .port = port};
  auto r = mgr.Start(work.path.string(), spec);
  // The exit code makes the calling test fail at its status check, not later at a missing line.
  if (!r) ::_exit(3);
  std::printf("%d %d\n", static_cast<int>(Escapee(mgr, r->server.id)), port);
  // _exit does not flush stdio, so without this the line could be lost in the buffer. It skips
  // destructors too, so ~Manager and its StopAll do not run.
  std::fflush(stdout);
  ::_exit(0);
}

TEST(DevServerCrash, EverythingAServerStartedEndsWithTheApp) {
  platform::Command c;
  // Runs this same test program again, limited to the one helper test.
  c.argv = {"/proc/self/exe", "--gtest_filter=DevServerHelper.StartsAServerAndDies"};
  // Only these two variables are given: the first switches the helper on, the second lets it find
  // the shell and python3.
  c.env = std::vector<std::string>{"DOVRIK_DEVSERVER_HELPER=1", "PATH=/usr/bin:/bin"};
  c.output = platform::Output::kSeparate;
  auto r = platform::Run(base::Context::Background(), c);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->status.Success()) << r->status.String() << r->err;
  // The test framework prints lines of its own, so only the last one is taken. The search starts
  // before the final newline: in "x\n12 80\n", 8 bytes long, it starts at index 6, finds the
  // newline at 1 and yields "12 80\n".
  auto line = r->out.substr(r->out.rfind('\n', r->out.size() - 2) + 1);
  pid_t escaped = 0;
  int port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &escaped, &port), 2) << r->out;
  ASSERT_GT(escaped, 0) << r->out;
  EXPECT_TRUE(testkit::Dead(escaped));
  // The helper prints no pid for the server itself; its port falling silent shows that it ended
  // too.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !portBusy(port); }));
}

TEST_F(DevServers, OutputFarBeyondTheBoundKeepsTheTailBounded) {
  int port = testkit::FreePort();
  // 400 lines of 64 KiB (25 MiB), then a last line.
  auto r = mgr_->Start(work_.path.string(),
                       Spec("loud", port,
                            "yes \"$(head -c 65536 /dev/zero | tr '\\0' x)\" | head -n 400; echo "
                            "done-printing; exec python3 -m http.server " +
                                std::to_string(port) + " --bind 127.0.0.1"));
  // The port opens only after all the printing, so success already shows that the pipe was
  // drained; a full one would have blocked the shell.
  ASSERT_TRUE(r) << r.error().message();
  // The port may answer before the last output has been read into the ring, so the final line is
  // waited for.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    auto l = mgr_->logs(r->server.id, 1, "done-printing");
    return l && !l->empty();
  }));
  auto kept = mgr_->logs(r->server.id, 0, "");
  ASSERT_TRUE(kept);
  std::size_t sum = 0;
  for (const auto& l : *kept) sum += l.size();
  // Each 64 KiB line is kept as 16 KiB, and at most 64 of those fit, so most of the 400 must be
  // gone.
  EXPECT_LE(sum, RingLog::kMaxBytes);
  // The bound must be met by dropping the oldest lines, not by emptying the ring.
  EXPECT_GT(kept->size(), 2u);
}

TEST_F(DevServers, AServerThatEndsByItselfLeavesTheRegistry) {
  int port = testkit::FreePort();
  // The leader here is the shell, with the HTTP server as its background job. It loops until a
  // file named "stop" appears in its folder, then kills the job and exits by itself.
  auto r = mgr_->Start(work_.path.string(),
                       Spec("web", port,
                            "python3 -m http.server " + std::to_string(port) +
                                " --bind 127.0.0.1 & pid=$!; while [ ! -e stop ]; do sleep "
                                "0.05; done; kill $pid"));
  ASSERT_TRUE(r) << r.error().message();
  testkit::WriteFile(work_.path / "stop", "");
  // Nobody calls Stop; the entry goes because the thread waiting for the leader's exit removes it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !mgr_->get(r->server.id); }));
  // Waited for separately, as the record is written only after the entry has left the registry.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Record() == "[]"; }));
}

TEST_F(DevServers, ServersGetNoSecretsButTheirOwnVariables) {
  // Set in the test's own environment, which is where a server's variables are taken from.
  testkit::ScopedEnv key("SOME_API_KEY", "sk-secret-value");
  int port = testkit::FreePort();
  auto spec = Spec("web", port,
                   "echo \"key=${SOME_API_KEY:-none} extra=$EXTRA\"; exec python3 -m http.server " +
                       std::to_string(port) + " --bind 127.0.0.1");
  // The entry's own variable must arrive, so the test also catches a filter that drops too much.
  spec.env = {{"EXTRA", "yes"}};
  auto r = mgr_->Start(work_.path.string(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(testkit::WaitUntil([&] {
    auto l = mgr_->logs(r->server.id, 0, "key=");
    // The shell prints "none" for a variable that is unset or empty, so the secret must not have
    // come through.
    return l && !l->empty() && l->front() == "key=none extra=yes";
  }));
}

TEST_F(DevServers, AListenerOnlyOnTheIPv6LoopbackNeverCounts) {
  // A limit of 1.5 s keeps the test short, since this start has to run into its deadline.
  Manager quick({.port_wait = 1500ms});
  int port = testkit::FreePort();
  auto r = quick.Start(
      work_.path.string(),
      Spec("v6", port, "exec python3 -m http.server " + std::to_string(port) + " --bind ::1"));
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the log lines that follow depend on what the HTTP
  // server printed.
  EXPECT_THAT(r.error().message(), StartsWith("1.5s 안에 포트 " + std::to_string(port) +
                                              "가 열리지 않았습니다\n최근 로그:\n"));
}

TEST_F(DevServers, TwoStartsOfOneNameAtOnceStartOneProcess) {
  int port = testkit::FreePort();
  auto spec = Spec("web", port, serveWithGrandchild(port));
  auto start = [&] { return mgr_->Start(work_.path.string(), spec); };
  // launch::async forces real threads; with the default policy the calls could run one after the
  // other inside get.
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(ra->server.id, rb->server.id);
  // Which call wins is open, but exactly one of them may have started the process.
  EXPECT_NE(ra->reused, rb->reused);
  EXPECT_EQ(mgr_->list().size(), 1u);
}

TEST_F(DevServers, StopAllEndsEveryTreeAndLeavesAnEmptyRecord) {
  std::vector<pid_t> pids;
  for (std::string name : {"a", "b"}) {
    int port = testkit::FreePort();
    auto r = mgr_->Start(work_.path.string(), Spec(name, port, serveWithGrandchild(port)));
    ASSERT_TRUE(r) << r.error().message();
    // Both the leader and its background job are noted, so the check covers whole trees and not
    // just the processes the manager lists.
    pids.push_back(r->server.pid);
    pids.push_back(Grandchild(r->server.id));
  }
  mgr_->StopAll();
  for (pid_t p : pids) EXPECT_TRUE(testkit::Dead(p)) << p;
  EXPECT_EQ(Record(), "[]");
}

TEST_F(DevServers, ReapOrphansEndsOnlyWhatIsProvenOurs) {
  int port = testkit::FreePort();
  auto r = mgr_->Start(work_.path.string(), Spec("web", port, serveWithGrandchild(port)));
  ASSERT_TRUE(r) << r.error().message();
  pid_t leader = r->server.pid;
  pid_t grandchild = Grandchild(r->server.id);
  // Taken from the record the manager really wrote, so the genuine entry below has the form a
  // crashed run leaves.
  auto ours = nlohmann::json::parse(Record());

  // A stranger under the recorded pid: right start time but no marker, or the marker but the
  // wrong start time.
  auto stranger = platform::Child::Start({.argv = {"sleep", "300"}});
  ASSERT_TRUE(stranger);
  pid_t spid = (*stranger)->pid();
  auto forged = ours[0];
  // The genuine marker and boot id stay in place; the two variants below each spoil a different
  // part of the proof.
  forged["pid"] = spid;
  auto no_marker = forged;
  no_marker["start_time"] = *ProcessStartTime(spid);
  no_marker["marker"] = NewMarker();
  auto wrong_start = forged;
  // One more than the real start time: even the smallest difference must save the process.
  wrong_start["start_time"] = *ProcessStartTime(spid) + 1;
  // The genuine entry comes last, so reaping must carry on past the two it has to leave alone.
  nlohmann::json file = {no_marker, wrong_start, ours[0]};

  // What a run that died without stopping its servers leaves: the record of live servers. The
  // next run keeps its own folder, so the first manager, still alive here to notice its server
  // end, cannot write into the record being reaped.
  testkit::TempDir next_state;
  const fs::path left = next_state.path / "devservers.json";
  Manager next({.state_dir = next_state.path.string()});
  testkit::WriteFile(left, file.dump(2));
  next.ReapOrphans();
  EXPECT_TRUE(testkit::Dead(leader));
  EXPECT_TRUE(testkit::Dead(grandchild));
  // The stranger survives two entries that name its pid, so a matching pid alone is not enough.
  EXPECT_TRUE(testkit::Alive(spid));
  EXPECT_FALSE(fs::exists(left));

  // A record that cannot be read stays, and nothing is ended.
  testkit::WriteFile(left, "[{");
  // Cut-off JSON fails to parse, and ReapOrphans returns before it reaches the removal of the
  // file.
  next.ReapOrphans();
  EXPECT_EQ(testkit::ReadFile(left), "[{");
  EXPECT_TRUE(testkit::Alive(spid));
}

TEST(PortBusy, OnlyAnIPv4LoopbackAnswerCounts) {
  EXPECT_FALSE(portBusy(0));
  // Like 0, this lies outside 1 to 65535 and is turned down without a connection attempt.
  EXPECT_FALSE(portBusy(70000));
  int port = testkit::FreePort();
  // The same port is probed before and after the listener opens, so only the listener can explain
  // the change.
  EXPECT_FALSE(portBusy(port));
  int fd = ListenIPv4(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(portBusy(port));
  ::close(fd);
}

}  // namespace
}  // namespace dovrik::devserver
