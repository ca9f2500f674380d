// Time from the start of the orchestrator process to its "engine ready" line: with no keys (the
// demo producer) and with a DeepSeek key and the pinned coding agent, the latter next to the
// agent's own start measured alone in the same run (started directly, asked every 2 ms, each
// attempt cut after 50 ms, whether it serves). "our_share_ms" is what our start-up adds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace dovrik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using benchkit::AgentBin;

// Starts the orchestrator and returns the seconds until its "engine ready" line, or -1.
double StartOrchestrator(const std::vector<std::string>& extra) {
  testkit::TempDir dir("dovrik-enginebuild-bench-");
  auto env = benchkit::AgentEnv(dir.path, extra);
  env.push_back("DOVRIK_ADDR=127.0.0.1:" + std::to_string(*sidecar::pickFreePort()));
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path.c_str());
  std::string bin = ORCHESTRATOR_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  auto began = Clock::now();
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) return -1;
  std::string token(64, 'd');
  token += "\n";
  (void)::write(in[1], token.data(), token.size());
  std::string out;
  double secs = -1;
  char buf[4096];
  while (Clock::now() - began < 60s) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("engine ready: ") != std::string::npos) {
      secs = std::chrono::duration<double>(Clock::now() - began).count();
      break;
    }
  }
  ::kill(pid, SIGTERM);
  // Drain until the end so the program never blocks on a full pipe while it stops.
  while (::read(err[0], buf, sizeof buf) > 0) {
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(in[1]);
  ::close(err[0]);
  return secs;
}

// The agent started directly; seconds until it answers its health route with the password.
double StartAgentAlone() {
  testkit::TempDir dir("dovrik-enginebuild-bench-");
  fs::create_directories(dir.path / "work");
  return benchkit::AgentServeSeconds(benchkit::AgentEnv(dir.path), dir.path / "work");
}

double alone_mean_ms = 0;

template <class Fn>
void Measure(benchmark::State& state, Fn start, const char* what, double* mean_ms) {
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    double s = start();
    if (s < 0) {
      state.SkipWithError(what);
      return;
    }
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  if (mean_ms != nullptr && n > 0) *mean_ms = total / n * 1000;
}

void DemoProducer(benchmark::State& state) {
  Measure(
      state, [] { return StartOrchestrator({}); }, "no engine ready line", nullptr);
}

void AgentAlone(benchmark::State& state) {
  Measure(state, StartAgentAlone, "the agent did not serve", &alone_mean_ms);
}

void RealAgent(benchmark::State& state) {
  double mean = 0;
  Measure(
      state,
      [] {
        return StartOrchestrator({"DEEPSEEK_API_KEY=sk-bench-not-a-real-key",
                                  "DEEPSEEK_BASE_URL=http://127.0.0.1:9/v1",
                                  "OPENCODE_BIN=" + AgentBin()});
      },
      "no engine ready line", &mean);
  if (mean > 0) state.counters["our_share_ms"] = mean - alone_mean_ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("orchestrator_to_engine_ready/demo", DemoProducer)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  if (fs::exists(AgentBin())) {
    StartAgentAlone();  // the agent's first start prepares its caches; not measured
    benchmark::RegisterBenchmark("agent_alone", AgentAlone)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("orchestrator_to_engine_ready/real_agent", RealAgent)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  } else {
    std::fprintf(stderr, "the coding agent is missing at %s: only the demo start is measured\n",
                 AgentBin().c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
