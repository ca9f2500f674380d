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

#include "base/base64.h"
#include "base/context.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "sidecar/sidecar.h"
#include "testkit/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace dovrik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Bin() {
  if (const char* bin = std::getenv("OPENCODE_BIN"); bin != nullptr && *bin != '\0') return bin;
  return std::string(DOVRIK_SOURCE_DIR) +
         "/third_party/opencode/node_modules/opencode-linux-x64/bin/opencode";
}

struct Setup {
  testkit::TempDir dir{"dovrik-sidecar-bench-"};
  fs::path work;
  std::vector<std::string> env;
  Setup() {
    work = dir.path / "work";
    for (const char* d : {"home", "config", "data", "cache", "state", "work"}) {
      fs::create_directories(dir.path / d);
    }
    env = {
        "HOME=" + (dir.path / "home").string(),
        "XDG_CONFIG_HOME=" + (dir.path / "config").string(),
        "XDG_DATA_HOME=" + (dir.path / "data").string(),
        "XDG_CACHE_HOME=" + (dir.path / "cache").string(),
        "XDG_STATE_HOME=" + (dir.path / "state").string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "OPENCODE_DISABLE_AUTOUPDATE=1",
        "OPENCODE_DISABLE_MODELS_FETCH=1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
        "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
    };
  }
};

Setup& S() {
  static Setup s;
  return s;
}

double alone_mean_ms = 0;

// The agent started directly; seconds until it answers its health route with the password.
double StartAlone() {
  auto port = sidecar::pickFreePort();
  std::string pw = *sidecar::newSidecarPassword();
  auto env = S().env;
  env.push_back("OPENCODE_SERVER_PASSWORD=" + pw);
  auto began = Clock::now();
  auto child = platform::Child::Start(platform::Command{
      {Bin(), "serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"},
      env,
      S().work.string(),
      platform::Output::kDiscard});
  if (!child) return -1;
  std::string auth = "Basic " + base::Base64Encode(std::string_view("opencode:" + pw));
  double secs = -1;
  while (Clock::now() - began < 30s) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/api/health";
    req.headers.emplace_back("Authorization", auth);
    // The agent takes connections before it serves and leaves those requests unanswered: short
    // attempts keep the measure close to the moment it starts answering.
    req.limits.timeout = 50ms;
    auto resp = httpclient::Open(base::Context::Background(), std::move(req));
    if (resp && (*resp)->status() / 100 == 2) {
      secs = std::chrono::duration<double>(Clock::now() - began).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  (*child)->Kill();
  (*child)->Wait(30s);
  return secs;
}

double StartSupervised() {
  sidecar::SpawnOptions opts;
  opts.program = Bin();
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
  if (!fs::exists(Bin())) {
    std::fprintf(stderr, "the coding agent is missing at %s\n", Bin().c_str());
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
