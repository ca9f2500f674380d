// What the sandbox adds to a command of the coding agent: the agent's box is entered once per
// iteration, and inside it N commands start plainly, through the command shell (in the command box
// made when the agent started), or through the command shell with no shared box (a box of their
// own each, as when the shared one is gone). Per-command cost = (boxed - plain) / N. Also the cost
// of entering the agent's box itself, which a turn pays once when the agent starts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "agentbox/agentbox.h"
#include "agentbox/shell_names.h"
#include "base/context.h"
#include "platform/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace dovrik;

constexpr int kCommands = 50;

void RunInBox(benchmark::State& state, const std::string& script) {
  testkit::TempDir root("dovrik-bench-box-");
  std::filesystem::create_directories(root.path / "work");
  agentbox::Layout layout{.work_folder = (root.path / "work").string()};
  if (!agentbox::PrepareShell(layout)) {
    state.SkipWithError("no agent shell");
    return;
  }
  platform::Command cmd{.argv = agentbox::AgentArgv(layout, {"/bin/sh", "-c", script}),
                        .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                        .dir = layout.work_folder,
                        .output = platform::Output::kMerged};
  for (auto _ : state) {
    auto ran = platform::Run(base::Context::Background(), cmd);
    if (!ran || !ran->status.Success()) state.SkipWithError("the box failed");
  }
  agentbox::RemoveShell(layout);
}

std::string Loop(const std::string& shell) {
  return "i=0; while [ $i -lt " + std::to_string(kCommands) + " ]; do " + shell +
         " -c true || exit 1; i=$((i+1)); done";
}

void BM_EnterAgentBox(benchmark::State& state) { RunInBox(state, "true"); }
void BM_PlainCommands(benchmark::State& state) { RunInBox(state, Loop("/bin/bash")); }
void BM_BoxedCommands(benchmark::State& state) {
  RunInBox(state, Loop(std::string(agentbox::kShellPath)));
}

void BM_OwnBoxCommands(benchmark::State& state) {
  RunInBox(state, "unset " + std::string(agentbox::kBoxVar) + "; " +
                      Loop(std::string(agentbox::kShellPath)));
}

BENCHMARK(BM_EnterAgentBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoxedCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnBoxCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
