/*
 * Starts real programs and checks what Run and Child make of them: captured output, exit status,
 * error text, and which processes are still alive afterwards. Shell builds a command line, MustRun
 * puts it through Run, and the test compares the result. Tests that must act while the program is
 * still running use Child::Start and drive the pipes, Kill and Wait themselves. Where a grandchild
 * matters, its pid travels back as printed text and is then given to Dead. One pair of tests works
 * across processes: the second runs this test binary again, with an environment variable that
 * switches the first one on.
 */
#include "platform/process.h"
#include "base/thread_start.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dovrik::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command Shell(std::string line, Output out = Output::kMerged) {
  Command c;
  c.argv = ShellArgv(line);
  c.output = out;
  return c;
}

// A failed start is recorded as a test failure but does not stop the test: the caller gets a
// default RunResult, whose exit code of -1 makes Success() false.
RunResult MustRun(const Command& c, base::Context ctx = base::Context::Background(),
                  std::size_t max = 8u << 20) {
  auto r = Run(ctx, c, max);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

using testkit::Dead;

TEST(Process, OutputModes) {
  // The two echoes run one after the other and share one pipe, so the order of the merged text is
  // fixed.
  auto merged = MustRun(Shell("echo out; echo err >&2"));
  EXPECT_EQ(merged.out, "out\nerr\n");
  EXPECT_EQ(merged.err, "");
  EXPECT_TRUE(merged.status.Success());

  auto sep = MustRun(Shell("echo out; echo err >&2", Output::kSeparate));
  EXPECT_EQ(sep.out, "out\n");
  EXPECT_EQ(sep.err, "err\n");

  auto none = MustRun(Shell("echo out; echo err >&2", Output::kDiscard));
  EXPECT_EQ(none.out + none.err, "");
}

TEST(Process, EnvironmentFolderAndStdin) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The given env replaces the whole environment rather than adding to it, so HOME is unset and
  // the second pair of brackets comes out empty.
  Command c = Shell("pwd; echo \"[$FOO][$HOME]\"; cat; echo end");
  c.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  c.dir = dir.string();
  auto r = MustRun(c);
  // cat reads /dev/null, not our standard input, so it ends at once.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\n[bar baz][]\nend\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, StartFailures) {
  Command missing;
  // Without a '/' the name goes through the PATH search, which is where this message comes from;
  // the cases below use paths and fail later, at the chdir or the exec.
  missing.argv = {"no-such-program-dovrik"};
  auto r = platform::Run(base::Context::Background(), missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "start no-such-program-dovrik: exec: \"no-such-program-dovrik\": executable file not "
            "found in $PATH");

  Command badDir = Shell("true");
  badDir.dir = "/nonexistent/dovrik";
  r = platform::Run(base::Context::Background(), badDir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "start /bin/sh: chdir /nonexistent/dovrik: no such file or directory");

  auto plain =
      std::filesystem::temp_directory_path() / ("proc-plain-" + std::to_string(::getpid()));
  std::ofstream(plain) << "echo hi\n";
  // No execute bit is set for anyone, so the exec is refused even when the tests run as root.
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Command notExec;
  notExec.argv = {plain.string()};
  r = platform::Run(base::Context::Background(), notExec);
  // Removed before the assertions, since a failing ASSERT returns from the test and would leave
  // the file behind.
  std::filesystem::remove(plain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start " + plain.string() + ": permission denied");

  // An empty argv has no argv[0] to start and must come back as an error.
  EXPECT_FALSE(platform::Run(base::Context::Background(), Command{}).has_value());
}

TEST(Process, ExitStatusForms) {
  auto r = MustRun(Shell("exit 3"));
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.status.String(), "exit status 3");
  EXPECT_FALSE(r.status.Success());
  // $$ is the shell's own pid, so the child itself dies from the signal and String() names the
  // signal instead of a code.
  r = MustRun(Shell("kill -TERM $$"));
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_EQ(r.status.String(), "signal: terminated");
}

TEST(Process, OwnGroupAndWaitTimeout) {
  Command c;
  c.argv = {"sleep", "30"};
  auto child = Child::Start(c);
  ASSERT_TRUE(child.has_value());
  Child& ch = **child;
  // A group id equal to the pid makes the child a group leader, which is what lets SignalGroup
  // reach its whole group without touching the test's own.
  EXPECT_EQ(::getpgid(ch.pid()), ch.pid());
  EXPECT_NE(::getpgid(ch.pid()), ::getpgid(0));
  // Running out of time gives nullopt and leaves the child running, so it can still be killed and
  // waited for below.
  EXPECT_FALSE(ch.Wait(50ms).has_value());
  ch.Kill();
  auto st = ch.Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  // The child was already reaped by the Wait above, so this answer has to come from the stored
  // status.
  EXPECT_TRUE(ch.Wait(std::nullopt).has_value());  // stays answered
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the forking thread; a short-lived caller must not kill it.
  std::unique_ptr<Child> child;
  std::thread([&] {
    Command c;
    c.argv = {"sleep", "30"};
    auto started = Child::Start(c);
    // Inside the lambda a failing ASSERT leaves only the lambda; child then stays null, and the
    // check after the join stops the test.
    ASSERT_TRUE(started.has_value());
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // By now the starting thread has ended; 300ms leaves time for a wrongly tied death signal to
  // arrive, and nullopt shows that sleep is still running.
  EXPECT_FALSE(child->Wait(300ms).has_value());
  // The pid must be read first, because the reset destroys the Child that holds it.
  pid_t pid = child->pid();
  child.reset();  // destroying a running child kills it
  EXPECT_TRUE(Dead(pid));
}

// Run by DiesWithTheOrchestrator in a process of its own: starts children from short-lived
// threads at once (so on several spawner threads) and dies at once, without any cleanup, as a
// crashed orchestrator would.
TEST(Process, HelperStartsChildrenAndDies) {
  if (std::getenv("DOVRIK_PROCESS_HELPER") == nullptr)
    GTEST_SKIP() << "helper: run by DiesWithTheOrchestrator";
  constexpr int kChildren = 4;
  // Sized up front so that each thread writes only its own element; the vector never grows while
  // they run, and no lock is needed.
  std::vector<pid_t> pids(kChildren, -1);
  std::vector<std::thread> starters;
  for (int i = 0; i < kChildren; ++i) {
    starters.emplace_back([&pids, i] {
      Command c;
      c.argv = {"sleep", "30"};
      auto child = Child::Start(c);
      // Ends the whole helper process, not just this thread, so that DiesWithTheOrchestrator sees
      // exit status 3.
      if (!child) ::_exit(3);
      pids[i] = (*child)->pid();
      (void)child->release();  // left running, as a crash would leave it
    });
  }
  for (auto& t : starters) t.join();
  for (pid_t pid : pids) std::printf("pid %d\n", static_cast<int>(pid));
  // _exit does not flush stdio buffers, and output to a pipe is not flushed line by line, so
  // without this the pids would be lost.
  std::fflush(stdout);
  ::_exit(0);
}

TEST(Process, DiesWithTheOrchestrator) {
  Command c;
  // /proc/self/exe leads back to this test binary, and the filter limits the new process to the
  // helper test.
  c.argv = {"/proc/self/exe", "--gtest_filter=Process.HelperStartsChildrenAndDies"};
  c.env = std::vector<std::string>{"DOVRIK_PROCESS_HELPER=1", "PATH=/usr/bin:/bin"};
  c.output = Output::kSeparate;
  auto r = MustRun(c);
  ASSERT_TRUE(r.status.Success()) << r.status.String() << r.err;
  std::vector<pid_t> orphans;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The test framework prints to the same stream, so only lines starting with "pid " count; for
    // "pid 4711" the number is read from offset 4.
    if (line.rfind("pid ", 0) == 0) orphans.push_back(std::atoi(line.c_str() + 4));
  }
  // Must match kChildren in the helper.
  ASSERT_EQ(orphans.size(), 4u) << r.out;
  for (pid_t orphan : orphans) {
    // -1 is the value a slot starts with and 0 is what atoi gives for text without a number;
    // neither names a single process to look up.
    ASSERT_GT(orphan, 0) << r.out;
    EXPECT_TRUE(Dead(orphan)) << orphan;
  }
}

TEST(Process, GrandchildHoldingThePipeDoesNotHang) {
  auto start = Clock::now();
  // The background sleep inherits the output pipe while the shell exits at once, so a reader
  // waiting for the pipe to close depends on the group kill. $! is the pid of that sleep.
  auto r = MustRun(Shell("sleep 30 & echo $!"));
  // Half the length of the sleep: finishing below it shows that Run did not simply wait for the
  // sleep to end.
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_TRUE(r.status.Success());
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Dead(grandchild));
}

TEST(Process, ContextEndKillsTheGroup) {
  // Long enough for a loaded machine to start the shell and print the pid before the kill.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto start = Clock::now();
  // The second sleep keeps the command going until the context ends. The pid printed before the
  // kill must still be in the returned output.
  auto r = MustRun(Shell("sleep 30 & echo $!; sleep 30"), ctx);
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.status.signal, SIGKILL);
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Dead(grandchild));
  cancel();

  // A context that is over before the start still yields a result marked as killed, not an error.
  auto [done, cancel2] = base::WithCancel(base::Context::Background());
  cancel2();
  r = MustRun(Shell("sleep 30"), done);
  EXPECT_TRUE(r.killed);
}

TEST(Process, ARunClosesOnlyItsOwnDescriptors) {
  // A file another thread opens while a run waits takes the lowest free number; stopping the run
  // must neither write its wake-up into that file nor close it.
  testkit::TempDir dir;
  auto marker = dir.path / "started";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<RunResult>> r;
  // ctx is copied into the thread, while r is shared by reference and read only after the join.
  std::thread run([&, ctx = ctx] {
    // The short sleep before the touch gives Run time to reach its wait, so the marker appears
    // while the run is already waiting.
    r = platform::Run(ctx, Shell("sleep 0.2; touch '" + marker.string() + "'; sleep 30"));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(marker); }));
  int fd = ::open((dir.path / "mine").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  cancel();
  run.join();
  // The outer optional tells whether Run returned at all, the inner result whether the program
  // started.
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message() : "no result");
  EXPECT_TRUE((*r)->killed);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the run closed a descriptor it did not own";
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "mine").c_str(), &st), 0);
  // A wake-up written to the wrong descriptor would have left bytes in this file.
  EXPECT_EQ(st.st_size, 0);
  ::close(fd);
}

TEST(Process, StartsSideBySideKeepToThemselves) {
  // Many starts at once, from threads of their own: each child gets its own streams and no other
  // descriptor (not the ones being made for its neighbours, nor one this process left open without
  // close-on-exec), and each failed start tells its own reason.
  testkit::TempDir dir;
  auto plain = dir.path / "plain";
  std::ofstream(plain) << "echo hi\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
  auto garbage = dir.path / "garbage";
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  std::ofstream(garbage) << "\x7f"
                            "ELF not really";
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
  int inherited = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(inherited, 0);

  struct Failing {
    Command cmd;
    std::string message;
  };
  std::vector<Failing> failing(3);
  failing[0].cmd.argv = {plain.string()};
  failing[0].message = "start " + plain.string() + ": permission denied";
  failing[1].cmd.argv = {garbage.string()};
  failing[1].message = "start " + garbage.string() + ": exec format error";
  failing[2].cmd = Shell("true");
  failing[2].cmd.dir = (dir.path / "gone").string();
  failing[2].message = "start /bin/sh: chdir " + failing[2].cmd.dir + ": no such file or directory";

  constexpr int kThreads = 8, kRounds = 12;
  // One list per thread, so faults are collected without a lock and reported after the joins.
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string token = std::to_string(t) + "-" + std::to_string(i);
        if ((t + i) % 3 == 0) {
          const Failing& f = failing[static_cast<std::size_t>(t + i) % failing.size()];
          auto r = platform::Run(base::Context::Background(), f.cmd);
          if (r)
            faults[t].push_back(token + ": started " + f.cmd.argv[0]);
          else if (r.error().message() != f.message)
            faults[t].push_back(token + ": " + r.error().message());
          continue;
        }
        // What the shell gets on its stdin comes back on its stdout, then the descriptors open
        // in the program it becomes (ls, which adds the one it reads the folder with).
        Command c = Shell("cat; exec ls /proc/self/fd");
        c.stdin_pipe = true;
        auto child = Child::Start(c);
        if (!child) {
          faults[t].push_back(token + ": " + child.error().message());
          continue;
        }
        Child& ch = **child;
        std::string line = token + "\n";
        if (::write(ch.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          faults[t].push_back(token + ": write");
        // cat ends only when every copy of the pipe's write end is closed. If a neighbouring child
        // had inherited one, the read loop below would wait on it.
        ch.CloseStdin();
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::read(ch.stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, n);
        // For t = 2 and i = 5 the expected text is "2-5", then 0, 1, 2 and 3 on lines of their
        // own: the three standard streams and the folder ls has open. Any further number is a
        // leaked descriptor.
        auto st = ch.Wait(30s);
        if (!st || !st->Success() || got != line + "0\n1\n2\n3\n")
          faults[t].push_back(token + ": " + got);
      }
    });
  }
  for (auto& th : threads) th.join();
  ::close(inherited);
  for (const auto& f : faults) EXPECT_TRUE(f.empty()) << ::testing::PrintToString(f);
}

// Out of threads (a pids limit), a start is refused with why, never the end of the program; one
// spawner already running still starts it.
TEST(ProcessDeathTest, AStartWithoutAnyThreadToBeHadIsRefused) {
  // In this style the death test runs in a freshly executed copy of the binary, so no spawner
  // thread left by an earlier test can serve the start that has to be refused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order matters: the first start has to fail with no thread to be had, the second leaves a
  // spawner running, and the third must succeed on that one while new threads fail again. Exit
  // code 0 means all of this held.
  EXPECT_EXIT(
      {
        Command c;
        c.argv = {"/bin/true"};
        std::optional<base::ThreadStartsFailForTests> no_threads;
        no_threads.emplace();
        auto refused = Child::Start(c);
        bool told =
            !refused && refused.error().message().find("spawner thread") != std::string::npos;
        no_threads.reset();
        auto first = Child::Start(c);
        no_threads.emplace();
        auto second = Child::Start(c);
        bool ran = first && second && (*second)->Wait(std::nullopt)->Success();
        std::_Exit(told && ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Process, OutputCapKeepsReading) {
  // 300000 bytes are more than a pipe holds by default, so if Run stopped reading at the cap of
  // 1000, the writers would block and the shell would never exit.
  auto r = MustRun(Shell("head -c 300000 /dev/zero | tr '\\0' x; echo; echo tail >&2"),
                   base::Context::Background(), 1000);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.status.Success());  // the child was never blocked on a full pipe
}

TEST(Process, StdinPipe) {
  Command c;
  c.argv = {"cat"};
  c.stdin_pipe = true;
  auto child = Child::Start(c);
  ASSERT_TRUE(child.has_value());
  Child& ch = **child;
  ASSERT_GE(ch.stdin_fd(), 0);
  ASSERT_EQ(::write(ch.stdin_fd(), "token\n", 6), 6);
  // Without this cat would keep waiting for input, and the read loop below would never see the end
  // of its output.
  ch.CloseStdin();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(ch.stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "token\n");
  auto st = ch.Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
}

TEST(Process, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  // A name holding a '/' comes back unchanged without a search, so ./x need not exist.
  EXPECT_EQ(*LookPath("./x"), "./x");
  EXPECT_FALSE(LookPath("").has_value());
}

}  // namespace
}  // namespace dovrik::platform
