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
// A second benchmark takes the whole task as the page meets it: the built program, its agent in
// its box, from the POST that starts the task to the /ws frame that ends it, against the same
// agent-alone turn.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
#include "testkit/net.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"
#include "testkit/ws_reader.h"

extern char** environ;

#ifndef ORCHESTRATOR_BIN
#define ORCHESTRATOR_BIN ""  // built without the program: its benchmark says it cannot start it
#endif

namespace {

using namespace dovrik;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// When a turn's model calls (those with tools) came to the provider and when the last one was
// answered.
class CallClock {
 public:
  void Reset() {
    std::lock_guard lock(mu_);
    first_ = last_ = {};
  }
  void Asked() {
    std::lock_guard lock(mu_);
    if (first_ == Clock::time_point{}) first_ = Clock::now();
  }
  void Answered() {
    std::lock_guard lock(mu_);
    last_ = Clock::now();
  }
  Clock::time_point First() {
    std::lock_guard lock(mu_);
    return first_;
  }
  Clock::time_point Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  Clock::time_point first_, last_;
};

// The scripted turn for a work folder: write "f<n>.txt" with the agent's write tool, then the
// report naming it; n is the number of turns served so far. Calls without tools (titles) get a
// short text.
fakes::Step ScriptedTurn(const fakes::RecordedRequest& req, const fs::path& work,
                         std::atomic<int>& files, CallClock& clock) {
  json body = req.Json();
  if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
    return fakes::TextReply("Bench session");
  }
  clock.Asked();
  const auto& messages = body.value("messages", json::array());
  const int n = files.load();
  const std::string name = "f" + std::to_string(n) + ".txt";
  fakes::Step step;
  if (!messages.empty() && messages.back().value("role", "") == "tool") {
    step = fakes::TextReply(
        "Wrote it.\n\n```json\n{\"summary\": \"written\", "
        "\"changed_files\": [\"" +
        name + "\"], \"done\": true, \"assumptions\": []}\n```\n");
  } else {
    fakes::ModelReply r;
    // The pinned agent's write tool takes the file as "filePath".
    r.tool_calls = {{"call_" + std::to_string(n), "write",
                     json{{"filePath", (work / name).string()}, {"content", "line\n"}}.dump()}};
    step = fakes::Reply(r);
  }
  clock.Answered();
  return step;
}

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
  CallClock calls;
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
    provider.SetHandler([this](const fakes::RecordedRequest& req) {
      return ScriptedTurn(req, work, files, calls);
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
  double to_first_call = 0;  // from the start to the turn's first model call
  double after_last = 0;     // from the last model call's answer to the idle event
};
bool AgentTurn(Rig& rig, AgentTime& took) {
  AgentAPI api{"http://127.0.0.1:" + std::to_string(rig.port),
               "Basic " + base::Base64Encode(std::string_view("opencode:" + rig.password)),
               rig.work.string()};
  const std::string dir = "?directory=" + base::PathEscape(api.dir);
  const int before = CountFiles(rig.work);
  rig.calls.Reset();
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
  auto idle_at = Clock::now();
  took = {Secs(made - began), Secs(idle_at - made), Secs(rig.calls.First() - began),
          Secs(idle_at - rig.calls.Last())};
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

// The built program as the page meets it: its own home and folders, its own-key provider the
// loopback fake, the pinned agent started by it in its box, one hard check (run in the box too),
// the launch token on its standard input, and the /ws event stream read on a thread of its own.
class ServerRig {
 public:
  ServerRig() {
    work_ = root_.path / "Dovrik" / "workspace";  // the program's own folder in a new home
    fs::create_directories(work_);
    for (const char* d : {"config", "data", "cache", "state"})
      fs::create_directories(root_.path / d);
    testkit::WriteFile(work_ / "README.md", "bench\n");
    if (!provider_.Start()) {
      error_ = "fake provider did not start";
      return;
    }
    provider_.SetModels({"deepseek-v4-pro"});
    provider_.SetHandler([this](const fakes::RecordedRequest& req) {
      return ScriptedTurn(req, work_, files_, calls_);
    });
    port_ = testkit::FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_") ||
          kv.starts_with("DEEPSEEK_") || kv.starts_with("OPENCODE_") || kv.starts_with("PATH=")) {
        continue;
      }
      env.push_back(kv);
    }
    const std::string agent = benchkit::AgentBin();
    for (std::string kv : std::vector<std::string>{
             "HOME=" + root_.path.string(), "XDG_CONFIG_HOME=" + (root_.path / "config").string(),
             "XDG_DATA_HOME=" + (root_.path / "data").string(),
             "XDG_CACHE_HOME=" + (root_.path / "cache").string(),
             "XDG_STATE_HOME=" + (root_.path / "state").string(), "DOVRIK_ADDR=" + Host(),
             "DEEPSEEK_API_KEY=sk-bench-codeturn-3f9a1c",
             "DEEPSEEK_BASE_URL=" + provider_.BaseURL(), "OPENCODE_BIN=" + agent,
             "DOVRIK_CHECK_TEST=test -f README.md",
             "PATH=/usr/bin:/bin:" + fs::path(agent).parent_path().string()}) {
      env.push_back(std::move(kv));
    }
    if (!Spawn(std::move(env))) return;
    if (!testkit::WaitUntil([&] { return Log().find("harness: spawned ") != std::string::npos; },
                            180s, 50ms)) {
      error_ = "the program's coding agent is not serving:\n" + Log();
      return;
    }
    fd_ = testkit::DialLoopback(port_);
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + Host() +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: dovrik.v1, " +
                      token_ + "\r\n\r\n";
    if (fd_ < 0 || ::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      error_ = "no event stream";
      return;
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~ServerRig() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    if (program_) {
      program_->Kill();
      program_->Wait(30s);
    }
  }

  const std::string& error() const { return error_; }
  const fs::path& work() const { return work_; }
  std::atomic<int>& files() { return files_; }
  CallClock& calls() { return calls_; }
  std::string Log() {
    std::lock_guard lock(mu_);
    return "event stream: " + ws_answer_ + "\n" +
           testkit::ReadFile(root_.path / "config/dovrik/logs/orchestrator.log");
  }

  // POSTs a code task; its id, or "" when it was not taken.
  std::string Start(std::string_view instruction) {
    auto r = Call("POST", "/api/tasks",
                  json{{"instruction", std::string(instruction)}, {"mode", "auto"}}.dump());
    if (!r || r->status != 202) return "";
    return json::parse(r->body, nullptr, false).value("task_id", "");
  }
  // When the /ws frame that ends the task came (its "task-done" marker), waiting up to limit.
  std::optional<Clock::time_point> DoneAt(const std::string& task, Clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_.contains(task); })) return std::nullopt;
    return done_[task];
  }
  // Once the run's slot is free again: the task's outcome.
  std::string OutcomeWhenIdle(const std::string& task) {
    testkit::WaitUntil(
        [&] {
          auto r = Call("GET", "/api/state", "");
          if (!r || r->status != 200) return false;
          auto state = json::parse(r->body, nullptr, false);
          return state.is_object() && state.value("running_task", "").empty();
        },
        120s, 20ms);
    auto r = Call("GET", "/api/tasks/" + task, "");
    if (!r || r->status != 200) return "";
    return json::parse(r->body, nullptr, false).value("final_outcome", "");
  }

 private:
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  base::Result<httpclient::Reply> Call(const std::string& method, const std::string& path,
                                       std::string body) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://" + Host() + path;
    req.headers.emplace_back("X-Dovrik-Token", token_);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = std::move(body);
    }
    req.limits.timeout = 60s;
    return httpclient::Do(base::Context::Background(), std::move(req));
  }

  // The program ends with the benchmark, however that ends: its keeper takes it and everything
  // it started (the agent in its box) down with it.
  bool Spawn(std::vector<std::string> env) {
    auto child = platform::Child::Start(platform::Command{.argv = {ORCHESTRATOR_BIN},
                                                          .env = std::move(env),
                                                          .dir = work_.string(),
                                                          .output = platform::Output::kDiscard,
                                                          .stdin_pipe = true,
                                                          .keep_descendants = true});
    if (!child) {
      error_ = "the program did not start: " + child.error().message();
      return false;
    }
    program_ = std::move(*child);
    const std::string line = token_ + "\n";
    return ::write(program_->stdin_fd(), line.data(), line.size()) ==
           static_cast<ssize_t>(line.size());
  }

  // Only the task-done markers are kept, with their arrival.
  void Read() {
    testkit::ReadWebSocket(
        fd_,
        [this](std::string_view answer) {
          std::lock_guard lock(mu_);
          ws_answer_ = answer;
        },
        [this](std::string_view payload) {
          auto now = Clock::now();
          if (payload.find(R"("kind":"task-done")") == std::string_view::npos) return;
          json f = json::parse(payload, nullptr, false);
          const json& e = f.is_object() ? f.value("entry", json::object()) : json::object();
          if (e.value("type", "") == model::EntryEngineMarker) {
            std::lock_guard lock(mu_);
            done_.emplace(e.value("task_id", ""), now);
            cv_.notify_all();
          }
        });
  }

  testkit::TempDir root_;
  fs::path work_;
  fakes::FakeProvider provider_;
  std::atomic<int> files_{0};
  CallClock calls_;
  const std::string token_ = base::NewID() + base::NewID();
  int port_ = 0;
  std::unique_ptr<platform::Child> program_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> done_;
  std::string ws_answer_;  // the first line of the upgrade's answer
  std::string error_;
};

// The whole code task as the page meets it, against the same turn on the agent alone from
// outside: the POST that starts the task to the /ws frame that ends it, the program's agent in
// its box with the shared command box and one hard check, and its history on disk. Besides the
// difference, the pairs' medians of the way in (the start to the turn's first model call) and the
// way out (the last call's answer to the end) beyond the agent alone's.
void BM_CodeTaskThroughTheProgram(benchmark::State& state) {
  static Rig* rig = new Rig();
  // Ended with the benchmark: the program and its agent go with it.
  static auto server = std::make_unique<ServerRig>();
  if (!rig->error.empty()) {
    state.SkipWithError(rig->error.c_str());
    return;
  }
  if (!server->error().empty()) {
    state.SkipWithError(server->error().c_str());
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
    const int before = CountFiles(server->work());
    server->calls().Reset();
    auto t0 = Clock::now();
    const std::string id = server->Start(kInstruction);
    auto done = id.empty() ? std::nullopt : server->DoneAt(id, 180s);
    server->files().fetch_add(1);
    const std::string outcome = done ? server->OutcomeWhenIdle(id) : "";
    if (outcome != model::OutcomeApproved || CountFiles(server->work()) != before + 1) {
      static std::string why;
      why = "the program's task wrote no file or was not approved (" + outcome + ")\n" +
            server->Log();
      state.SkipWithError(why.c_str());
      return;
    }
    if (!agent_first && !AgentTurn(*rig, alone)) {
      state.SkipWithError("the agent-alone turn did not write its file");
      return;
    }
    const double agent = alone.session + alone.turn;
    const double task = Secs(*done - t0);
    steps["agent_s"].push_back(agent);
    steps["task_s"].push_back(task);
    steps["overhead_s"].push_back(task - agent);
    steps["way_in_s"].push_back(Secs(server->calls().First() - t0) - alone.to_first_call);
    steps["way_out_s"].push_back(Secs(*done - server->calls().Last()) - alone.after_last);
  }
  for (const auto& [name, values] : steps) state.counters[name] = Median(values);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = LoadAverage();
}
BENCHMARK(BM_CodeTaskThroughTheProgram)
    ->Iterations(14)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
