// What Dovrik adds to one code turn. The same turn (the model writes one file with the agent's
// write tool, then reports) runs twice per iteration against the real pinned coding agent and the
// loopback fake provider: once on the agent alone through the turn runner, once as a whole code
// task through the engine with git checkpoints, one hard check and the history store on disk.
// The difference is Dovrik's share; the entries' arrival times split it into steps:
//   session     RunTask's start → the instruction entry (the agent's session made, task stored)
//   prompt      from the baseline to the turn's report, beyond the agent-alone turn: the prompt's
//               composition, subscribing and prompting, and the entries written while it works
//   checkpoint  the baseline commit, and the turn's report → its diff entry
//   checks      the diff entry → the check result
//   decision    the check result → RunTask's return (decision, task end, last store writes)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/id.h"
#include "benchkit/agent.h"
#include "benchkit/gate.h"
#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "engine/prompts.h"
#include "fake_provider.h"
#include "harness/opencode/opencode.h"
#include "harness/turn.h"
#include "history/store.h"
#include "platform/process.h"
#include "testkit/agent.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace {

using namespace dovrik;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Forwards to the store and notes when each entry arrived (markers by kind).
class TimingSink : public engine::Sink, public engine_api::ToolLiveSink {
 public:
  explicit TimingSink(std::shared_ptr<history::Store> store) : store_(std::move(store)) {}
  void Delta(std::string_view task_id, std::string_view text) override {
    store_->Delta(task_id, text);
  }
  void Emit(model::Entry entry) override {
    std::string name = entry.type;
    if (entry.type == model::EntryEngineMarker) {
      if (auto m = model::DecodePayload<model::MarkerPayload>(entry)) name = m->kind;
    }
    auto now = Clock::now();
    store_->Emit(std::move(entry));
    std::lock_guard lock(mu_);
    seen_.emplace(name, now);  // the first of each
  }
  void ProducerDelta(std::string_view task_id, std::string_view message_id, std::string_view kind,
                     std::string_view text) override {
    store_->ProducerDelta(task_id, message_id, kind, text);
  }
  void TaskUpdated(const model::Task& task) override { store_->TaskUpdated(task); }
  void ToolLive(const engine_api::Frame& f) override { store_->ToolLive(f); }

  void Reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // When the first entry of that name arrived; the epoch when none did.
  Clock::time_point At(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(name);
    return it == seen_.end() ? Clock::time_point{} : it->second;
  }

 private:
  std::shared_ptr<history::Store> store_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
};

// The agent serving a git work folder, its model the fake provider, and an engine over both.
struct Rig {
  testkit::TempDir root;
  fs::path work;
  fakes::FakeProvider provider;
  std::unique_ptr<platform::Child> agent;
  std::shared_ptr<harness::opencode::OpenCode2Client> hrn;
  std::shared_ptr<TimingSink> sink;
  std::shared_ptr<engine::Engine> engine;
  std::atomic<int> files{0};
  std::string error;

  Rig() {
    work = root.path / "work";
    fs::create_directories(work);
    if (!provider.Start()) {
      error = "fake provider did not start";
      return;
    }
    provider.SetModels({"fake-model"});
    // A turn: write a new file, then the report naming it.
    provider.SetHandler([this](const fakes::RecordedRequest& req) {
      json body = req.Json();
      if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
        return fakes::TextReply("Bench session");
      }
      const auto& messages = body.value("messages", json::array());
      const int n = files.load();
      const std::string name = "f" + std::to_string(n) + ".txt";
      if (!messages.empty() && messages.back().value("role", "") == "tool") {
        return fakes::TextReply(
            "Wrote it.\n\n```json\n{\"summary\": \"written\", "
            "\"changed_files\": [\"" +
            name + "\"], \"done\": true, \"assumptions\": []}\n```\n");
      }
      fakes::ModelReply r;
      r.tool_calls = {{"call_" + std::to_string(n), "write",
                       json{{"path", (work / name).string()}, {"content", "line\n"}}.dump()}};
      return fakes::Reply(r);
    });

    auto env = benchkit::AgentEnv(root.path);
    json config = testkit::FakeProviderAgentConfig(provider.BaseURL());
    fs::create_directories(root.path / "config/opencode");
    testkit::WriteFile(root.path / "config/opencode/opencode.json", config.dump(2));
    const std::string password = base::NewID();
    env.push_back("OPENCODE_SERVER_PASSWORD=" + password);
    env.push_back("OPENCODE_DISABLE_CLAUDE_CODE=1");
    env.push_back("OPENCODE_DISABLE_EXTERNAL_SKILLS=1");
    testkit::WriteFile(work / "README.md", "bench\n");
    const int port = testkit::FreePort();
    auto child = platform::Child::Start(platform::Command{
        {benchkit::AgentBin(), "serve", "--port", std::to_string(port), "--hostname", "127.0.0.1"},
        env,
        work.string(),
        platform::Output::kDiscard});
    if (!child) {
      error = "agent did not start: " + child.error().message();
      return;
    }
    agent = std::move(*child);
    auto client = harness::opencode::NewOpenCode2Client("http://127.0.0.1:" + std::to_string(port),
                                                        password, work.string());
    if (!client) {
      error = client.error().message();
      return;
    }
    hrn = std::move(*client);
    if (auto served = hrn->WaitServing(base::Context::Background(), 60s); !served) {
      error = "agent not serving: " + served.error().message();
      return;
    }

    auto ckpt = checkpoint::Checkpointer::New(base::Context::Background(), work.string());
    auto store = history::Store::NewPersistentStore(root.path / "history");
    if (!ckpt || !store) {
      error = "checkpointer or store failed";
      return;
    }
    sink = std::make_shared<TimingSink>(*store);
    engine::Options opts;
    opts.Checks = {{"test", "test -f README.md"}};
    opts.Policy.PerTurnMaxWall = 120s;
    opts.Policy.PerTurnMaxIdle = 60s;
    auto hard =
        std::make_shared<const hardeval::Runner>(work.string(), 60s, std::vector<std::string>{});
    engine = engine::Engine::New(opts, hrn, hard, *ckpt, work.string(),
                                 std::make_shared<benchkit::NoGate>(), sink);
    engine->WithCodeModels({{"fake-model", "fake/fake-model"}}, "fake-model");
  }
  ~Rig() {
    if (agent) {
      agent->Kill();
      agent->Wait(30s);
    }
  }
};

constexpr std::string_view kInstruction = "Please write the next file.";

// The turn on the agent alone: a new session, then the same prompt until the agent is done.
struct AgentTime {
  double session = 0;
  double turn = 0;
};
bool AgentTurn(Rig& rig, AgentTime& took) {
  auto ctx = base::Context::Background();
  auto began = Clock::now();
  auto session = rig.hrn->CreateSession(ctx);
  if (!session) return false;
  auto made = Clock::now();
  harness::TurnOptions o;
  o.session_id = *session;
  o.prompt = engine::buildPrompt(kInstruction, "", "", "");
  o.max_wall = 120s;
  auto r = harness::RunTurn(ctx, *rig.hrn, o);
  took = {Secs(made - began), Secs(Clock::now() - made)};
  rig.files.fetch_add(1);
  return r && r->DoneClass == model::DoneComplete;
}

void BM_CodeTurnOverhead(benchmark::State& state) {
  static Rig* rig = new Rig();  // the agent stays up for every run of the benchmark
  if (!rig->error.empty()) {
    state.SkipWithError(rig->error.c_str());
    return;
  }
  double agent = 0, task = 0, session = 0, prompt = 0, checkpoint = 0, checks = 0, decision = 0;
  for (auto _ : state) {
    AgentTime alone;
    if (!AgentTurn(*rig, alone)) {
      state.SkipWithError("the agent-alone turn did not complete");
      return;
    }
    rig->sink->Reset();
    engine::TaskStart start;
    start.instruction = std::string(kInstruction);
    start.mode = model::ModeAuto;
    start.model = "fake-model";
    auto t0 = Clock::now();
    auto t = rig->engine->RunTask(base::Context::Background(), start);
    auto t1 = Clock::now();
    rig->files.fetch_add(1);
    if (!t || t->final_outcome != model::OutcomeApproved) {
      state.SkipWithError("the code task was not approved");
      return;
    }
    auto& s = *rig->sink;
    const auto instruction = s.At(model::EntryUserInstruction);
    const auto baseline = s.At(model::MarkerBaseline);
    const auto report = s.At(model::EntryCompletionReport);
    const auto artifact = s.At(model::EntryArtifact);
    const auto exec = s.At(model::EntryExecResult);
    // The steps add up to the task's time minus the agent's.
    agent += alone.session + alone.turn;
    task += Secs(t1 - t0);
    session += Secs(instruction - t0) - alone.session;
    checkpoint += Secs(baseline - instruction) + Secs(artifact - report);
    prompt += Secs(report - baseline) - alone.turn;
    checks += Secs(exec - artifact);
    decision += Secs(t1 - exec);
  }
  const auto per = [&](double v) {
    return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
  };
  state.counters["agent_s"] = per(agent);
  state.counters["task_s"] = per(task);
  state.counters["overhead_s"] = per(task - agent);
  state.counters["session_s"] = per(session);
  state.counters["prompt_s"] = per(prompt);
  state.counters["checkpoint_s"] = per(checkpoint);
  state.counters["checks_s"] = per(checks);
  state.counters["decision_s"] = per(decision);
}
BENCHMARK(BM_CodeTurnOverhead)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
