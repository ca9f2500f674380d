#include "platform/proctree.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::platform {
namespace {

// The state letter of pid ('Z' for a zombie), or 0 once it is gone.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// A job a shell leaves behind is adopted here when the shell ends (the process layer then kills
// what is left of the shell's group); once it has ended it is reaped. A child the process layer
// started is its own to reap: its exit status stays there.
TEST(ProcTree, AdoptedOrphansAreReapedTheProcessLayersChildrenAreNot) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  Command shell;
  shell.argv = ShellArgv("sleep 30 & echo $!");
  auto ran = platform::Run(base::Context::Background(), shell);
  ASSERT_TRUE(ran.has_value());
  const pid_t orphan = std::atoi(ran->out.c_str());
  ASSERT_GT(orphan, 0) << ran->out;
  ASSERT_TRUE(testkit::WaitUntil([&] { return StateOf(orphan) == 'Z'; }));
  EXPECT_GE(ReapOrphans(), 1);
  EXPECT_EQ(StateOf(orphan), 0);

  Command quick;
  quick.argv = {"sh", "-c", "exit 7"};
  auto child = Child::Start(quick);
  ASSERT_TRUE(child.has_value());
  const pid_t leader = (*child)->pid();
  ASSERT_TRUE(testkit::WaitUntil([&] { return StateOf(leader) == 'Z'; }));
  EXPECT_EQ(ReapOrphans(), 0);
  auto status = (*child)->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
}

// The way out that cannot wait: everything below the process ends, a grandchild in the child's
// group and one that started a session of its own alike.
TEST(ProcTree, KillDescendantsEndsChildrenAndWhatTheyStarted) {
  testkit::TempDir t;
  const std::string list = (t.path / "pids").string();
  Command shell;
  shell.argv = ShellArgv("sleep 60 & echo $! >> '" + list + "'; setsid sleep 60 & echo $! >> '" +
                         list + "'; wait");
  shell.output = Output::kDiscard;
  auto child = Child::Start(shell);
  ASSERT_TRUE(child.has_value());
  std::string pids;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    pids = testkit::ReadFile(list);
    return std::count(pids.begin(), pids.end(), '\n') == 2;
  }));
  const pid_t in_group = std::atoi(pids.c_str());
  const pid_t own_session = std::atoi(pids.c_str() + pids.find('\n') + 1);
  ASSERT_GT(in_group, 0);
  ASSERT_GT(own_session, 0);

  KillDescendants();
  auto status = (*child)->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  for (pid_t pid : {in_group, own_session}) {
    EXPECT_TRUE(testkit::WaitUntil([&] {
      ReapOrphans();
      char st = StateOf(pid);
      return st == 0 || st == 'Z';
    })) << pid;
  }
}

// A root that only waits while what it started works: the work shows in the root's count, and a
// root that is gone has none.
TEST(ProcTree, TreeCPUTimeCountsWhatTheRootStarted) {
  Command cmd;
  cmd.argv = {"sh", "-c", "sh -c 'while :; do :; done' & wait"};
  auto child = Child::Start(cmd);
  ASSERT_TRUE(child.has_value());
  const pid_t root = (*child)->pid();
  auto first = TreeCPUTime(root);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(testkit::WaitUntil([&] {
    auto now = TreeCPUTime(root);
    return now && *now >= *first + std::chrono::milliseconds(200);
  }));
  (*child)->Kill();
  ASSERT_TRUE((*child)->Wait(std::chrono::seconds(10)).has_value());
  EXPECT_FALSE(TreeCPUTime(root).has_value());
}

}  // namespace
}  // namespace dovrik::platform
