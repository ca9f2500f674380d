// The git work a code turn pays at its end (the checkpoint, then the diff from the task's start
// that the turn shows), in a work folder of a realistic size (a few hundred tracked files) and in
// a large one (10,000 files, 500 MB, committed and packed before the task as a real project would
// be): one file changed and one file new per turn. The figure to watch is the time per turn, which
// should follow what changed rather than the size of the folder; `git_runs` counts the git
// processes one turn starts, through a wrapper found first on PATH.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.h"
#include "checkpoint/checkpoint.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dovrik::testkit::TempDir;
namespace checkpoint = dovrik::checkpoint;

void fillFolder(const fs::path& dir) {
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 20; ++f) {
      dovrik::testkit::WriteFile(dir / fmt::format("src/m{}/f{}.ts", d, f),
                                 fmt::format("export const v{}_{} = {};\n", d, f, d * f));
    }
  }
  dovrik::testkit::WriteFile(dir / ".gitignore", "node_modules/\n");
}

// 100 folders of 100 files of about 50 KB each, as text that differs from file to file.
void fillLargeFolder(const fs::path& dir) {
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      std::string text;
      text.reserve(51'000);
      for (int line = 0; text.size() < 50'000; ++line) {
        text +=
            fmt::format("{:08x} row {} of m{}/f{}: {}\n", (d * 131 + f * 17 + line) * 2654435761u,
                        line, d, f, line * (d + 1) * (f + 3));
      }
      dovrik::testkit::WriteFile(dir / fmt::format("src/m{}/f{}.txt", d, f), text);
    }
  }
  dovrik::testkit::WriteFile(dir / ".gitignore", "node_modules/\n");
}

// git as the user runs it, for the project's own history before any task.
void userGit(const fs::path& dir, std::vector<std::string> args) {
  dovrik::platform::Command cmd;
  cmd.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir.string();
  (void)dovrik::platform::Run(dovrik::base::Context::Background(), cmd, 1 << 20);
}

// A git that counts its runs into a file, then runs the real one.
struct CountingGit {
  TempDir bin{"dovrik-bench-bin-"};
  fs::path count = bin.path / "runs";
  std::string real = *dovrik::platform::LookPath("git");
  dovrik::testkit::ScopedEnv path{"PATH", bin.path.string() + ":" + std::getenv("PATH")};
  CountingGit() {
    dovrik::testkit::WriteFile(bin.path / "git", "#!/bin/sh\necho >> '" + count.string() +
                                                     "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(bin.path / "git", fs::perms::owner_all);
  }
  std::size_t runs() const {
    std::error_code ec;
    return fs::exists(count, ec) ? fs::file_size(count, ec) : 0;
  }
};

void BM_TurnCheckpoint(benchmark::State& state) {
  const auto ctx = dovrik::base::Context::Background();
  TempDir work("dovrik-bench-");
  if (state.range(0) == 0) {
    fillFolder(work.path);
  } else {
    fillLargeFolder(work.path);
    userGit(work.path, {"init", "-q"});
    userGit(work.path, {"add", "-A"});
    // Without gc.auto=0 the commit would start a repack of its own in the background, and the
    // turns would be measured against it.
    userGit(work.path, {"-c", "gc.auto=0", "commit", "-q", "-m", "the project so far"});
    userGit(work.path, {"gc", "-q"});
  }
  auto made = checkpoint::Checkpointer::New(ctx, work.path.string());
  if (!made || !(*made)->Available()) {
    state.SkipWithError("git is not available");
    return;
  }
  auto c = *made;
  auto start = c->Baseline(ctx, "bench");
  if (!start) {
    state.SkipWithError(start.error().message().c_str());
    return;
  }
  std::int64_t turn = 0;
  for (auto _ : state) {
    ++turn;
    state.PauseTiming();
    dovrik::testkit::WriteFile(work.path / "src/m3/f4.ts", fmt::format("// turn {}\n", turn));
    dovrik::testkit::WriteFile(work.path / fmt::format("src/new{}.ts", turn), "export {};\n");
    state.ResumeTiming();
    auto id = c->TurnEnd(ctx, "bench", turn);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    if (auto diff = c->Diff(ctx, *start, *id); !diff) {
      state.SkipWithError(diff.error().message().c_str());
      break;
    }
  }
  // One more, counted.
  CountingGit counting;
  dovrik::testkit::WriteFile(work.path / "src/m3/f4.ts", "// counted\n");
  if (auto id = c->TurnEnd(ctx, "bench", ++turn)) (void)c->Diff(ctx, *start, *id);
  state.counters["git_runs"] = static_cast<double>(counting.runs());
}
// Argument 0: the small folder; 1: the large one.
BENCHMARK(BM_TurnCheckpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
