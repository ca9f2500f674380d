// History store costs, on the store in its folder as the program uses it: appending entries to
// entries.jsonl, storing a task record, loading a 100,000-entry history at start-up, and one Emit
// fanned out to ten event-stream subscribers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "history/store.h"
#include "model/records.h"
#include "testkit/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dovrik::history::Store;

using dovrik::testkit::TempDir;

// A typical activity entry: a tool run with a short command line and a few fields.
dovrik::model::Entry SampleEntry(int i) {
  dovrik::model::ActivityPayload p;
  p.kind = "tool-run";
  p.detail = "npm test -- --watch=false (packages/web)";
  p.status = dovrik::model::ActivityDone;
  p.tool = "bash";
  p.group = "command";
  p.full = "cd packages/web && npm test -- --watch=false 2>&1 | tail -n 40";
  p.duration_ms = 1234 + i;
  p.exit = 0;
  p.lines = 40;
  p.call_id = "call_" + std::to_string(i);
  auto e =
      dovrik::model::NewEntry("task-" + std::to_string(i % 50), i % 20, dovrik::model::LaneProducer,
                              dovrik::model::EntryActivity, p, dovrik::model::Time::Now());
  return *e;
}

void BM_EncodeEntry(benchmark::State& state) {
  auto e = SampleEntry(7);
  for (auto _ : state) benchmark::DoNotOptimize(dovrik::model::EncodeEntry(e));
}
BENCHMARK(BM_EncodeEntry);

void BM_DecodeEntry(benchmark::State& state) {
  auto line = *dovrik::model::EncodeEntry(SampleEntry(7));
  for (auto _ : state) benchmark::DoNotOptimize(dovrik::model::DecodeEntry(line));
}
BENCHMARK(BM_DecodeEntry);

void BM_AppendEntries(benchmark::State& state) {
  TempDir dir;
  auto store = *Store::NewPersistentStore(dir.path);
  std::vector<dovrik::model::Entry> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back(SampleEntry(i));
  std::size_t i = 0;
  for (auto _ : state) {
    store->Emit(entries[i++ % entries.size()]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(dir.path / "entries.jsonl")));
}
BENCHMARK(BM_AppendEntries);

// What TaskUpdated costs its caller (the run's thread) for a code task of 20 turns, each with the
// ten producer entries a turn keeps.
void BM_TaskUpdated(benchmark::State& state) {
  TempDir dir;
  auto store = *Store::NewPersistentStore(dir.path);
  dovrik::model::Task task;
  task.id = "0123456789abcdef0123456789abcdef";
  task.kind = dovrik::model::KindCode;
  task.instruction = "build the thing with care and test it";
  task.mode = dovrik::model::ModeAuto;
  task.final_outcome = dovrik::model::OutcomePending;
  for (int t = 1; t <= 20; ++t) {
    dovrik::model::Turn turn;
    turn.n = t;
    turn.diff_ref = "0123456789abcdef0123456789abcdef01234567..fedcba9876543210fedcba98765432";
    turn.git_checkpoint = "fedcba9876543210fedcba9876543210fedcba98";
    for (int e = 0; e < 10; ++e) turn.producer_events.push_back(SampleEntry(t * 10 + e));
    task.turns.push_back(turn);
  }
  for (auto _ : state) {
    task.tokens.prompt += 1;
    store->TaskUpdated(task);
  }
}
BENCHMARK(BM_TaskUpdated)->Unit(benchmark::kMicrosecond);

void BM_Load100kEntries(benchmark::State& state) {
  TempDir dir;
  {
    auto store = *Store::NewPersistentStore(dir.path);
    for (int t = 0; t < 50; ++t) {
      dovrik::model::Task task;
      task.id = "task-" + std::to_string(t);
      task.kind = dovrik::model::KindCode;
      task.instruction = "build the thing";
      store->TaskUpdated(task);
    }
    for (int i = 0; i < 100000; ++i) store->Emit(SampleEntry(i));
  }
  for (auto _ : state) {
    auto store = Store::NewPersistentStore(dir.path);
    if (!store || (*store)->TaskIDs().size() != 50) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store);
  }
  state.counters["entries"] = 100000;
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(dir.path / "entries.jsonl")) / (1 << 20);
}
BENCHMARK(BM_Load100kEntries)->Unit(benchmark::kMillisecond);

// Time from Emit to the moment the last of n subscribers (ten is the case asked about) has taken
// the frame from its queue.
void BM_EmitFanOut(benchmark::State& state) {
  TempDir dir;
  auto store = *Store::NewPersistentStore(dir.path);
  const int kSubs = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<dovrik::history::Subscription>> subs;
  for (int i = 0; i < kSubs; ++i) subs.push_back(store->Subscribe());
  std::atomic<int> received{0};
  std::vector<std::thread> readers;
  for (auto& sub : subs) {
    readers.emplace_back([&received, sub] {
      while (sub->Frames().Recv()) received.fetch_add(1, std::memory_order_acq_rel);
    });
  }
  auto entry = SampleEntry(1);
  int expected = 0;
  for (auto _ : state) {
    expected += kSubs;
    auto t0 = std::chrono::steady_clock::now();
    store->Emit(entry);
    while (received.load(std::memory_order_acquire) < expected) {
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  for (auto& sub : subs) sub->Cancel();
  for (auto& r : readers) r.join();
}
BENCHMARK(BM_EmitFanOut)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The cost Emit itself adds to the engine's thread with ten subscribers connected and reading.
void BM_EmitCallWithSubscribers(benchmark::State& state) {
  TempDir dir;
  auto store = *Store::NewPersistentStore(dir.path);
  std::vector<std::shared_ptr<dovrik::history::Subscription>> subs;
  std::vector<std::thread> readers;
  for (int i = 0; i < state.range(0); ++i) {
    auto sub = store->Subscribe();
    subs.push_back(sub);
    readers.emplace_back([sub] {
      while (sub->Frames().Recv()) {
      }
    });
  }
  auto entry = SampleEntry(1);
  for (auto _ : state) store->Emit(entry);
  for (auto& sub : subs) sub->Cancel();
  for (auto& r : readers) r.join();
}
BENCHMARK(BM_EmitCallWithSubscribers)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
