// What the chat lane adds on its own run thread.
//
// Per streamed chunk (goal: under 10 µs): BM_DeltaToFrame is the lane's part alone (its delta
// callback handing a piece to the history store, which makes the "delta" frame and queues it for
// a connected page); BM_*ChunkToFrame adds the client's parse of one provider chunk in front of
// it; BM_ChatReplyLoopback runs whole replies through the engine against the loopback fake
// provider, its CPU time being the run thread's (compare with chat_bench's StreamLoopback).
//
// One tool round without the model: BM_ToolRound runs what the lane does per tool call between
// two model requests (the tool, the activity entry into the history store, the tool message with
// its budget note) on a small work folder.
//
// grep_files on a large folder (goal: one call on 100 one-line 8 MiB JSON files under 2 s):
// BM_GrepLargeFolder is one search that matches nothing; a call reads at most 128 MiB, so it ends
// at its bound and says so. BM_StopDuringSearch (goal: every stop under 0.5 s) is the time from a
// stop given while that search reads the folder, at its start and later into it, to RunChat's
// return.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchkit/chunks.h"
#include "benchkit/fake.h"
#include "benchkit/gate.h"
#include "chat/anthropic.h"
#include "chat/openai.h"
#include "engine/chat_lane.h"
#include "fake_provider.h"
#include "history/store.h"
#include "model/records.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace {

using namespace dovrik;

using benchkit::NoGate;
using benchkit::OpenAIChunk;

// A page connected to the store, taking every frame off its queue.
class Reader {
 public:
  explicit Reader(const std::shared_ptr<history::Store>& store) : sub_(store->Subscribe()) {
    thread_ = std::thread([this] {
      while (sub_->Frames().Recv()) frames_.fetch_add(1, std::memory_order_relaxed);
    });
  }
  ~Reader() {
    sub_->Cancel();
    thread_.join();
  }

 private:
  std::shared_ptr<history::Subscription> sub_;
  std::atomic<std::int64_t> frames_{0};
  std::thread thread_;
};

void BM_DeltaToFrame(benchmark::State& state) {
  auto store = history::Store::NewMemoryStore();
  std::unique_ptr<Reader> reader;
  if (state.range(0) > 0) reader = std::make_unique<Reader>(store);
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The lane's delta callback, as chatRound sets it on every request.
  std::function<void(std::string_view)> on_delta = [&](std::string_view piece) {
    store->Delta(id, piece);
  };
  for (auto _ : state) on_delta("hello, wor");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeltaToFrame)->Arg(0)->Arg(1)->ArgName("pages");

void BM_OpenAIChunkToFrame(benchmark::State& state) {
  auto store = history::Store::NewMemoryStore();
  Reader reader(store);
  const std::string id = "0123456789abcdef0123456789abcdef";
  chat::openAIStreamState s([&](std::string_view piece) { store->Delta(id, piece); });
  std::string payload = OpenAIChunk("hello, wor");
  for (auto _ : state) benchmark::DoNotOptimize(s.Feed(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAIChunkToFrame);

void BM_AnthropicChunkToFrame(benchmark::State& state) {
  auto store = history::Store::NewMemoryStore();
  Reader reader(store);
  const std::string id = "0123456789abcdef0123456789abcdef";
  chat::anthropicStreamState s([&](std::string_view piece) { store->Delta(id, piece); });
  (void)s.Feed(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  std::string payload =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello, wor"}})";
  for (auto _ : state) benchmark::DoNotOptimize(s.Feed(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnthropicChunkToFrame);

// Whole replies of state.range(0) chunks through RunChat; items are chunks.
void BM_ChatReplyLoopback(benchmark::State& state, bool anthropic) {
  fakes::FakeProvider fake;
  if (!benchkit::StartChunkedFake(state, fake)) return;
  const auto chunks = static_cast<std::size_t>(state.range(0));
  std::shared_ptr<const chat::Client> client;
  if (anthropic) {
    client = *chat::NewAnthropicClient("ak-bench", fake.BaseURL() + "/v1");
  } else {
    client = *chat::NewDeepSeekClientWithHTTP("sk-bench", fake.BaseURL() + "/v1");
  }
  auto reg = std::make_shared<chat::Registry>();
  reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat"}, client);
  testkit::TempDir dir;
  auto store = history::Store::NewMemoryStore();
  Reader reader(store);
  auto eng = engine::Engine::New({}, nullptr, nullptr, nullptr, dir.path.string(),
                                 std::make_shared<NoGate>(), store);
  eng->WithChatModels(reg);
  for (auto _ : state) {
    auto task = eng->RunChat(base::Context::Background(), {.text = "go", .model = "chat-model"});
    if (!task) {
      state.SkipWithError(task.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunks));
  fake.Stop();
}
BENCHMARK_CAPTURE(BM_ChatReplyLoopback, openai, false)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatReplyLoopback, anthropic, true)->Arg(2000)->Unit(benchmark::kMillisecond);

// One tool call's share of a round: the tool, its activity entry, its tool message.
void BM_ToolRound(benchmark::State& state, std::string tool, std::string args) {
  testkit::TempDir dir;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int l = 0; l < 50; ++l) text += "line " + std::to_string(l) + " of a small source file\n";
    testkit::WriteFile(dir.path / ("src/f" + std::to_string(i) + ".txt"), text);
  }
  auto store = history::Store::NewMemoryStore();
  Reader reader(store);
  auto eng = engine::Engine::New({}, nullptr, nullptr, nullptr, dir.path.string(),
                                 std::make_shared<NoGate>(), store);
  engine::ChatLane lane(*eng);
  model::Task task;
  task.id = "0123456789abcdef0123456789abcdef";
  task.kind = model::KindChat;
  std::vector<chat::Message> messages;
  for (auto _ : state) {
    auto o = lane.execChatTool(base::Context::Background(), task, messages, "call_1", tool, args);
    model::ActivityPayload act;
    act.kind = o.kind;
    act.detail = engine::toolDetail(tool, args, o.detail);
    act.status = o.status;
    act.path = o.path;
    act.tool = tool;
    act.args = args;
    eng->emit(task, 0, model::LaneAssistant, model::EntryActivity, act);
    chat::Message m{.role = chat::RoleTool,
                    .content = o.result + engine::toolBudgetNote(4),
                    .tool_call_id = "call_1"};
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ToolRound, read_file, "read_file", R"({"path":"src/f3.txt"})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ToolRound, list_files, "list_files", R"({"path":"."})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ToolRound, grep_files, "grep_files", R"({"query":"line 42"})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ToolRound, unknown_tool, "nosuch", "{}")->Unit(benchmark::kMicrosecond);

// 100 one-line JSON files of 8 MiB each, hard links of one file (one copy in the page cache, as
// a folder searched twice would be).
void MakeLargeFolder(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string line = "{\"rows\":[";
  for (int i = 0; line.size() < (std::size_t{8} << 20) - 64; ++i) {
    line += "{\"id\":" + std::to_string(i) + ",\"name\":\"Row Name " + std::to_string(i) + "\"},";
  }
  line += "{}]}";
  std::ofstream(dir / "f000.json", std::ios::binary) << line;
  for (int i = 1; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.json", i);
    std::filesystem::create_hard_link(dir / "f000.json", dir / name);
  }
}

// Whether this process has a file of the folder open.
bool OpensFileUnder(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(it->path(), rec);
    if (!rec && target.parent_path() == dir) return true;
  }
  return false;
}

void BM_GrepLargeFolder(benchmark::State& state) {
  testkit::TempDir dir;
  MakeLargeFolder(dir.path / "data");
  auto store = history::Store::NewMemoryStore();
  auto eng = engine::Engine::New({}, nullptr, nullptr, nullptr, dir.path.string(),
                                 std::make_shared<NoGate>(), store);
  engine::ChatLane lane(*eng);
  model::Task task;
  const std::string args = R"({"query":"no such text anywhere","path":"data"})";
  for (auto _ : state) {
    auto o = lane.execChatTool(base::Context::Background(), task, {}, "call_1", "grep_files", args);
    if (o.failed()) {
      state.SkipWithError(o.result.c_str());
      break;
    }
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_GrepLargeFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

// A stop given state.range(0) ms after the search opened its first file, whether it falls at the
// start of a file or in the middle of reading one; the time is from the stop to RunChat's return,
// and max_ms the longest of the iterations.
void BM_StopDuringSearch(benchmark::State& state) {
  fakes::FakeProvider fake;
  if (!fake.Start()) {
    state.SkipWithError("fake provider did not start");
    return;
  }
  auto client = *chat::NewDeepSeekClientWithHTTP("sk-bench", fake.BaseURL() + "/v1");
  auto reg = std::make_shared<chat::Registry>();
  reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat"}, client);
  testkit::TempDir dir;
  MakeLargeFolder(dir.path / "data");
  auto store = history::Store::NewMemoryStore();
  auto eng = engine::Engine::New({}, nullptr, nullptr, nullptr, dir.path.string(),
                                 std::make_shared<NoGate>(), store);
  eng->WithChatModels(reg);
  fakes::ModelReply call;
  call.tool_calls = {{"c1", "grep_files", R"({"query":"no such text anywhere","path":"data"})"}};
  const auto delay = std::chrono::milliseconds(state.range(0));
  double worst = 0;
  for (auto _ : state) {
    fake.Reset();
    fake.Enqueue(fakes::Reply(call));
    // Asked only when the search ended before its stop.
    fake.Enqueue(fakes::TextReply("nothing found"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> returned{false};
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
    std::thread stopper([&, stop = cancel] {
      while (!returned && !OpensFileUnder(dir.path / "data")) std::this_thread::yield();
      const auto at = std::chrono::steady_clock::now() + delay;
      while (!returned && std::chrono::steady_clock::now() < at) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (returned) return;
      stopped_at = std::chrono::steady_clock::now();
      stop();
    });
    auto task = eng->RunChat(ctx, {.text = "find it", .model = "chat-model"});
    auto ended = std::chrono::steady_clock::now();
    returned = true;
    stopper.join();
    if (task) {
      state.SkipWithError("the search ended before its stop: give a shorter delay");
      break;
    }
    double took = std::chrono::duration<double>(ended - stopped_at.load()).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["max_ms"] = worst * 1000;
  fake.Stop();
}
BENCHMARK(BM_StopDuringSearch)
    ->ArgName("stop_after_ms")
    ->Arg(0)
    ->Arg(20)
    ->Arg(60)
    ->Arg(120)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
