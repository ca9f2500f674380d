// Word and PowerPoint files to Markdown. Word: a large document written by pandoc, and every
// readable Word file of the shared corpora, each next to `pandoc -f docx -t markdown` on the same
// files in the same run; "x_pandoc" is how many times faster than pandoc the same work is
// (pandoc's wall time, start-up included, over ours). PowerPoint (pandoc cannot read decks): a
// large deck from our writer and the corpus decks, next to LibreOffice converting the same files
// in one batch (to PDF: it has no text export for presentations); "x_libreoffice" likewise.
// Memory: a small Word file holding the element budget's worth of runs, and a deck with as many,
// each read by a fresh process of this program; "peak_rss_mb" is that process's peak resident
// size, "baseline_rss_mb" the same process reading a one-line file.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "docgen/document.h"
#include "docgen/opc_package.h"
#include "docgen/pptx_test_util.h"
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

// Runs of one plain letter each: a few dozen kilobytes compressed, the whole element budget read.
constexpr int kManyRuns = docgen::kMaxElements - 2;  // the body and its one paragraph count too

std::string ManyRunsDOCX(int runs) {
  std::string body = "<w:p>";
  body.reserve(static_cast<std::size_t>(runs) * 24 + 16);
  for (int i = 0; i < runs; ++i) body += "<w:r><w:t>x</w:t></w:r>";
  body += "</w:p>";
  return docgen::testing::DocxBuilder{.body = std::move(body)}.Build();
}

std::string ManyRunsPPTX(int runs) {
  std::string para = "<a:p>";
  para.reserve(static_cast<std::size_t>(runs) * 24 + 16);
  for (int i = 0; i < runs; ++i) para += "<a:r><a:t>x</a:t></a:r>";
  para += "</a:p>";
  return docgen::testing::PptxBuilder{
      .slides = {docgen::testing::SpTree(docgen::testing::Sp({}, para))}}
      .Build();
}

// The child's side: reads one file and prints its seconds, peak resident kilobytes and Markdown
// bytes on one line.
int ReadOnce(const char* file, const char* ext) {
  auto bytes = base::ReadFileLimited(file, 256u << 20);
  if (!bytes) return 2;
  const auto start = std::chrono::steady_clock::now();
  auto d = docgen::ReadDocument(*bytes, ext);
  const std::size_t md = d ? d->Markdown().size() : 0;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%f %ld %zu %s\n", s, ru.ru_maxrss, md, d ? "ok" : d.error().message().c_str());
  return 0;
}

struct PeakRead {
  double seconds = -1;
  double peak_kb = 0;
  double markdown_bytes = 0;
  std::string note;
};

PeakRead ReadInChild(const fs::path& file, std::string_view ext) {
  platform::Command cmd;
  cmd.argv = {fs::read_symlink("/proc/self/exe").string(), "--read-once", file.string(),
              std::string(ext)};
  cmd.output = platform::Output::kSeparate;
  PeakRead out;
  auto res = platform::Run(base::Context::Background(), cmd);
  if (!res || !res->status.Success()) return out;
  char note[256] = {};
  long kb = 0;
  std::size_t md = 0;
  if (std::sscanf(res->out.c_str(), "%lf %ld %zu %255[^\n]", &out.seconds, &kb, &md, note) != 4) {
    out.seconds = -1;
    return out;
  }
  out.peak_kb = static_cast<double>(kb);
  out.markdown_bytes = static_cast<double>(md);
  out.note = note;
  return out;
}

void PeakOfRead(benchmark::State& state, const fs::path& file, const fs::path& small,
                std::string_view ext) {
  const PeakRead base = ReadInChild(small, ext);
  PeakRead worst;
  double seconds = 0;
  for (auto _ : state) {
    const PeakRead r = ReadInChild(file, ext);
    if (r.seconds < 0 || r.note != "ok") {
      state.SkipWithError(r.seconds < 0 ? "the reading process failed" : r.note.c_str());
      return;
    }
    seconds += r.seconds;
    if (r.peak_kb > worst.peak_kb) worst = r;
  }
  std::error_code ec;
  state.counters["input_kb"] = static_cast<double>(fs::file_size(file, ec)) / 1024;
  state.counters["markdown_kb"] = worst.markdown_bytes / 1024;
  state.counters["read_ms"] = seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = worst.peak_kb / 1024;
  if (base.seconds >= 0) state.counters["baseline_rss_mb"] = base.peak_kb / 1024;
}

// Whether the benchmark filter lets this one run: the references (pandoc, LibreOffice) take
// minutes, and a filtered run should not wait for those it will not report.
bool Wanted(const std::string& name) {
  std::string f = benchmark::GetBenchmarkFilter();
  if (f.empty() || f == "all") return true;
  const bool negated = f.front() == '-';
  if (negated) f.erase(0, 1);
  try {
    return std::regex_search(name, std::regex(f, std::regex::extended)) != negated;
  } catch (const std::regex_error&) {
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--read-once") return ReadOnce(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  const bool have_pandoc = platform::LookPath("pandoc").has_value();
  if (!have_pandoc) std::fprintf(stderr, "pandoc is not installed; no ratio reported\n");

  // The large document: Markdown written to Word by pandoc.
  static const testkit::TempDir dir("dovrik-docread-bench-");
  std::vector<Input> large;
  double pandoc_large = 0;
  if (have_pandoc && !dir.path.empty() && Wanted("LargeDOCXToMarkdown")) {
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
  if (!cdir.empty() && Wanted("CorpusDOCXToMarkdown")) {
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
  if (!dir.path.empty() && Wanted("LargePPTXToMarkdown")) {
    auto bytes = docgen::WritePPTX(docgen::Parse(LargeMarkdown(256 << 10), ""));
    const fs::path file = dir.path / "large.pptx";
    if (bytes && base::WriteFileAtomic(file, *bytes, 0600)) {
      deck.push_back({"large.pptx", *bytes});
      deck_files.push_back(file);
    }
  }
  std::vector<Input> decks;
  std::vector<fs::path> deck_corpus;
  if (!cdir.empty() && Wanted("CorpusPPTXToMarkdown")) {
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

  // Memory of a read: the element budget's worth of runs, each file read by a fresh process.
  if (!dir.path.empty() && (Wanted("ManyRunsDOCXPeakMemory") || Wanted("ManyRunsPPTXPeakMemory"))) {
    const std::vector<std::tuple<const char*, const char*, std::string, std::string>> budgets = {
        {"ManyRunsDOCXPeakMemory", ".docx", ManyRunsDOCX(kManyRuns), ManyRunsDOCX(1)},
        {"ManyRunsPPTXPeakMemory", ".pptx", ManyRunsPPTX(kManyRuns), ManyRunsPPTX(1)}};
    for (const auto& [name, ext, bytes, small] : budgets) {
      const fs::path file = dir.path / (std::string("many") + ext);
      const fs::path one = dir.path / (std::string("one") + ext);
      if (bytes.empty() || small.empty() || !base::WriteFileAtomic(file, bytes, 0600) ||
          !base::WriteFileAtomic(one, small, 0600)) {
        continue;
      }
      const std::string e = ext;
      benchmark::RegisterBenchmark(
          name, [file, one, e](benchmark::State& s) { PeakOfRead(s, file, one, e); })
          ->Iterations(3)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
