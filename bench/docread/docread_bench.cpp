// Word and PowerPoint files to Markdown. Word: a large document written by pandoc, and every
// readable Word file of the shared corpora, each next to `pandoc -f docx -t markdown` on the same
// files in the same run; "x_pandoc" is how many times faster than pandoc the same work is
// (pandoc's wall time, start-up included, over ours). PowerPoint (pandoc cannot read decks): a
// large deck from our writer and the corpus decks, next to LibreOffice converting the same files
// in one batch (to PDF: it has no text export for presentations); "x_libreoffice" likewise.

#include <algorithm>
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
#include "docgen/reader.h"
#include "docgen/writer.h"
#include "platform/process.h"
#include "testkit/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace dovrik;

std::string LargeMarkdown(std::size_t target) {
  std::string md = "# 대형 보고서 Large report\n\n";
  for (int i = 1; md.size() < target; ++i) {
    md += fmt::format("## 섹션 {} Section {}\n\n", i, i);
    md += fmt::format(
        "This paragraph has **bold {0}**, *italic*, `code({0})` and a "
        "[link](https://example.com/{0}). "
        "이 문단에는 한국어 문장도 들어 있습니다: 결과 {0}번은 예상과 같았고, 다음 단계는 "
        "검토입니다.[^n{0}]\n\n"
        "[^n{0}]: 각주 {0}.\n\n",
        i);
    for (int k = 1; k <= 4; ++k)
      md += fmt::format("- 항목 {} item {}\n    - nested {}.{}\n", k, i, i, k);
    md += "\n";
    for (int k = 1; k <= 3; ++k) md += fmt::format("{}. 단계 step {}\n", k, k);
    md += "\n| 이름 Name | 값 Value | 비고 Note |\n| --- | --- | --- |\n";
    for (int r = 1; r <= 4; ++r) md += fmt::format("| row {} | {} | **ok** 확인 |\n", r, r * i);
    md += "\n```\nint step(int x) { return x * 2; }\n```\n\n";
  }
  return md;
}

fs::path CorporaDir() {
  if (const char* env = std::getenv("DOVRIK_CORPORA"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  for (fs::path p = fs::absolute(DOVRIK_SOURCE_DIR, ec); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / "shared" / "corpora", ec)) return p / "shared" / "corpora";
    if (p == p.parent_path()) break;
  }
  return {};
}

// Seconds of one `pandoc -f docx -t markdown` of the file, or a negative value when it fails.
double PandocSeconds(const fs::path& file) {
  platform::Command cmd;
  cmd.argv = {"pandoc", "-f", "docx", "-t", "markdown", file.string()};
  cmd.output = platform::Output::kDiscard;
  const auto start = std::chrono::steady_clock::now();
  auto res = platform::Run(base::Context::Background(), cmd);
  if (!res || !res->status.Success()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Input {
  std::string name;
  std::string bytes;
};

// Seconds of one LibreOffice run converting all files to PDF, or a negative value on failure.
double LibreOfficeSeconds(const fs::path& scratch, const std::vector<fs::path>& files) {
  platform::Command cmd;
  cmd.argv = {"soffice",
              "-env:UserInstallation=file://" + (scratch / "profile").string(),
              "--headless",
              "--norestore",
              "--nolockcheck",
              "--convert-to",
              "pdf",
              "--outdir",
              (scratch / "pdf").string()};
  for (const fs::path& f : files) cmd.argv.push_back(f.string());
  cmd.output = platform::Output::kDiscard;
  // The first run of a fresh profile sets it up; time the second.
  (void)platform::Run(base::Context::Background(), cmd);
  const auto start = std::chrono::steady_clock::now();
  auto res = platform::Run(base::Context::Background(), cmd);
  if (!res || !res->status.Success()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Read(benchmark::State& state, const std::vector<Input>& inputs, double pandoc_seconds,
          const char* ext = ".docx", const char* reference = "pandoc") {
  std::size_t in_bytes = 0, out_bytes = 0;
  for (const Input& in : inputs) in_bytes += in.bytes.size();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out_bytes = 0;
    for (const Input& in : inputs) {
      auto d = docgen::ReadDocument(in.bytes, ext);
      if (d) out_bytes += d->Markdown().size();
      benchmark::DoNotOptimize(d);
    }
  }
  const double per_pass =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in_bytes));
  state.counters["files"] = static_cast<double>(inputs.size());
  state.counters["input_kb"] = static_cast<double>(in_bytes) / 1024;
  state.counters["markdown_kb"] = static_cast<double>(out_bytes) / 1024;
  if (pandoc_seconds > 0) {
    state.counters[std::string(reference) + "_ms"] = pandoc_seconds * 1000;
    state.counters["x_" + std::string(reference)] = pandoc_seconds / per_pass;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool have_pandoc = platform::LookPath("pandoc").has_value();
  if (!have_pandoc) std::fprintf(stderr, "pandoc is not installed; no ratio reported\n");

  // The large document: Markdown written to Word by pandoc.
  static const testkit::TempDir dir("dovrik-docread-bench-");
  std::vector<Input> large;
  double pandoc_large = 0;
  if (have_pandoc && !dir.path.empty()) {
    const fs::path md = dir.path / "large.md", docx = dir.path / "large.docx";
    platform::Command make;
    make.argv = {"pandoc", "-f", "markdown", "-o", docx.string(), md.string()};
    make.output = platform::Output::kDiscard;
    if (base::WriteFileAtomic(md, LargeMarkdown(1 << 20), 0600) &&
        platform::Run(base::Context::Background(), make).has_value()) {
      if (auto bytes = base::ReadFileLimited(docx, 256u << 20))
        large.push_back({"large.docx", *bytes});
      for (int run = 0; run < 3; ++run) {
        const double s = PandocSeconds(docx);
        if (s > 0 && (pandoc_large == 0 || s < pandoc_large)) pandoc_large = s;
      }
    }
  }

  // The corpus: files both readers take; pandoc once per file.
  std::vector<Input> corpus;
  double pandoc_corpus = 0;
  const fs::path cdir = CorporaDir();
  if (cdir.empty()) std::fprintf(stderr, "no shared/corpora folder; set DOVRIK_CORPORA\n");
  std::vector<fs::path> files;
  std::error_code ec;
  if (!cdir.empty()) {
    for (auto it = fs::recursive_directory_iterator(cdir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".docx") files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    auto bytes = base::ReadFileLimited(f, 256u << 20);
    if (!bytes || !docgen::ReadDocument(*bytes, ".docx")) continue;
    if (have_pandoc) {
      const double s = PandocSeconds(f);
      if (s < 0) continue;
      pandoc_corpus += s;
    }
    corpus.push_back({f.filename().string(), std::move(*bytes)});
  }

  if (!large.empty()) {
    benchmark::RegisterBenchmark("LargeDOCXToMarkdown",
                                 [&](benchmark::State& s) { Read(s, large, pandoc_large); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  if (!corpus.empty()) {
    benchmark::RegisterBenchmark("CorpusDOCXToMarkdown",
                                 [&](benchmark::State& s) { Read(s, corpus, pandoc_corpus); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }

  // PowerPoint: a large deck from our writer and the corpus decks, against LibreOffice.
  const bool have_soffice = platform::LookPath("soffice").has_value();
  if (!have_soffice) std::fprintf(stderr, "LibreOffice is not installed; no ratio reported\n");
  std::vector<Input> deck;
  std::vector<fs::path> deck_files;
  if (!dir.path.empty()) {
    auto bytes = docgen::WritePPTX(docgen::Parse(LargeMarkdown(256 << 10), ""));
    const fs::path file = dir.path / "large.pptx";
    if (bytes && base::WriteFileAtomic(file, *bytes, 0600)) {
      deck.push_back({"large.pptx", *bytes});
      deck_files.push_back(file);
    }
  }
  std::vector<Input> decks;
  std::vector<fs::path> deck_corpus;
  if (!cdir.empty()) {
    for (auto it = fs::recursive_directory_iterator(cdir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".pptx")
        deck_corpus.push_back(it->path());
    }
  }
  std::sort(deck_corpus.begin(), deck_corpus.end());
  std::vector<fs::path> readable;
  for (const fs::path& f : deck_corpus) {
    auto bytes = base::ReadFileLimited(f, 256u << 20);
    if (!bytes || !docgen::ReadDocument(*bytes, ".pptx")) continue;
    readable.push_back(f);
    decks.push_back({f.filename().string(), std::move(*bytes)});
  }
  double lo_deck = 0, lo_corpus = 0;
  if (have_soffice && !dir.path.empty()) {
    if (!deck_files.empty()) lo_deck = LibreOfficeSeconds(dir.path, deck_files);
    if (!readable.empty()) lo_corpus = LibreOfficeSeconds(dir.path, readable);
  }
  if (!deck.empty()) {
    benchmark::RegisterBenchmark(
        "LargePPTXToMarkdown",
        [&](benchmark::State& s) { Read(s, deck, lo_deck, ".pptx", "libreoffice"); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  if (!decks.empty()) {
    benchmark::RegisterBenchmark(
        "CorpusPPTXToMarkdown",
        [&](benchmark::State& s) { Read(s, decks, lo_corpus, ".pptx", "libreoffice"); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
