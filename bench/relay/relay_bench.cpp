// What the plan relay adds to a model call: the time to the first byte of a streamed answer and
// the time per streamed chunk, read straight from the loopback provider and through the relay of
// a serving orchestrator server. The difference of each pair is the relay's cost (goal: under 1 ms
// added to the first byte).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/apitoken.h"
#include "base/localapi.h"
#include "benchkit/fake.h"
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

// A serving server whose relay reaches the fake as the account service.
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
    auto made = Server::NewWithBuilder({.token = kToken,
                                        .mirel_base_url = fake.BaseURL(),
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
};

// Time until the first body bytes of a streamed answer are in the caller's hands.
void firstByte(benchmark::State& state, bool relayed) {
  Rig rig(state);
  if (!rig.ok) return;
  for (auto _ : state) {
    auto resp =
        httpclient::Open(base::Context::Background(), relayed ? rig.Relayed() : rig.Direct());
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    std::string piece;
    benchmark::DoNotOptimize((*resp)->Read(piece));
    state.PauseTiming();
    benchmark::DoNotOptimize((*resp)->ReadAll());
    state.ResumeTiming();
  }
}
void BM_FirstByteDirect(benchmark::State& state) { firstByte(state, false); }
void BM_FirstByteThroughRelay(benchmark::State& state) { firstByte(state, true); }
BENCHMARK(BM_FirstByteDirect)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstByteThroughRelay)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A whole streamed answer of state.range(0) chunks; items are chunks, so the time per item is the
// time per chunk.
void wholeStream(benchmark::State& state, bool relayed) {
  Rig rig(state);
  if (!rig.ok) return;
  for (auto _ : state) {
    auto reply =
        httpclient::Do(base::Context::Background(), relayed ? rig.Relayed() : rig.Direct());
    if (!reply || reply->status != 200) {
      state.SkipWithError("stream failed");
      return;
    }
    benchmark::DoNotOptimize(reply->body.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StreamDirect(benchmark::State& state) { wholeStream(state, false); }
void BM_StreamThroughRelay(benchmark::State& state) { wholeStream(state, true); }
BENCHMARK(BM_StreamDirect)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamThroughRelay)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::server

BENCHMARK_MAIN();
