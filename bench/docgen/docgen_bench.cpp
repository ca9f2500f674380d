// Markdown to .docx and .pptx on a large mixed document, against pandoc doing the same
// conversion of the same input in the same run. The counter "x_pandoc" is how many times faster
// than pandoc one conversion is (pandoc's wall time, start-up included, over ours).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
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

// Adds whole sections until the size in bytes reaches target, so the result overshoots by up to
// one section and is not cut off inside a table or a code fence. The section number goes into the
// text, so sections differ from one another.
std::string MixedMarkdown(std::size_t target) {
  std::string md = "# 대형 보고서 Large report\n\n";
  for (int i = 1; md.size() < target; ++i) {
    md += fmt::format("## 섹션 {} Section {}\n\n", i, i);
    // The index {0} puts the one argument in several places.
    md += fmt::format(
        "This paragraph has **bold {0}**, *italic*, `inline_code({0})` and a "
        "[link](https://example.com/{0}). "
        "이 문단에는 한국어 문장도 들어 있습니다: 결과 {0}번은 예상과 같았고, 다음 단계는 "
        "검토입니다. "
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt.\n\n",
        i);
    // The nested line follows items 2 and 4, so a section's list has six lines on two levels.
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

// Answers as the chat writes them: minutes, a retro, a walkthrough with code, a recipe, contract
// clauses and release notes, with nested lists, tables, quotes, links, task boxes, code and
// quotes inside items, aligned columns and a footnote.
constexpr std::string_view kAnswers[] = {
    R"(# 주간 회의록 (3월 2주차)

## 참석자
- 김민수 (PM), 이서연 (BE), 박지훈 (FE), Alex Kim (QA)

## 안건
0. 지난주 결정 사항 확인
1. **결제 모듈** 일정 검토
   1. API 스펙 확정 — `POST /v2/payments`
   2. 예외 처리: ~~재시도 3회~~ 지수 백오프
2. 배포 계획
   - pgbouncer 업그레이드
     > 롤백하지 마세요. *오후*에 다시 봅니다.

> 주의: 금요일 배포는 하지 않습니다. 자세한 내용은 <https://wiki.example.com/deploy> 참고.

| 담당 | 할 일 | 기한 |
| --- | --- | --- |
| 이서연 | 스펙 문서 갱신 | 3월 14일 |
| 박지훈 | 결제 화면 *시안* 반영 | 3월 15일 |
| Alex | 회귀 테스트 **47건** | 3월 18일 |

## 후속 조치
- [x] 회의록 공유
- [ ] 보안 검토 요청 (<security@example.com>)
- [ ] 다음 회의 3월 21일 10:00
)",
    R"(# Sprint 14 Retrospective

## What went well
- Shipped the **search filters** two days early
- Pairing on the flaky test suite cut CI time from 18 to *11 minutes*
  - The `--shard` flag did most of the work
  - Caching `node_modules` did the rest

## What did not
1. Scope crept: the export feature grew from CSV to CSV, XLSX and PDF
2. Reviews waited on one person
3. The staging database was reset twice without notice

> "We said yes to everything in planning." — the team, unanimously

## Actions
| Action | Owner | Due |
| --- | --- | --- |
| Cap sprint scope at 30 points | Dana | next planning |
| Two reviewers per area | Sam | this week |
| Announce staging resets in #ops | Lee | ongoing |

See the [board](https://tracker.example.com/sprint/14) for details.
)",
    R"(# Rust로 설정 파일 읽기

설정은 `config.toml`에 두고, 시작할 때 한 번 읽습니다.

## 1. 의존성 추가

```toml
[dependencies]
serde = { version = "1", features = ["derive"] }
toml = "0.8"
```

## 2. 구조체 정의

```rust
#[derive(Debug, serde::Deserialize)]
struct Config {
    port: u16,
    database_url: String,
    #[serde(default)]
    debug: bool,
}

fn load(path: &str) -> Result<Config, Box<dyn std::error::Error>> {
    let text = std::fs::read_to_string(path)?;
    Ok(toml::from_str(&text)?)
}
```

## 3. 확인

1. `cargo run`으로 실행합니다.
2. 포트가 바뀌었는지 봅니다:
   ```sh
   curl -s http://localhost:8080/health
   ```
3. 값이 없으면 `debug`는 **false**가 됩니다.

> 팁: 비밀 값은 설정 파일이 아니라 환경 변수로 넘기세요.
)",
    R"(# 된장찌개 (2인분)

## 재료
| 재료 | 양 |
| --- | ---: |
| 된장 | 2큰술 |
| 애호박 | 1/2개 |
| 두부 | 1/2모 |
| 멸치 육수 | 500ml |

## 만드는 법
1. 육수를 끓입니다.
   - 멸치와 다시마를 10분 우린 뒤 건져 냅니다.
2. 된장을 풀고 감자, 양파를 넣습니다.
3. 애호박과 두부를 넣고 5분 더 끓입니다.
4. 대파와 고춧가루로 마무리합니다.

> 된장은 체에 걸러 풀면 국물이 *깔끔*합니다.

간은 마지막에 소금[^salt]으로 맞춥니다.

[^salt]: 천일염을 쓰면 *짠맛*이 부드럽습니다.
)",
    R"(# Service Agreement — Key Clauses

## 1. Term
This Agreement starts on the **Effective Date** and runs for twelve (12) months, renewing
automatically unless either party gives *sixty (60) days'* written notice.

## 2. Fees
1. The Customer pays the fees in Schedule A within 30 days of invoice.
2. Late amounts bear interest at 1% per month.
   1. Disputed amounts are not late while the dispute is open.
   2. Disputes must be raised in writing to <billing@vendor.example>.

## 3. Limitation of Liability
> Except for breaches of Section 5 (Confidentiality), neither party's total liability exceeds the
> fees paid in the twelve months before the claim.

| Clause | Survives termination |
| --- | --- |
| Confidentiality | Yes |
| Fees owed | Yes |
| Service levels | No |
)",
    R"(# Release 2.8.0

## Added
- Dark mode for the settings page (`Ctrl+Shift+D`)
- Export to **XLSX** alongside CSV
- API: `GET /v1/reports/{id}/history`

## Changed
- ~~Node 16~~ Node 20 is now the minimum
- Search results load *40% faster* on large workspaces

## Fixed
1. Crash when a file name held an emoji
2. Time zones in the weekly digest
   - Users in UTC+13 got Monday's digest on Sunday

## Upgrade notes
```bash
npm install -g app-cli@2.8.0
app-cli migrate --from 2.7
```

Full list: <https://github.com/example/app/releases/tag/v2.8.0>
)",
};

// Goes round the answers in order and appends them whole, so the text ends up to one answer past
// target.
std::string Answers(std::size_t target) {
  std::string md;
  for (std::size_t i = 0; md.size() < target; ++i) {
    md += kAnswers[i % std::size(kAnswers)];
    // Each answer ends with a newline, so this one makes a blank line and the next heading does
    // not run into the block before it.
    md += "\n";
  }
  return md;
}

// The developers' mixed shape (300 KiB), or realistic answers joined to 1 MiB.
const std::string& Input(bool answers = false) {
  // Both texts are built on the first call, whichever is asked for, and then kept until the
  // program ends, so the returned reference stays valid. main calls this before the benchmarks
  // run, so building them is not timed.
  static const std::string mixed = MixedMarkdown(300 * 1024);
  static const std::string joined = Answers(1024 * 1024);
  return answers ? joined : mixed;
}

// A private folder for pandoc's input and output, removed when the program ends.
struct ScratchDir {
  // Empty when the folder could not be made, which PandocSeconds takes as pandoc not being
  // available.
  fs::path path;
  ScratchDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/dovrik-docgen-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    // With an error code remove_all reports a failed removal there, where the other form would
    // throw out of a destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Wall time of one pandoc conversion of the input to the given format, the fastest of three;
// 0 when pandoc cannot run.
double PandocSeconds(const std::string& to, bool answers = false) {
  // Made on the first call and shared by the later ones, so the input file written for one format
  // serves the other too.
  static const ScratchDir dir;
  if (dir.path.empty()) return 0;
  const fs::path in = dir.path / (answers ? "answers.md" : "input.md");
  // Written before the clock starts, and only once for each of the two inputs.
  if (!fs::exists(in) && !base::WriteFileAtomic(in, Input(answers), 0600)) return 0;
  platform::Command cmd;
  // The format name also serves as the extension of the output file, so runs for the same format
  // overwrite one file.
  cmd.argv = {"pandoc",   "-f", "markdown", "-t", to, "-o", (dir.path / ("out." + to)).string(),
              in.string()};
  // Pandoc's messages are thrown away, so they do not mix with the benchmark's table.
  cmd.output = platform::Output::kDiscard;
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    // The time covers starting the process, reading the input and writing the output file.
    const auto start = std::chrono::steady_clock::now();
    auto res = platform::Run(base::Context::Background(), cmd);
    // One failed run, whether pandoc did not start or ended with an error, gives up the whole
    // figure, so no ratio rests on fewer than three good runs.
    if (!res || !res->status.Success()) return 0;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The fastest run is the one least disturbed by other load, and it makes the comparison as
    // favourable to pandoc as the three runs allow. Zero stands for no run so far.
    if (best == 0 || s < best) best = s;
  }
  return best;
}

// write is one of the docgen writers: it takes a parsed document and returns either the file's
// bytes or an error.
template <class Write>
void Convert(benchmark::State& state, Write write, double pandoc_seconds, bool answers = false) {
  std::size_t bytes = 0;
  // The ratio needs the loop's wall time inside this function, so it is measured here beside the
  // library's own timing.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Parsing is inside the loop because pandoc's time covers the whole way from Markdown to the
    // finished file as well.
    auto out = write(docgen::Parse(Input(answers), ""));
    if (!out) {
      // Marks the benchmark as failed and leaves before the counters below are worked out from an
      // unfinished loop.
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // The mean over the iterations: 50 conversions in 0.25 s give 5 ms, and against a pandoc time of
  // 1 s x_pandoc is 200.
  const double per_conversion =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  // Counts the Markdown read and not the file written, so the bytes per second can be compared
  // between the two formats.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Input(answers).size()));
  state.counters["input_kb"] = static_cast<double>(Input(answers).size()) / 1024;
  state.counters["output_kb"] = static_cast<double>(bytes) / 1024;
  // Without a pandoc time both counters are left out, since a ratio of 0 would read like a result.
  if (pandoc_seconds > 0) {
    state.counters["x_pandoc"] = pandoc_seconds / per_conversion;
    state.counters["pandoc_ms"] = pandoc_seconds * 1000;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so it comes before anything else.
  benchmark::Initialize(&argc, argv);
  // Pandoc is timed up front, outside the benchmark loops, and this happens even when a filter
  // selects none of the conversions.
  const double pandoc_docx = PandocSeconds("docx");
  const double pandoc_pptx = PandocSeconds("pptx");
  // Only a notice: the benchmarks still run and report their own times.
  if (pandoc_docx == 0 || pandoc_pptx == 0)
    std::fprintf(stderr, "pandoc did not run; no ratio reported\n");
  // The lambda refers to locals of main, which is sound because the benchmarks run further down,
  // before main returns. Real time is used because pandoc's figure is wall time too.
  benchmark::RegisterBenchmark(
      "MarkdownToDOCX", [&](benchmark::State& s) { Convert(s, docgen::WriteDOCX, pandoc_docx); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "MarkdownToPPTX", [&](benchmark::State& s) { Convert(s, docgen::WritePPTX, pandoc_pptx); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // Realistic answers, which the writers must also turn out at least 100 times faster than pandoc.
  const double answers_docx = PandocSeconds("docx", true);
  const double answers_pptx = PandocSeconds("pptx", true);
  // The last argument has to agree with the one given to PandocSeconds, or the ratio would compare
  // different inputs.
  benchmark::RegisterBenchmark(
      "AnswersToDOCX",
      [&](benchmark::State& s) { Convert(s, docgen::WriteDOCX, answers_docx, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "AnswersToPPTX",
      [&](benchmark::State& s) { Convert(s, docgen::WritePPTX, answers_pptx, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // The parts of a conversion, to see where its time goes.
  benchmark::RegisterBenchmark("Parse", [](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(docgen::Parse(Input(), ""));
  })->Unit(benchmark::kMillisecond);
  // Parsed once outside the loops, so the writer benchmarks below leave out the cost of parsing.
  // It has to outlive the run, since their lambdas hold a reference to it.
  const docgen::Document parsed = docgen::Parse(Input(), "");
  // Unlike Convert, this part and the ones beside it do not look at the result; they only keep the
  // compiler from dropping the work.
  benchmark::RegisterBenchmark("WriteDOCX", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(docgen::WriteDOCX(parsed));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WritePPTX", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(docgen::WritePPTX(parsed));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Markdown", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(parsed.Markdown());
  })->Unit(benchmark::kMillisecond);
  // Registration above only stored the lambdas; they are called here, while the locals they refer
  // to are still alive.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
