#include "platform/proctree.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process.h"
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

}  // namespace
}  // namespace dovrik::platform
