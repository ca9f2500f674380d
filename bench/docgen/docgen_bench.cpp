// Markdown to .docx and .pptx on a large mixed document, against pandoc doing the same
// conversion of the same input in the same run. The counter "x_pandoc" is how many times faster
// than pandoc one conversion is (pandoc's wall time, start-up included, over ours).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "docgen/document.h"
#include "docgen/writer.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace dovrik;

std::string MixedMarkdown(std::size_t target) {
  std::string md = "# 대형 보고서 Large report\n\n";
  for (int i = 1; md.size() < target; ++i) {
    md += fmt::format("## 섹션 {} Section {}\n\n", i, i);
    md += fmt::format(
        "This paragraph has **bold {0}**, *italic*, `inline_code({0})` and a "
        "[link](https://example.com/{0}). "
        "이 문단에는 한국어 문장도 들어 있습니다: 결과 {0}번은 예상과 같았고, 다음 단계는 "
        "검토입니다. "
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt.\n\n",
        i);
    for (int k = 1; k <= 4; ++k) {
      md += fmt::format("- 항목 {} item with *emphasis* {}\n", k, i);
      if (k % 2 == 0) md += fmt::format("  - nested detail {}.{}\n", i, k);
    }
    md += "\n";
    for (int k = 1; k <= 3; ++k) md += fmt::format("{}. 단계 step {} of section {}\n", k, k, i);
    md +=
        "\n### 표 Table\n\n| 이름 Name | 값 Value | 비고 Note | Owner |\n| --- | --- | --- | --- "
        "|\n";
    for (int r = 1; r <= 4; ++r)
      md += fmt::format("| row {} | {} | **ok** 확인 | team-{} |\n", r, r * i, r);
    md += "\n```python\n";
    for (int k = 0; k < 5; ++k) md += fmt::format("def step_{}(x):\n    return x * {}\n", k, i);
    md += "```\n\n---\n\n";
  }
  return md;
}

const std::string& Input() {
  static const std::string md = MixedMarkdown(300 * 1024);
  return md;
}

// A private folder for pandoc's input and output, removed when the program ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/dovrik-docgen-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Wall time of one pandoc conversion of the input to the given format, the fastest of three;
// 0 when pandoc cannot run.
double PandocSeconds(const std::string& to) {
  static const ScratchDir dir;
  if (dir.path.empty()) return 0;
  const fs::path in = dir.path / "input.md";
  if (!fs::exists(in) && !base::WriteFileAtomic(in, Input(), 0600)) return 0;
  platform::Command cmd;
  cmd.argv = {"pandoc",   "-f", "markdown", "-t", to, "-o", (dir.path / ("out." + to)).string(),
              in.string()};
  cmd.output = platform::Output::kDiscard;
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto res = platform::Run(base::Context::Background(), cmd);
    if (!res || !res->status.Success()) return 0;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best == 0 || s < best) best = s;
  }
  return best;
}

template <class Write>
void Convert(benchmark::State& state, Write write, double pandoc_seconds) {
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = write(docgen::Parse(Input(), ""));
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  const double per_conversion =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Input().size()));
  state.counters["input_kb"] = static_cast<double>(Input().size()) / 1024;
  state.counters["output_kb"] = static_cast<double>(bytes) / 1024;
  if (pandoc_seconds > 0) {
    state.counters["x_pandoc"] = pandoc_seconds / per_conversion;
    state.counters["pandoc_ms"] = pandoc_seconds * 1000;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const double pandoc_docx = PandocSeconds("docx");
  const double pandoc_pptx = PandocSeconds("pptx");
  if (pandoc_docx == 0 || pandoc_pptx == 0)
    std::fprintf(stderr, "pandoc did not run; no ratio reported\n");
  benchmark::RegisterBenchmark(
      "MarkdownToDOCX", [&](benchmark::State& s) { Convert(s, docgen::WriteDOCX, pandoc_docx); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "MarkdownToPPTX", [&](benchmark::State& s) { Convert(s, docgen::WritePPTX, pandoc_pptx); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // The parts of a conversion, to see where its time goes.
  benchmark::RegisterBenchmark("Parse", [](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(docgen::Parse(Input(), ""));
  })->Unit(benchmark::kMillisecond);
  const docgen::Document parsed = docgen::Parse(Input(), "");
  benchmark::RegisterBenchmark("WriteDOCX", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(docgen::WriteDOCX(parsed));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WritePPTX", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(docgen::WritePPTX(parsed));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Markdown", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(parsed.Markdown());
  })->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
