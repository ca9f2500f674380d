// The assemble consultation's own costs: how long a worker waits for the resource arbiter while
// eight workers contend for the work folder, and what one consultation round adds around a model
// call that answers at once.
#include <benchmark/benchmark.h>

#include <memory>

#include "assemble/internal.h"
#include "benchkit/gate.h"
#include "fake_harness.h"
#include "testkit/tempdir.h"

namespace dovrik::assemble {
namespace {

// Seven readers and one writer of the work folder, each claiming and releasing in a loop.
void BM_ArbiterGrantUnderContention(benchmark::State& state) {
  static engine::ResourceArbiter arbiter;
  const bool writer = state.thread_index() == 0;
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto release = arbiter.acquire(ctx, {{"workspace", writer}});
    if (!release) {
      state.SkipWithError("claim refused");
      break;
    }
    (*release)();
  }
}
BENCHMARK(BM_ArbiterGrantUnderContention)->Threads(8)->UseRealTime();

class InstantClient : public chat::Client {
 public:
  chat::Outcome Complete(const base::Context&, const chat::Request&) const override {
    chat::Reply r;
    r.Content = "A short review.";
    r.FinishReason = "stop";
    r.Usage = {200, 20, 0};
    return {r, std::nullopt};
  }
};

class NullSink : public engine_api::Sink {
 public:
  void Delta(std::string_view, std::string_view) override {}
  void Emit(model::Entry) override {}
  void ProducerDelta(std::string_view, std::string_view, std::string_view,
                     std::string_view) override {}
  void TaskUpdated(const model::Task&) override {}
};

// One consultation (one collaborator call with no tools) and the publication after it.
void BM_ConsultationRound(benchmark::State& state) {
  testkit::TempDir dir;
  auto reg = std::make_shared<chat::Registry>();
  auto client = std::make_shared<InstantClient>();
  reg->Register(chat::ModelInfo{.id = "deepseek-flash", .source = "byok"}, client);
  reg->Register(chat::ModelInfo{.id = "claude-haiku-4-5", .source = "byok"}, client);
  std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
  auto eng =
      engine::Engine::New({}, hrn, nullptr, nullptr, dir.path.string(),
                          std::make_shared<benchkit::NoGate>(), std::make_shared<NullSink>());
  eng->WithChatModels(reg);
  Assembler a(*eng);
  model::Task task;
  task.id = "bench";
  task.kind = model::KindChat;
  task.model = "deepseek-flash";
  task.assemble =
      model::AssembleConfig{.enabled = true, .models = {"claude-haiku-4-5"}, .max_cost_usd = 5};
  const auto ctx = base::Context::Background();
  auto begun = a.beginAssemble(ctx, task, "bench", 0);
  if (!begun || !*begun) {
    state.SkipWithError("no run");
    return;
  }
  auto* run = static_cast<Run*>(begun->get());
  AssembleRequest req;
  req.run_id = run->id;
  req.model = "claude-haiku-4-5";
  req.role = "review";
  req.question = "Review the plan.";
  req.tools = std::vector<std::string>{};
  for (auto _ : state) {
    auto out = a.consultAssemble(ctx, run, req);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    auto pub = a.publishAssemble(ctx, task, *run);
    benchmark::DoNotOptimize(pub);
  }
  a.endAssemble(task, run);
}
BENCHMARK(BM_ConsultationRound);

}  // namespace
}  // namespace dovrik::assemble

BENCHMARK_MAIN();
