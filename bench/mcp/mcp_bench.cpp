// The agent's tool endpoint as the coding agent uses it: tools/list and a trivial tools/call, each
// POSTed on one kept-alive connection; the pinned agent's own server answering its health route on
// one kept-alive connection, as the yardstick; and what the dispatcher adds to a call, measured as
// the same sub_list answered through the catalogue and straight from its owner.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "base/apitoken.h"
#include "base/base64.h"
#include "base/localapi.h"
#include "benchkit/agent.h"
#include "history/store.h"
#include "mcp/catalogue.h"
#include "mcp/subtools.h"
#include "platform/process.h"
#include "server/server.h"
#include "sidecar/sidecar.h"
#include "testkit/tempdir.h"

namespace dovrik::server {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'a');
constexpr char kList[] = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr char kCall[] =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sub_list","arguments":{}}})";

// The orchestrator's server with no engine, serving on a loopback port.
struct Rig {
  std::shared_ptr<Server> server;
  std::shared_ptr<Listener> listener;
  base::CancelFunc cancel;
  std::thread serving;

  Rig() {
    server = *Server::NewWithBuilder({.store = history::Store::NewMemoryStore(), .token = kToken});
    listener = std::move(*listenLocal("127.0.0.1:0"));
    server->SetHostsForTests(*hostSet(listener->Addr()));
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx, listener); });
  }
  ~Rig() {
    cancel();
    serving.join();
    WaitConnections(5s);
  }
};

void PostOnOneConnection(benchmark::State& state, const char* body) {
  Rig rig;
  std::string host, port;
  (void)SplitHostPort(rig.listener->Addr(), host, port);
  httplib::Client c(host, std::stoi(port));
  c.set_keep_alive(true);
  // As the agent's own client does; otherwise the body waits on the ACK of the headers.
  c.set_tcp_nodelay(true);
  httplib::Headers h = {{std::string(base::kAPITokenHeader), base::CodeAPIToken(kToken)}};
  for (auto _ : state) {
    auto r = c.Post("/mcp", h, body, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("the endpoint did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(r->body.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToolsList(benchmark::State& state) { PostOnOneConnection(state, kList); }
BENCHMARK(BM_ToolsList)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TrivialToolsCall(benchmark::State& state) { PostOnOneConnection(state, kCall); }
BENCHMARK(BM_TrivialToolsCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The yardstick: the pinned agent's own server, one GET of its health route per iteration.
void BM_AgentHealthRoute(benchmark::State& state) {
  testkit::TempDir root("dovrik-bench-mcp-");
  std::filesystem::create_directories(root.path / "work");
  auto env = benchkit::AgentEnv(root.path);
  auto port = sidecar::pickFreePort();
  std::string pw = *sidecar::newSidecarPassword();
  env.push_back("OPENCODE_SERVER_PASSWORD=" + pw);
  auto child = platform::Child::Start(platform::Command{
      {benchkit::AgentBin(), "serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"},
      std::move(env),
      (root.path / "work").string(),
      platform::Output::kDiscard});
  if (!port || !child) {
    state.SkipWithError("the coding agent did not start");
    return;
  }
  httplib::Client c("127.0.0.1", *port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers h = {
      {"Authorization", "Basic " + base::Base64Encode(std::string_view("opencode:" + pw))}};
  auto began = std::chrono::steady_clock::now();
  for (;;) {
    auto r = c.Get("/api/health", h);
    if (r && r->status / 100 == 2) break;
    if (std::chrono::steady_clock::now() - began > 60s) {
      state.SkipWithError("the coding agent never answered");
      (*child)->Kill();
      (*child)->Wait(30s);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto _ : state) {
    auto r = c.Get("/api/health", h);
    if (!r || r->status / 100 != 2) {
      state.SkipWithError("the agent's health route failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.size());
  }
  state.SetItemsProcessed(state.iterations());
  (*child)->Kill();
  (*child)->Wait(30s);
}
BENCHMARK(BM_AgentHealthRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The dispatcher's share of a call: the same sub_list through the catalogue, then from its owner.
mcp::SubToolDeps SubDeps() {
  return {.store = history::Store::NewMemoryStore(),
          .caller = [] { return std::pair<std::string, std::string>(); },
          .engine = [] { return std::shared_ptr<engine::Engine>(); }};
}

void BM_SubListThroughDispatcher(benchmark::State& state) {
  mcp::AgentTools tools({.subs = SubDeps(), .manage_offered = [] { return false; }});
  const std::string params = R"({"name":"sub_list","arguments":{}})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tools.Call(base::Context::Background(), params));
  }
}
BENCHMARK(BM_SubListThroughDispatcher)->Unit(benchmark::kNanosecond);

void BM_SubListFromItsOwner(benchmark::State& state) {
  auto deps = SubDeps();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mcp::callSubTool(deps, base::Context::Background(), "sub_list", mcp::subToolArgs{}));
  }
}
BENCHMARK(BM_SubListFromItsOwner)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace dovrik::server

BENCHMARK_MAIN();
