// Time from spawnOpenCode to a serving agent, next to the agent's own start measured alone in the
// same run (the program started directly and asked every 2 ms, each attempt cut after 50 ms,
// whether it serves). "our_share_ms" is the difference of the means: what starting through the
// supervisor adds.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "benchkit/agent.h"
#include "sidecar/sidecar.h"
#include "testkit/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace dovrik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using benchkit::AgentBin;

struct Setup {
  testkit::TempDir dir{"dovrik-sidecar-bench-"};
  fs::path work;
  std::vector<std::string> env;
  Setup() {
    work = dir.path / "work";
    fs::create_directories(work);
    env = benchkit::AgentEnv(dir.path);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

double alone_mean_ms = 0;

// The agent started directly; seconds until it answers its health route with the password.
double StartAlone() { return benchkit::AgentServeSeconds(S().env, S().work); }

double StartSupervised() {
  sidecar::SpawnOptions opts;
  opts.program = AgentBin();
  opts.work_folder = S().work.string();
  opts.base_env = S().env;
  opts.log = [](std::string_view) {};
  auto began = Clock::now();
  auto sp = sidecar::spawnOpenCode(base::Context::Background(), opts);
  double secs = std::chrono::duration<double>(Clock::now() - began).count();
  if (!sp) return -1;
  sp->stop();
  sp->supervisor->Ended().WaitFor(30s);
  return secs;
}

void AgentAlone(benchmark::State& state) {
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    double s = StartAlone();
    if (s < 0) {
      state.SkipWithError("the agent did not serve");
      return;
    }
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  alone_mean_ms = n > 0 ? total / n * 1000 : 0;
}

void SpawnOpenCode(benchmark::State& state) {
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    double s = StartSupervised();
    if (s < 0) {
      state.SkipWithError("spawnOpenCode failed");
      return;
    }
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  if (n > 0) state.counters["our_share_ms"] = total / n * 1000 - alone_mean_ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fs::exists(AgentBin())) {
    std::fprintf(stderr, "the coding agent is missing at %s\n", AgentBin().c_str());
    return 1;
  }
  StartAlone();  // the agent's first start in fresh folders prepares them; not measured
  benchmark::RegisterBenchmark("agent_alone", AgentAlone)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("spawnOpenCode", SpawnOpenCode)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
