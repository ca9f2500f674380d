// What one streamed piece of the coding agent's text costs on its way to the page: from the event
// the agent's client hands the turn loop, through the engine's text assembly, to the history
// store's "delta" frame taken from the queue of every connected /ws client.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchkit/gate.h"
#include "engine/engine.h"
#include "harness/event.h"
#include "history/store.h"

namespace {

using namespace dovrik;

using benchkit::NoGate;

// A typical streamed piece: a few words of text.
harness::Event Piece() {
  return harness::MustEvent(
      harness::EventMessageDelta,
      harness::MessageDeltaPayload{"msg_274c69951001UHnDbufKSymgh2", "text-0", "text",
                                   "Now I'll update the parser so that "});
}

struct Rig {
  std::shared_ptr<history::Store> store = history::Store::NewMemoryStore();
  std::shared_ptr<engine::Engine> engine;
  model::Task task;
  model::Turn turn;
  std::unique_ptr<engine::ProducerStream> stream;
  std::vector<std::shared_ptr<history::Subscription>> subs;
  std::vector<std::thread> readers;
  std::atomic<std::int64_t> received{0};

  explicit Rig(int clients) {
    engine = engine::Engine::New({}, nullptr, nullptr, nullptr, "/work", std::make_shared<NoGate>(),
                                 store);
    task.id = "0123456789abcdef0123456789abcdef";
    task.kind = model::KindCode;
    turn.n = 1;
    stream = engine->producer().newProducerStream(task, turn);
    for (int i = 0; i < clients; ++i) {
      auto sub = store->Subscribe();
      subs.push_back(sub);
      readers.emplace_back([this, sub] {
        while (sub->Frames().Recv()) received.fetch_add(1, std::memory_order_acq_rel);
      });
    }
  }
  ~Rig() {
    for (auto& sub : subs) sub->Cancel();
    for (auto& r : readers) r.join();
  }
  // What the turn loop does with one event of the main session.
  void Handle(const harness::Event& ev) {
    static const base::Context kCtx = base::Context::Background();
    stream->handle(ev);
    engine->producer().emitProducerEvent(kCtx, task, turn, ev);
  }
};

// From the event to the moment the last client has taken the frame from its queue.
void BM_StreamedDeltaToClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Rig rig(clients);
  const auto ev = Piece();
  std::int64_t expected = 0;
  for (auto _ : state) {
    expected += clients;
    auto t0 = std::chrono::steady_clock::now();
    rig.Handle(ev);
    while (rig.received.load(std::memory_order_acquire) < expected) {
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamedDeltaToClients)
    ->Arg(1)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The time the run thread itself spends per event with the clients connected and reading.
void BM_StreamedDeltaOnRunThread(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  const auto ev = Piece();
  for (auto _ : state) rig.Handle(ev);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamedDeltaOnRunThread)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
