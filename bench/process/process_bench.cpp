// The cost of starting a program through the process layer, as git and the checks pay it: one
// platform::Run of /bin/true and of `git --version` (start, output read, exit reaped), one after
// another and four side by side. Every program the orchestrator starts pays this, so starts that
// are meant to run side by side must not wait in line for one another.
//
// Arguments: the program (0 /bin/true, 1 git --version), how many run side by side, and a
// resident heap in MiB held by this process while it starts children, since the orchestrator is
// not a small process and copying its memory map is part of what a start may cost.
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "platform/process.h"

namespace {

using dovrik::platform::Command;
using dovrik::platform::Output;

// Touched pages the process keeps while it starts children.
class ResidentHeap {
 public:
  explicit ResidentHeap(std::size_t mib) : size_(mib << 20) {
    if (size_ == 0) return;
    mem_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem_ == MAP_FAILED) {
      mem_ = nullptr;
      return;
    }
    ::madvise(mem_, size_, MADV_NOHUGEPAGE);  // small pages, as a fragmented heap has
    std::memset(mem_, 1, size_);
  }
  ~ResidentHeap() {
    if (mem_ != nullptr) ::munmap(mem_, size_);
  }
  ResidentHeap(const ResidentHeap&) = delete;
  ResidentHeap& operator=(const ResidentHeap&) = delete;
  bool Ok() const { return size_ == 0 || mem_ != nullptr; }

 private:
  std::size_t size_;
  void* mem_ = nullptr;
};

Command ProgramFor(int which) {
  Command c;
  c.argv = which == 0 ? std::vector<std::string>{"/bin/true"}
                      : std::vector<std::string>{"git", "--version"};
  c.output = Output::kMerged;
  return c;
}

bool RunOnce(const Command& c) {
  auto r = dovrik::platform::Run(dovrik::base::Context::Background(), c);
  return r.has_value() && r->status.Success();
}

void BM_StartAndWait(benchmark::State& state) {
  const Command cmd = ProgramFor(static_cast<int>(state.range(0)));
  const int side = static_cast<int>(state.range(1));
  ResidentHeap heap(static_cast<std::size_t>(state.range(2)));
  if (!heap.Ok()) {
    state.SkipWithError("cannot map the resident heap");
    return;
  }
  state.SetLabel(std::string(cmd.argv[0]) + (side > 1 ? " x" + std::to_string(side) : ""));
  for (auto _ : state) {
    bool ok = true;
    if (side == 1) {
      ok = RunOnce(cmd);
    } else {
      std::vector<std::thread> runs;
      std::vector<char> results(static_cast<std::size_t>(side), 0);
      for (int i = 0; i < side; ++i) {
        runs.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = RunOnce(cmd) ? 1 : 0; });
      }
      for (auto& t : runs) t.join();
      for (char r : results) ok = ok && r != 0;
    }
    if (!ok) {
      state.SkipWithError("a start failed");
      return;
    }
  }
}
BENCHMARK(BM_StartAndWait)
    ->ArgNames({"git", "side", "heap_mib"})
    ->ArgsProduct({{0, 1}, {1, 4}, {0, 1024}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
