// What the chat clients cost per streamed chunk. The parse benchmarks feed ready chunks to the
// stream state (JSON parse + assembly + the delta callback). The loopback benchmarks run whole
// streaming calls against the fake provider; their CPU time is the calling thread's alone (the
// fake's threads are not counted), so per-chunk CPU time is the client's own overhead, while the
// real time per chunk includes the server and the loopback network.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "benchkit/chunks.h"
#include "benchkit/fake.h"
#include "chat/anthropic.h"
#include "chat/openai.h"
#include "fake_provider.h"
#include "httpclient/httpclient.h"

namespace {

using namespace dovrik;

using benchkit::OpenAIChunk;

void BM_OpenAIChunkParse(benchmark::State& state) {
  std::string payload = OpenAIChunk("hello, wor");
  std::size_t delivered = 0;
  chat::openAIStreamState s([&](std::string_view d) { delivered += d.size(); });
  for (auto _ : state) {
    auto st = s.Feed(payload);
    benchmark::DoNotOptimize(st);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAIChunkParse);

void BM_AnthropicEventParse(benchmark::State& state) {
  std::string start =
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  std::string payload =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello, wor"}})";
  std::size_t delivered = 0;
  chat::anthropicStreamState s([&](std::string_view d) { delivered += d.size(); });
  (void)s.Feed(start);
  for (auto _ : state) {
    auto st = s.Feed(payload);
    benchmark::DoNotOptimize(st);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnthropicEventParse);

void BM_LineSplitter(benchmark::State& state) {
  std::string event = "data: " + OpenAIChunk("hello, wor") + "\n\n";
  httpclient::LineSplitter split(8u << 20);
  for (auto _ : state) {
    split.Push(event);
    while (true) {
      auto l = split.Next();
      if (!l || !*l) break;
      benchmark::DoNotOptimize(**l);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineSplitter);

// One streaming call of state.range(0) text chunks against the fake; items are chunks. make_client
// takes the fake's base URL.
template <typename MakeClient>
void StreamLoopback(benchmark::State& state, MakeClient make_client, const char* model) {
  fakes::FakeProvider fake;
  if (!benchkit::StartChunkedFake(state, fake)) return;
  const auto chunks = static_cast<std::size_t>(state.range(0));
  auto client = make_client(fake.BaseURL() + "/v1");
  chat::Request req;
  req.model = model;
  req.messages = {{.role = "user", .content = "go"}};
  std::size_t got = 0;
  req.OnDelta = [&](std::string_view d) { got += d.size(); };
  for (auto _ : state) {
    chat::Outcome out = client->Complete(base::Context::Background(), req);
    if (!out.ok()) {
      state.SkipWithError(out.error->message().c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunks));
  fake.Stop();
}

void BM_OpenAIStreamLoopback(benchmark::State& state) {
  StreamLoopback(
      state,
      [](const std::string& url) { return *chat::NewDeepSeekClientWithHTTP("sk-bench", url); },
      "deepseek-v4-pro");
}
BENCHMARK(BM_OpenAIStreamLoopback)->Arg(1)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_AnthropicStreamLoopback(benchmark::State& state) {
  StreamLoopback(
      state, [](const std::string& url) { return *chat::NewAnthropicClient("ak-bench", url); },
      "claude-sonnet-5");
}
BENCHMARK(BM_AnthropicStreamLoopback)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
