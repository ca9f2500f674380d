// What Dovrik adds to one code turn. The same scripted turn (the model writes one file with the
// agent's write tool, then reports) runs twice per iteration against the real pinned coding agent
// and the loopback fake provider: once on the agent alone, driven over its own HTTP API exactly as
// a plain caller would (a session, the event stream, the prompt, the session's idle event), and
// once as a whole code task through Dovrik: the engine with its agent client, git checkpoints, one
// hard check and the history store on disk. The difference is Dovrik's share, reported as the
// median of the pairs (with the load average before and after); the entries' arrival times split
// it into steps:
//   setup       RunTask's start → the baseline marker, beyond the agent-alone session: the task
//               stored, the agent's session made and its model chosen, and the baseline committed
//               (side by side)
//   turn        the baseline → the turn's diff entry, beyond the agent-alone turn: the prompt's
//               composition, subscribing and prompting, the entries written while the agent
//               works, and the turn's checkpoint with its diff (read beside the commit)
//   checks      the diff entry → the check result: what the checks, started once the commit is
//               made, take beyond the diff
//   decision    the check result → the task's outcome stored (decision, task end)
//   after_done  the outcome stored → RunTask's return (git's upkeep), on nobody's path
// Both sides must really write their file: a turn that wrote nothing stops the benchmark.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/id.h"
#include "base/urlescape.h"
#include "benchkit/agent.h"
#include "benchkit/gate.h"
#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "engine/prompts.h"
#include "fake_provider.h"
#include "harness/opencode/compat.h"
#include "harness/opencode/opencode.h"
#include "harness/opencode/translate.h"
#include "harness/turn.h"
#include "history/store.h"
#include "httpclient/httpclient.h"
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

// The sink's name for the moment a task's outcome was stored.
constexpr std::string_view kTaskDone = "task-done";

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
  void TaskUpdated(const model::Task& task) override {
    store_->TaskUpdated(task);
    if (task.final_outcome == model::OutcomePending) return;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    seen_.emplace(std::string(kTaskDone), now);
  }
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
  std::string password;
  int port = 0;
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
      // The pinned agent's write tool takes the file as "filePath".
      r.tool_calls = {{"call_" + std::to_string(n), "write",
                       json{{"filePath", (work / name).string()}, {"content", "line\n"}}.dump()}};
      return fakes::Reply(r);
    });

    auto env = benchkit::AgentEnv(root.path);
    json config = testkit::FakeProviderAgentConfig(provider.BaseURL());
    fs::create_directories(root.path / "config/opencode");
    testkit::WriteFile(root.path / "config/opencode/opencode.json", config.dump(2));
    password = base::NewID();
    env.push_back("OPENCODE_SERVER_PASSWORD=" + password);
    env.push_back("OPENCODE_DISABLE_CLAUDE_CODE=1");
    env.push_back("OPENCODE_DISABLE_EXTERNAL_SKILLS=1");
    testkit::WriteFile(work / "README.md", "bench\n");
    port = testkit::FreePort();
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

// The files the turns wrote so far ("f<n>.txt" in the work folder).
int CountFiles(const fs::path& work) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(work)) {
    std::string name = e.path().filename().string();
    n += name.starts_with("f") && name.ends_with(".txt") ? 1 : 0;
  }
  return n;
}

// One exchange with the agent's own HTTP API.
struct AgentAPI {
  std::string base, auth, dir;
  httpclient::Request Make(const std::string& method, const std::string& path) const {
    httpclient::Request req;
    req.method = method;
    req.url = base + path;
    req.headers.emplace_back("Authorization", auth);
    req.limits.follow_redirects = false;
    return req;
  }
  base::Result<json> Call(const std::string& method, const std::string& path,
                          const json& body) const {
    auto req = Make(method, path);
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
    req.limits.timeout = 60s;
    auto r = httpclient::Do(base::Context::Background(), std::move(req));
    if (!r) return base::Fail(r.error());
    if (r->status < 200 || r->status >= 300) {
      return base::Fail(base::Errorf("{} {}: status {}", method, path, r->status));
    }
    if (r->body.empty()) return json();
    return json::parse(r->body, nullptr, false);
  }
};

// The turn on the agent alone, the way a caller of its HTTP API runs it: a new session, the event
// stream, the same prompt the engine sends (with its model and the same tools), and the session's
// idle event.
struct AgentTime {
  double session = 0;
  double turn = 0;
};
bool AgentTurn(Rig& rig, AgentTime& took) {
  AgentAPI api{"http://127.0.0.1:" + std::to_string(rig.port),
               "Basic " + base::Base64Encode(std::string_view("opencode:" + rig.password)),
               rig.work.string()};
  const std::string dir = "?directory=" + base::PathEscape(api.dir);
  const int before = CountFiles(rig.work);
  auto began = Clock::now();
  auto created = api.Call("POST", "/api/session", json{{"location", {{"directory", api.dir}}}});
  if (!created || !created->is_object() || !(*created)["data"].is_object()) return false;
  const std::string session = (*created)["data"].value("id", "");
  auto made = Clock::now();
  if (session.empty()) return false;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto stream_req = api.Make("GET", "/event" + dir);
  stream_req.headers.emplace_back("Accept", "text/event-stream");
  auto stream = httpclient::Open(ctx, std::move(stream_req));
  if (!stream || (*stream)->status() != 200) return false;
  json prompt{
      {"parts",
       json::array({{{"type", "text"}, {"text", engine::buildPrompt(kInstruction, "", "", "")}}})},
      {"model", {{"providerID", "fake"}, {"modelID", "fake-model"}}},
      {"tools", {{"task", false}}}};
  if (!api.Call("POST", "/session/" + session + "/prompt_async" + dir, prompt)) return false;
  bool idle = false;
  httpclient::LineReader lines(**stream, 8u << 20);
  while (!idle) {
    auto line = lines.Next();
    if (!line || !*line) break;
    std::string_view l = **line;
    idle = l.find(R"("type":"session.idle")") != std::string_view::npos &&
           l.find(session) != std::string_view::npos;
  }
  took = {Secs(made - began), Secs(Clock::now() - made)};
  cancel();
  rig.files.fetch_add(1);
  return idle && CountFiles(rig.work) == before + 1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The one-minute load average, as uptime shows it.
double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// Pairs of turns, the agent alone and the code task, their order alternating so that neither side
// always meets a warmer (or more loaded) machine; medians of the pairs' differences are what is
// reported, as averages hide the odd slow git start.
void BM_CodeTurnOverhead(benchmark::State& state) {
  static Rig* rig = new Rig();  // the agent stays up for every run of the benchmark
  if (!rig->error.empty()) {
    state.SkipWithError(rig->error.c_str());
    return;
  }
  std::map<std::string, std::vector<double>> steps;
  const double load_before = LoadAverage();
  std::int64_t pair = 0;
  for (auto _ : state) {
    const bool agent_first = pair++ % 2 == 0;
    AgentTime alone;
    if (agent_first && !AgentTurn(*rig, alone)) {
      state.SkipWithError("the agent-alone turn did not write its file");
      return;
    }
    rig->sink->Reset();
    engine::TaskStart start;
    start.instruction = std::string(kInstruction);
    start.mode = model::ModeAuto;
    start.model = "fake-model";
    const int before = CountFiles(rig->work);
    auto t0 = Clock::now();
    auto t = rig->engine->RunTask(base::Context::Background(), start);
    auto t1 = Clock::now();
    rig->files.fetch_add(1);
    if (!t || t->final_outcome != model::OutcomeApproved || CountFiles(rig->work) != before + 1) {
      state.SkipWithError("the code task wrote no file or was not approved");
      return;
    }
    if (!agent_first && !AgentTurn(*rig, alone)) {
      state.SkipWithError("the agent-alone turn did not write its file");
      return;
    }
    auto& s = *rig->sink;
    const auto baseline = s.At(model::MarkerBaseline);
    const auto artifact = s.At(model::EntryArtifact);
    const auto exec = s.At(model::EntryExecResult);
    const auto done = s.At(std::string(kTaskDone));
    // The task is done for the user when its outcome is stored; what RunTask does after that
    // (git's upkeep) holds up nobody.
    const double agent = alone.session + alone.turn;
    const double task = Secs(done - t0);
    steps["agent_s"].push_back(agent);
    steps["task_s"].push_back(task);
    steps["overhead_s"].push_back(task - agent);
    steps["setup_s"].push_back(Secs(baseline - t0) - alone.session);
    steps["turn_s"].push_back(Secs(artifact - baseline) - alone.turn);
    steps["checks_s"].push_back(Secs(exec - artifact));
    steps["decision_s"].push_back(Secs(done - exec));
    steps["after_done_s"].push_back(Secs(t1 - done));
  }
  for (const auto& [name, values] : steps) state.counters[name] = Median(values);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_CodeTurnOverhead)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's share per event: a recorded write turn of the agent's older pipeline (the one the
// pinned agent runs turns on) read, normalised and translated into harness events, as its event
// stream reader does, without any network.
void BM_TranslateRecordedTurn(benchmark::State& state) {
  using namespace harness::opencode;
  std::ifstream in(std::string(DOVRIK_SOURCE_DIR) +
                   "/orchestrator/internal/harness/opencode/testdata/opencode-1.19.5/"
                   "v1-write.raw.txt");
  std::vector<std::string> lines;
  std::string session;
  for (std::string line; std::getline(in, line);) {
    v2Envelope env;
    if (!v2DecodeEnvelope(line, env)) continue;
    if (env.type == "session.created" && session.empty()) {
      session = json::parse(env.data, nullptr, false).value("sessionID", "");
    }
    lines.push_back(line);
  }
  if (lines.empty() || session.empty()) {
    state.SkipWithError("the recorded stream is missing");
    return;
  }
  std::size_t events = 0;
  for (auto _ : state) {
    v1Normalizer norm(session);
    v2State translated(session, "/home/user/project", nullptr, std::make_shared<v2TurnGate>());
    for (const auto& line : lines) {
      v2Envelope env;
      if (!v2DecodeEnvelope(line, env)) continue;
      for (const auto& n : norm.normalize(env)) {
        for (auto& ev : translated.handle(n.id, n.type, n.data)) {
          benchmark::DoNotOptimize(ev);
          ++events;
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines.size() * state.iterations()));
  state.counters["harness_events_per_turn"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["stream_lines_per_turn"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_TranslateRecordedTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
