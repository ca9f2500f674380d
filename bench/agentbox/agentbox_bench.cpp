// What the sandbox adds to a command of the coding agent: the agent's box is entered once per
// iteration, and inside it N commands start plainly, through the command shell (in the command box
// made when the agent started), or through the command shell with no shared box (a box of their
// own each, as when the shared one is gone). Per-command cost = (boxed - plain) / N; the counter
// "per_command" is the whole iteration's time over N, the box's entry included. Also the cost of
// entering the agent's box itself, which a turn pays once when the agent starts.
//
// Each command masks the work folder's credential files present when it starts: in the shared
// box it asks the box's holder, which watches the folder and walks it once when the box is made;
// a box of the command's own walks the folder itself, so its cost grows with the folder. The work
// folder is a small project (the argument: 1000 entries), or 60,000 or 250,000 entries;
// "Unmasked" runs the same commands with the user's leave to read credential files, which takes
// no masks. For the large folders "per_command" carries a fiftieth of the holder's first walk,
// which the first command waits for. Goal: the boxed command of the small project ≤ 10 ms over the
// plain one on a quiet machine.
//
// The commands' network namespace is not among the costs yet; once the box has one, its cost is
// measured here by the same commands (BM_BoxedCommands), with a variant without it beside
// BM_UnmaskedCommands.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agentbox/agentbox.h"
#include "agentbox/shell_names.h"
#include "base/context.h"
#include "platform/process.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace {

using namespace dovrik;

constexpr int kCommands = 50;

// A work folder of about entries entries: folders of ten source files each, a .env and a key
// among them as a project has.
void MakeProject(const std::filesystem::path& work, long entries) {
  std::filesystem::create_directories(work);
  testkit::WriteFile(work / ".env", "API_KEY=x\n");
  testkit::WriteFile(work / "deploy" / "id_rsa", "key\n");
  for (long made = 3, d = 0; made < entries; ++d) {
    const auto dir = work / ("src" + std::to_string(d / 100)) / ("m" + std::to_string(d % 100));
    std::filesystem::create_directories(dir);
    made += 1;
    for (int f = 0; f < 10 && made < entries; ++f, ++made) {
      const int fd = ::open((dir / ("f" + std::to_string(f) + ".ts")).c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

void RunInBox(benchmark::State& state, const std::string& script, bool masks = true) {
  testkit::TempDir root("dovrik-bench-box-");
  MakeProject(root.path / "work", state.range(0));
  agentbox::Layout layout{.work_folder = (root.path / "work").string(),
                          .credentials_visible = !masks};
  if (masks) {
    // As the product takes them: content is judged again only for what changed since.
    layout.masks_taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    layout.masked_files = agentbox::CredentialFiles(layout.work_folder);
  }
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
  state.counters["per_command"] = benchmark::Counter(
      kCommands, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
void BM_UnmaskedCommands(benchmark::State& state) {
  RunInBox(state, Loop(std::string(agentbox::kShellPath)), false);
}

void BM_OwnBoxCommands(benchmark::State& state) {
  RunInBox(state, "unset " + std::string(agentbox::kBoxVar) + "; " +
                      Loop(std::string(agentbox::kShellPath)));
}

constexpr long kSmallProject = 1000;

BENCHMARK(BM_EnterAgentBox)->Arg(kSmallProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCommands)->Arg(kSmallProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoxedCommands)
    ->Arg(kSmallProject)
    ->Arg(60'000)
    ->Arg(250'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UnmaskedCommands)->Arg(kSmallProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnBoxCommands)
    ->Arg(kSmallProject)
    ->Arg(60'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
