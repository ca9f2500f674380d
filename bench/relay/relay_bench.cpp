// What the relays add to a model call: the time to the first byte of a streamed answer and the
// time per streamed chunk, read straight from the loopback provider (the coding agent's own
// request, as it was before it held no key) and through a serving orchestrator server's plan relay
// and own-key relay (the agent's request now, its key added on the way, read from the settings
// file). The difference of each pair is the relay's cost (goal: under 1 ms added per request).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/apitoken.h"
#include "base/localapi.h"
#include "benchkit/fake.h"
#include "config/settings.h"
#include "fake_provider.h"
#include "httpclient/httpclient.h"
#include "server/listen.h"
#include "server/server.h"
#include "testkit/env.h"

namespace dovrik::server {
namespace {

const std::string kToken(64, 'a');

class StaticTokens : public PlanTokens {
 public:
  base::Result<std::string> Token(const base::Context&) override {
    return std::string("bench-access");
  }
  void Invalidate() override {}
  bool LoginRequired(const base::Error&) const override { return false; }
  bool NoSession(const base::Error&) const override { return false; }
};

enum class Route { kDirect, kPlan, kOwnKey };

// A serving server whose relays reach the fake as the account service and as the provider.
struct Rig {
  testkit::TempConfigHome home;
  fakes::FakeProvider fake;
  std::shared_ptr<Server> server;
  std::shared_ptr<Listener> listener;
  base::CancelFunc cancel;
  std::thread serving;
  bool ok = false;

  explicit Rig(benchmark::State& state) {
    if (!benchkit::StartChunkedFake(state, fake)) return;
    // The own key as the user stores it: the own-key relay reads it from the file on every call.
    auto saved = config::UpdateSettings([](config::Settings& s) {
      s.providers = std::vector<config::ProviderConfig>{
          {.id = "deepseek", .keys = {{.name = "main", .key = "sk-bench-own-key-0123"}}}};
    });
    if (!saved) {
      state.SkipWithError("settings not written");
      return;
    }
    const std::string provider = fake.BaseURL() + "/v1";
    auto made = Server::NewWithBuilder(
        {.token = kToken,
         .mirel_base_url = fake.BaseURL(),
         .discovery_base_url = [provider](const std::string&) { return provider; },
         .tokens = std::make_shared<StaticTokens>()});
    auto l = listenLocal("127.0.0.1:0");
    if (!made || !l) {
      state.SkipWithError("server did not start");
      return;
    }
    server = *made;
    listener = std::move(*l);
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx, listener); });
    ok = true;
  }
  ~Rig() {
    if (serving.joinable()) {
      cancel();
      serving.join();
      WaitConnections(std::chrono::seconds(5));
    }
  }

  httpclient::Request Direct() const {
    httpclient::Request r;
    r.method = "POST";
    r.url = fake.BaseURL() + "/v1/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    return r;
  }
  httpclient::Request Relayed() const {
    httpclient::Request r = Direct();
    r.url = "http://" + listener->Addr() + "/plan/chat/chat/completions";
    r.headers.emplace_back(std::string(base::kAPITokenHeader), kToken);
    return r;
  }
  // As the coding agent calls the own-key relay: its token and a stand-in key.
  httpclient::Request KeyRelayed() const {
    httpclient::Request r = Direct();
    r.url = "http://" + listener->Addr() + "/byok/deepseek/chat/completions";
    r.headers.emplace_back(std::string(base::kAPITokenHeader), base::CodeAPIToken(kToken));
    r.headers.emplace_back("Authorization", "Bearer dovrik-relay");
    return r;
  }
  httpclient::Request For(Route route) const {
    switch (route) {
      case Route::kDirect:
        return Direct();
      case Route::kPlan:
        return Relayed();
      case Route::kOwnKey:
        return KeyRelayed();
    }
    return Direct();
  }
};

// Time until the first body bytes of a streamed answer are in the caller's hands.
void firstByte(benchmark::State& state, Route route) {
  Rig rig(state);
  if (!rig.ok) return;
  for (auto _ : state) {
    auto resp = httpclient::Open(base::Context::Background(), rig.For(route));
    if (!resp || (*resp)->status() != 200) {
      state.SkipWithError("request failed");
      return;
    }
    std::string piece;
    benchmark::DoNotOptimize((*resp)->Read(piece));
    state.PauseTiming();
    benchmark::DoNotOptimize((*resp)->ReadAll());
    state.ResumeTiming();
  }
}
void BM_FirstByteDirect(benchmark::State& state) { firstByte(state, Route::kDirect); }
void BM_FirstByteThroughRelay(benchmark::State& state) { firstByte(state, Route::kPlan); }
void BM_FirstByteThroughKeyRelay(benchmark::State& state) { firstByte(state, Route::kOwnKey); }
BENCHMARK(BM_FirstByteDirect)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstByteThroughRelay)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstByteThroughKeyRelay)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A whole streamed answer of state.range(0) chunks; items are chunks, so the time per item is the
// time per chunk.
void wholeStream(benchmark::State& state, Route route) {
  Rig rig(state);
  if (!rig.ok) return;
  for (auto _ : state) {
    auto reply = httpclient::Do(base::Context::Background(), rig.For(route));
    if (!reply || reply->status != 200) {
      state.SkipWithError("stream failed");
      return;
    }
    benchmark::DoNotOptimize(reply->body.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StreamDirect(benchmark::State& state) { wholeStream(state, Route::kDirect); }
void BM_StreamThroughRelay(benchmark::State& state) { wholeStream(state, Route::kPlan); }
void BM_StreamThroughKeyRelay(benchmark::State& state) { wholeStream(state, Route::kOwnKey); }
BENCHMARK(BM_StreamDirect)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamThroughRelay)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamThroughKeyRelay)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::server

BENCHMARK_MAIN();
