// Work-plan costs: reading and writing a full plan file (300 boxes), the 2-second sweep over
// many folders whose files did not change, and one change written through the store.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "testkit/tempdir.h"
#include "workplan/store.h"

namespace {

namespace fs = std::filesystem;
using namespace dovrik::workplan;
using dovrik::testkit::TempDir;

// The largest plan the format allows, every box with prerequisites, documents and a comment.
Plan FullPlan() {
  Plan p = Empty();
  for (std::size_t i = 0; i < kMaxBoxes; ++i) {
    Box b;
    b.id = fmt::format("b{:05d}", i);
    b.title = fmt::format("작업 {} — 화면과 서버를 잇는다", i);
    b.status = i % 3 == 0 ? kDone : kTodo;
    // Prerequisites are up to three boxes just before this one: box 0 has none, box 1 has b00000,
    // box 5 has b00004, b00003 and b00002. They point only backwards, so the plan has no cycles,
    // and k <= i keeps the unsigned i - k from wrapping.
    for (std::size_t k = 1; k <= 3 && k <= i; ++k) b.after.push_back(fmt::format("b{:05d}", i - k));
    b.docs = {{fmt::format("docs/{}.md", i)}, {"README.md"}};
    b.comment = "테스트 통과, 리뷰 대기 중. 다음 단계는 배포 스크립트 정리.";
    b.rev = 3;
    b.created_at = "2025-03-01T09:30:00Z";
    b.updated_at = "2025-03-02T10:00:00Z";
    p.boxes.push_back(std::move(b));
  }
  return p;
}

void BM_Decode(benchmark::State& state) {
  // Encoded once outside the timed loop, so that only decoding is measured.
  std::string bytes = *Encode(FullPlan());
  for (auto _ : state) benchmark::DoNotOptimize(Decode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  Plan p = FullPlan();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(p));
}
BENCHMARK(BM_Encode);

void BM_SweepUnchanged(benchmark::State& state) {
  // Declared before the store, so that the store is destroyed first.
  TempDir tmp("dovrik-bench-");
  Store store;
  for (int i = 0; i < state.range(0); ++i) {
    std::string dir = (tmp.path / fmt::format("w{}", i)).string();
    fs::create_directories(dir);
    store.Create(dir);
  }
  for (auto _ : state) store.Sweep();
  // Counts folders, not sweeps: with the argument 100, ten iterations report 1000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SweepUnchanged)->Arg(100);

void BM_ApplyWrite(benchmark::State& state) {
  TempDir tmp("dovrik-bench-");
  Store store;
  std::string dir = tmp.path.string();
  store.Create(dir);
  // Fills the new plan before timing starts; the callback ignores the plan it is given and returns
  // the full one with its first box as the changed one.
  store.Apply(dir, "", Record::kNone,
              [](const Plan&, const IDSource&) -> dovrik::base::Result<Changed> {
                Plan p = FullPlan();
                return Changed{p, p.boxes.front()};
              });
  int n = 0;
  for (auto _ : state) {
    auto r = store.Apply(dir, "me", Record::kReport, [&](const Plan& p, const IDSource&) {
      Patch patch;
      // The counter gives each iteration a different text, so no update repeats the comment before
      // it.
      patch.comment = fmt::format("진행 {}", ++n);
      return p.Update("b00001", patch, std::chrono::system_clock::now());
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ApplyWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
