// Opens generated packages in the programs people use: LibreOffice converts every file to PDF in
// one run (it is slow to start), poppler reads the PDFs back, and pandoc reads the Word files.
// A file either program cannot open fails here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "docgen/document.h"
#include "docgen/reader.h"
#include "docgen/writer.h"
#include "platform/process.h"

namespace dovrik::docgen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct RunResult {
  int status = -1;  // exit code, or -1 when it could not run or was killed
  std::string out;
};

// Runs argv (no shell) with standard error merged into the output; kills its whole process group
// after timeout.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  platform::Command cmd;
  cmd.argv = argv;
  cmd.output = platform::Output::kMerged;
  auto run = platform::Run(ctx, cmd, 64u << 20);
  cancel();
  RunResult r;
  if (!run) {
    r.out = run.error().message();
    return r;
  }
  r.out = std::move(run->out);
  if (!run->killed && run->status.signal == 0) r.status = run->status.code;
  return r;
}

bool Have(const std::string& program) { return platform::LookPath(program).has_value(); }

// Drops all white space: PDF text breaks lines where the layout does and spaces out some
// punctuation, so texts are compared without it.
std::string Squash(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out.push_back(c);
  }
  return out;
}

// What must survive a trip through another program: headings, list items and table cells, by
// text. Nesting is kept as "nested or not", since the depth arithmetic of readers differs.
struct Outline {
  std::vector<std::string> headings;  // "level text"
  std::vector<std::string> items;     // "ordered|bullet nested? text"
  std::vector<std::vector<std::string>> rows;

  static Outline Of(const Document& d) {
    Outline o;
    for (const Block& b : d.Blocks) {
      if (b.Kind == KindHeading)
        o.headings.push_back(fmt::format("{} {}", b.Level, SpanText(b.Spans)));
      if (b.Kind == KindList) {
        for (const ListItem& it : b.Items) {
          o.items.push_back(fmt::format("{} {} {}", b.Ordered ? "ol" : "ul",
                                        it.Indent > 0 ? "nested" : "top", SpanText(it.Spans)));
        }
      }
      if (b.Kind == KindTable) {
        for (const auto& row : b.Rows) {
          std::vector<std::string> cells;
          bool blank = true;
          for (const Cell& c : row) {
            cells.push_back(SpanText(c.Spans));
            blank = blank && cells.back().empty();
          }
          // pandoc marks no header row in a table without one and writes an empty header instead.
          if (blank && o.rows.empty()) continue;
          while (!cells.empty() && cells.back().empty()) cells.pop_back();
          o.rows.push_back(std::move(cells));
        }
      }
    }
    return o;
  }
};

Block Raw(std::string_view kind) {
  Block b;
  b.Kind = Kind(kind);
  return b;
}

// The documents every consumer gets, by file stem.
const std::string kReport =
    "# 분기 보고서\n\n"
    "이 문서는 **중요한** 결과와 *참고* 사항, `code_span` 을 담고 있습니다.\n\n"
    "## Summary of results\n\n"
    "- 첫째 항목\n"
    "- Second bullet\n"
    "  - Nested bullet\n\n"
    "1. 하나\n"
    "2. 둘\n"
    "3. Three\n\n"
    "### Detail heading\n\n"
    "| 이름 | Value | 비고 |\n"
    "| --- | --- | --- |\n"
    "| 알파 | 42 | first row |\n"
    "| Beta | 7 |\n\n"
    "```sh\nmake test\necho 완료\n```\n\n"
    "---\n\n"
    "Closing paragraph with a [link](https://example.com/a).\n";

Document EdgeDocument() {
  Document d = Parse(
      "## Escapes <&> 'quoted' \"double\"\n\n"
      "Control\x01\x02 chars\x7f and bad \xff bytes survive\n\n"
      "- level one\n"
      "\t\t\t\t\t\t\t\t\t- level nine\n\n"
      "###### Six hashes\n",
      "Edge cases");
  Block empty_table = Raw(KindTable);
  empty_table.Rows = {{}, {}};
  d.Blocks.push_back(empty_table);
  Block wide = Raw(KindTable);
  wide.Rows.resize(2);
  wide.Rows[0].push_back(Cell{{Span{"WideHead", true, false, false}}});
  for (int i = 0; i < 70; ++i)
    wide.Rows[1].push_back(Cell{{Span{fmt::format("w{}", i), false, false, false}}});
  d.Blocks.push_back(wide);
  Block list = Raw(KindList);
  list.Ordered = true;
  list.Items = {ListItem{1000000, {Span{"very deep item", false, false, false}}, 2147483647, ""},
                ListItem{-5, {Span{"negative indent item", false, false, false}}, kNoNumber, ""}};
  d.Blocks.push_back(list);
  Block heading = Raw(KindHeading);
  heading.Level = 1000;
  heading.Spans = {Span{"Level thousand heading", false, false, false}};
  d.Blocks.push_back(heading);
  d.Blocks.push_back(Raw("chart"));
  return d;
}

std::string Deck() {
  std::string md = "# 발표 자료\n\n부제목 문단\n\n## Agenda\n\n";
  for (int i = 1; i <= 13; ++i) md += fmt::format("- item {}\n", i);
  md += "\n| 열 하나 | Column two |\n| --- | --- |\n| 셀 | cell |\n\n## 마지막 슬라이드\n\n1. 끝\n";
  return md;
}

// What a model writes that the writers once printed otherwise: numbering that goes on across a
// nested list, kept starts, nested depth, underscores and backslash escapes, a closing "#", and a
// table longer than a slide.
std::string Mends() {
  std::string md =
      "# 회의록\n\n## 언어 선택: C#\n\n"
      "1. First\n   - sub a\n2. Second\n3. Third\n\n문단\n\n"
      "7. seven\n8. eight\n\n문단\n\n"
      "1. 첫째\n   1. 하위 하나\n   1. 하위 둘\n2. 둘째\n\n"
      "변수 my_var_name 와 file\\_name\\_v2.txt, \\[초안\\], 3\\*4\\*5.\n\n"
      "## 표\n\n| 키 | 값 |\n| --- | --- |\n| a\\|b | `x|y` |\n";
  for (int i = 1; i <= 40; ++i) md += fmt::format("| r{} | {} |\n", i, i);
  return md;
}

// What models write that once printed otherwise, one document per kind of fault: text that
// disappeared or changed, syntax printed as its raw characters, and numbers other than the text's.
const std::string kAsWritten =
    "# 계산 메모\n\n"
    "2 ** 10 은 1024 이고, x ** 2 는 제곱입니다.\n\n"
    "가로 * 세로 * 높이 = 3 * 4 * 5\n\n"
    "파일 tmp_ 와 _bak 를 지웁니다.\n\n"
    "굵은 글씨 안에 ***기울임*** 이 있는 문장.\n\n"
    "0. 영번\n1. 일번\n2. 이번\n\n"
    "2024. 3. 4. 착수 보고\n2024. 4. 15. 중간 보고\n2024. 6. 28. 최종 보고\n";

const std::string kMarks =
    "# 표시 확인\n\n"
    "> 인용한 문장입니다.\n> 두 번째 줄\n\n"
    "서울시 강남구\\\n테헤란로 1  \n3층\n\n"
    "1. 비교\n   | 항목 | 값 |\n   |---|---|\n   | 속도 | 빠름 |\n2. 다음 단계\n\n"
    "이름 | 점수\n--- | ---\n철수 | 90\n\n"
    "&lt;태그&gt; &copy; 2024\n\n"
    "~~취소된 일정~~ 3~5일\n\n"
    "- [ ] 할 일\n- [x] 끝난 일\n\n"
    "설명 제목\n===\n\n부제목\n---\n\n끝.\n";

const std::string kNumbers =
    "# 단계\n\n"
    "1. 준비\n   1. 자료 수집\n   2. 검토\n2. 실행\n   1. 설치\n      1. 내려받기\n      2. "
    "풀기\n\n"
    "문단\n\n"
    "1. 다시 하나\n2. 다시 둘\n";

// Steps with a quote inside one, a nested list from 0, autolinks, struck words and a break inside
// an item: what a written file shows, and what the same file read back and written again shows.
constexpr char kSteps[] =
    "# 배포 절차\n\n"
    "1. 첫 단계\n   > 주의 <https://example.com/a_b>\n"
    "2. 둘째 단계\n   0. 영번 점검\n   1. 일번 점검\n"
    "3. 셋째 단계 <kim@example.com>\n\n"
    "- ~~필수~~ 선택 항목\n- 첫 줄\\\n  둘째 줄\n";

// Forms that models write and that once printed as their raw syntax or with extra indent: a quote
// and a code block inside nested items, a footnote, aligned columns, bold parts of an italic
// sentence and a code span inside bold text.
constexpr char kForms[] =
    "# 배포 노트\n\n"
    "- 준비\n"
    "  - pgbouncer upgrade\n"
    "    > Do not roll back before noon\n"
    "  - 설정 파일\n\n"
    "    ```yaml\n    pool:\n      size: 20\n    ```\n"
    "- 마무리\n\n"
    "Add salt[^salt] to taste.\n\n"
    "| 항목 | 금액 | 주기 |\n| :-- | --: | :-: |\n| 서버 | 1,200 | 월 |\n\n"
    "*If you **had told** me, I **would have helped**.*\n\n"
    "**Calling `await()` blocks** the thread.\n\n"
    "[^salt]: Sea salt, coarse.\n";

// kSteps written in the format of ext, read back by our reader and parsed again.
Document ReadBack(std::string_view ext) {
  const Document doc = Parse(kSteps, "");
  auto bytes = ext == ".docx" ? WriteDOCX(doc) : WritePPTX(doc);
  if (!bytes) return {};
  auto read = ReadDocument(*bytes, ext);
  return read ? Parse(read->Markdown(), "") : Document{};
}

class Consumers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"soffice", "pdftotext", "pdfinfo", "pandoc"}) {
      if (!Have(tool)) {
        setup_error_ = fmt::format("{} is not installed (scripts/install-deps installs it)", tool);
        return;
      }
    }
    char tmpl[] = "/tmp/dovrik-docgen-consumers-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      setup_error_ = "cannot make a temporary folder";
      return;
    }
    dir_ = tmpl;

    const std::map<std::string, Document> docs = {
        {"report", Parse(kReport, "")},   {"empty", Document{}},
        {"edge", EdgeDocument()},         {"deck", Parse(Deck(), "")},
        {"mends", Parse(Mends(), "")},    {"written", Parse(kAsWritten, "")},
        {"marks", Parse(kMarks, "")},     {"numbers", Parse(kNumbers, "")},
        {"steps", Parse(kSteps, "")},     {"stepsdocx", ReadBack(".docx")},
        {"stepspptx", ReadBack(".pptx")}, {"forms", Parse(kForms, "")},
    };
    std::vector<std::string> argv = {
        "soffice",       "-env:UserInstallation=file://" + dir_ + "/profile",
        "--headless",    "--norestore",
        "--nolockcheck", "--convert-to",
        "pdf",           "--outdir",
        dir_ + "/pdf"};
    for (const auto& [stem, doc] : docs) {
      for (const auto& [ext, bytes] :
           {std::pair{"docx", WriteDOCX(doc)}, std::pair{"pptx", WritePPTX(doc)}}) {
        if (!bytes) {
          setup_error_ = fmt::format("write {}.{}: {}", stem, ext, bytes.error().message());
          return;
        }
        // Distinct stems: LibreOffice names each PDF after its input's stem.
        const fs::path file =
            File(stem + (std::string_view(ext) == "docx" ? "-word" : "-slides"), ext);
        if (auto st = base::WriteFileAtomic(file, *bytes, 0644); !st) {
          setup_error_ = st.error().message();
          return;
        }
        argv.push_back(file.string());
      }
    }
    const RunResult r = RunProgram(argv, std::chrono::seconds(600));
    soffice_log_ = r.out;
    if (r.status != 0) setup_error_ = fmt::format("soffice exited with {}: {}", r.status, r.out);
  }

  static void TearDownTestSuite() {
    if (!dir_.empty() && std::getenv("DOVRIK_KEEP_CONSUMER_FILES") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::string Pdf(const std::string& stem) {
    return (fs::path(dir_) / "pdf" / (stem + ".pdf")).string();
  }
  static std::string File(const std::string& stem, const std::string& ext) {
    return (fs::path(dir_) / fmt::format("{}.{}", stem, ext)).string();
  }

  static inline std::string dir_;
  static inline std::string setup_error_;
  static inline std::string soffice_log_;
};

// One "Name: value" line of pdfinfo's report.
std::string InfoField(const std::string& report, const std::string& name) {
  const std::size_t at = report.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  std::size_t from = at + name.size() + 2;
  while (from < report.size() && report[from] == ' ') ++from;
  return report.substr(from, report.find('\n', from) - from);
}

TEST_F(Consumers, LibreOfficeOpensEveryFile) {
  struct Want {
    const char* stem;
    int pages;  // 0: any number
  };
  const Want wants[] = {
      {"report-word", 0},   {"deck-word", 0},   {"edge-word", 0},   {"empty-word", 1},
      {"report-slides", 5}, {"deck-slides", 5}, {"edge-slides", 5}, {"empty-slides", 1},
  };
  for (const Want& w : wants) {
    const RunResult info = RunProgram({"pdfinfo", Pdf(w.stem)}, std::chrono::seconds(60));
    ASSERT_EQ(info.status, 0) << w.stem << ": LibreOffice made no readable PDF\n"
                              << info.out << soffice_log_;
    const std::string pages = InfoField("\n" + info.out, "Pages");
    if (w.pages > 0) {
      EXPECT_EQ(pages, std::to_string(w.pages)) << w.stem;
    } else {
      EXPECT_GE(std::atoi(pages.c_str()), 1) << w.stem;
    }
    // Word pages are A4 portrait (595.3 x 841.9 pt), slides 16:9 at 13.33 x 7.5 in (960 x 540 pt).
    double width = 0, height = 0;
    const std::string size = InfoField("\n" + info.out, "Page size");
    ASSERT_EQ(std::sscanf(size.c_str(), "%lf x %lf", &width, &height), 2) << size;
    const bool word = std::string_view(w.stem).ends_with("-word");
    EXPECT_NEAR(width, word ? 595.3 : 960, 0.5) << w.stem;
    EXPECT_NEAR(height, word ? 841.9 : 540, 0.5) << w.stem;
  }
}

TEST_F(Consumers, PdfTextHasTheContent) {
  const std::map<std::string, std::vector<std::string>> wants = {
      {"report-word",
       {"분기 보고서", "이 문서는 중요한 결과와 참고 사항, code_span 을 담고 있습니다.",
        "Summary of results", "첫째 항목", "Nested bullet", "1. 하나", "3. Three", "Detail heading",
        "이름", "알파", "first row", "Beta", "make test", "echo 완료",
        "Closing paragraph with a link (https://example.com/a)."}},
      {"report-slides",
       {"분기 보고서", "이 문서는", "Summary of results", "첫째 항목", "Nested bullet", "1. 하나",
        "Detail heading", "Summary of results (계속)", "이름", "알파", "first row", "make test",
        "echo 완료", "Closing paragraph"}},
      {"deck-word",
       {"발표 자료", "부제목 문단", "Agenda", "item 13", "열 하나", "Column two", "셀",
        "마지막 슬라이드", "1. 끝"}},
      {"deck-slides",
       {"발표 자료", "부제목 문단", "Agenda", "item 12", "Agenda (계속)", "item 13", "열 하나",
        "셀", "마지막 슬라이드", "끝"}},
      {"edge-word",
       {"Edge cases", "Escapes <&> 'quoted' \"double\"",
        "Control chars and bad \xEF\xBF\xBD bytes survive", "level nine", "Six hashes",
        "very deep item", "negative indent item", "Level thousand heading"}},
      {"mends-word",
       {"언어 선택: C#", "1. First", "2. Second", "3. Third", "7. seven", "8. eight", "1. 첫째",
        "1. 하위 하나", "2. 하위 둘", "2. 둘째", "my_var_name", "file_name_v2.txt", "[초안]",
        "3*4*5", "a|b", "x|y", "r40"}},
      {"mends-slides",
       {"언어 선택: C#", "1. First", "3. Third", "7. seven", "1. 하위 하나", "2. 둘째",
        "my_var_name", "file_name_v2.txt", "[초안]", "3*4*5", "a|b", "x|y", "표 (계속)", "r1",
        "r39", "r40"}},
      {"written-word",
       {"2 ** 10 은 1024 이고, x ** 2 는 제곱입니다.", "가로 * 세로 * 높이 = 3 * 4 * 5",
        "파일 tmp_ 와 _bak 를 지웁니다.", "굵은 글씨 안에 기울임 이 있는 문장.", "0. 영번",
        "1. 일번", "2. 이번", "2024. 3. 4. 착수 보고", "2024. 4. 15. 중간 보고",
        "2024. 6. 28. 최종 보고"}},
      {"written-slides",
       {"2 ** 10 은 1024 이고, x ** 2", "가로 * 세로 * 높이 = 3 * 4 * 5", "tmp_ 와 _bak",
        "굵은 글씨 안에 기울임 이 있는", "0. 영번", "1. 일번", "2. 이번", "2024. 3. 4. 착수 보고",
        "2024. 4. 15. 중간 보고", "2024. 6. 28. 최종 보고"}},
      {"marks-word",
       {"인용한 문장입니다. 두 번째 줄", "1. 비교", "항목", "속도", "빠름", "2. 다음 단계", "이름",
        "점수", "철수", "<태그> © 2024", "취소된 일정 3~5일", "\u2610 할 일", "\u2611 끝난 일",
        "설명 제목", "부제목", "끝."}},
      {"marks-slides",
       {"인용한 문장입니다. 두 번째 줄", "1. 비교", "항목", "속도", "빠름", "2. 다음 단계", "이름",
        "철수", "<태그> © 2024", "취소된 일정 3~5일", "\u2610 할 일", "\u2611 끝난 일", "설명 제목",
        "부제목"}},
      {"numbers-word",
       {"1. 준비", "1. 자료 수집", "2. 검토", "2. 실행", "1. 설치", "1. 내려받기", "2. 풀기",
        "문단", "1. 다시 하나", "2. 다시 둘"}},
      {"numbers-slides",
       {"1. 준비", "1. 자료 수집", "2. 검토", "2. 실행", "1. 설치", "1. 내려받기", "2. 풀기",
        "문단", "1. 다시 하나", "2. 다시 둘"}},
      {"edge-slides",
       {"Edge cases", "Escapes <&> 'quoted' \"double\"", "level nine", "WideHead",
        "very deep item"}},
      {"forms-word",
       {"pgbouncer upgrade", "Do not roll back before noon", "설정 파일", "pool:", "size: 20",
        "마무리", "Add salt1 to taste.", "1 Sea salt, coarse.", "서버", "1,200",
        "If you had told me, I would have helped.", "Calling await() blocks the thread."}},
      {"forms-slides",
       {"pgbouncer upgrade", "Do not roll back before noon", "설정 파일", "pool:", "size: 20",
        "마무리", "Add salt1 to taste.", "1. Sea salt, coarse.", "서버", "1,200",
        "If you had told me, I would have helped.", "Calling await() blocks the thread."}},
  };
  for (const auto& [stem, needles] : wants) {
    const RunResult text =
        RunProgram({"pdftotext", "-enc", "UTF-8", Pdf(stem), "-"}, std::chrono::seconds(60));
    ASSERT_EQ(text.status, 0) << stem << ": " << text.out;
    const std::string flat = Squash(text.out);
    for (const std::string& needle : needles)
      EXPECT_THAT(flat, HasSubstr(Squash(needle))) << stem << "\n" << text.out;
    EXPECT_THAT(text.out, ::testing::Not(HasSubstr("\x01"))) << stem;
    if (stem.starts_with("mends")) {
      for (const char* absent : {"1.Second", "1.Third", "i.하위", "\\", "myvarname"})
        EXPECT_THAT(flat, ::testing::Not(HasSubstr(absent))) << stem << "\n" << text.out;
    }
    // Nothing of the Markdown's syntax shows, and nothing the text does not say.
    std::vector<std::string> absents;
    if (stem.starts_with("written")) absents = {"2025", "2026", "*기울임", "기울임*", "1.영번"};
    if (stem.starts_with("marks")) {
      absents = {">인용", "\\", "|", "---", "&lt;", "&copy;", "~~", "[", "]", "==="};
    }
    if (stem.starts_with("numbers")) absents = {"a.", "b.", "i.", "3.다시", "4.다시"};
    if (stem.starts_with("forms")) absents = {"[^", "^salt", ">Do", "*", "`", "```", ":--"};
    for (const std::string& absent : absents)
      EXPECT_THAT(flat, ::testing::Not(HasSubstr(absent))) << stem << "\n" << text.out;
    // An address broken over lines keeps its lines.
    if (stem.starts_with("marks")) {
      EXPECT_THAT(text.out, ::testing::ContainsRegex("강남구 *\n *테헤란로 1 *\n *3층")) << stem;
    }
  }
}

// The slide reader gives the numbers LibreOffice shows: a list after a paragraph counts from 1.
TEST_F(Consumers, SlideReaderNumbersAsShown) {
  const std::string shown =
      Squash(RunProgram({"pdftotext", "-enc", "UTF-8", Pdf("numbers-slides"), "-"},
                        std::chrono::seconds(60))
                 .out);
  ASSERT_THAT(shown, HasSubstr(Squash("1. 다시 하나 2. 다시 둘")));
  auto bytes = base::ReadFileLimited(File("numbers-slides", "pptx"), 64u << 20);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto read = ReadDocument(*bytes, ".pptx");
  ASSERT_TRUE(read) << read.error().message();
  const std::string md = read->Markdown();
  EXPECT_THAT(md, HasSubstr("1. 다시 하나\n2. 다시 둘\n")) << md;
  EXPECT_THAT(md, HasSubstr("1. 설치\n")) << md;
}

TEST_F(Consumers, PandocReadsWordFilesBack) {
  const std::map<std::string, Document> originals = {{"report", Parse(kReport, "")},
                                                     {"deck", Parse(Deck(), "")}};
  for (const auto& [stem, original] : originals) {
    // Pipe tables only, so that the read-back Markdown parses with our own parser.
    const RunResult md = RunProgram(
        {"pandoc", "-f", "docx", "-t", "markdown-simple_tables-multiline_tables-grid_tables",
         "--wrap=none", File(stem + "-word", "docx")},
        std::chrono::seconds(120));
    ASSERT_EQ(md.status, 0) << stem << ": " << md.out;
    const Outline want = Outline::Of(original);
    const Outline got = Outline::Of(Parse(md.out, ""));
    EXPECT_EQ(got.headings, want.headings) << md.out;
    EXPECT_EQ(got.items, want.items) << md.out;
    EXPECT_EQ(got.rows, want.rows) << md.out;
    EXPECT_FALSE(want.headings.empty() || want.items.empty() || want.rows.empty());
  }
  for (const char* stem : {"edge", "empty"}) {
    const RunResult md = RunProgram(
        {"pandoc", "-f", "docx", "-t", "markdown", File(std::string(stem) + "-word", "docx")},
        std::chrono::seconds(120));
    EXPECT_EQ(md.status, 0) << stem << ": " << md.out;
  }
  const RunResult edge =
      RunProgram({"pandoc", "-f", "docx", "-t", "plain", "--wrap=none", File("edge-word", "docx")},
                 std::chrono::seconds(120));
  EXPECT_THAT(edge.out, HasSubstr("Escapes <&> 'quoted' \"double\""));
  EXPECT_THAT(edge.out, HasSubstr("very deep item"));
  // Cells past the last column of a very wide table are folded into it.
  EXPECT_THAT(edge.out, HasSubstr("WideHead"));
  EXPECT_THAT(edge.out, HasSubstr("w62 | w63 | w64"));
  EXPECT_THAT(edge.out, HasSubstr("w69"));
}

// pandoc reads the footnote of a written Word file as a note, and the bold parts of an italic
// sentence as bold inside italic.
TEST_F(Consumers, PandocReadsNotesAndNestedEmphasis) {
  const RunResult md =
      RunProgram({"pandoc", "-f", "docx", "-t", "gfm", "--wrap=none", File("forms-word", "docx")},
                 std::chrono::seconds(120));
  ASSERT_EQ(md.status, 0) << md.out;
  EXPECT_THAT(md.out, HasSubstr("Add salt[^1] to taste.")) << md.out;
  EXPECT_THAT(md.out, HasSubstr("[^1]: Sea salt, coarse.")) << md.out;
  EXPECT_THAT(md.out, HasSubstr("*If you **had told** me, I **would have helped**.*")) << md.out;
}

// The column (in characters) where needle begins on its line of text; -1 when it is missing.
int ColumnOf(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return -1;
  const std::size_t line = text.rfind('\n', at);
  int col = 0;
  for (std::size_t i = line == std::string::npos ? 0 : line + 1; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

// As LibreOffice lays them out, a quote and a code block inside items stand under their item's
// text, and the code keeps its own indent and no more.
TEST_F(Consumers, BlocksInItemsStandUnderTheirItems) {
  for (const char* stem : {"forms-word", "forms-slides"}) {
    SCOPED_TRACE(stem);
    const RunResult text = RunProgram({"pdftotext", "-layout", "-enc", "UTF-8", Pdf(stem), "-"},
                                      std::chrono::seconds(60));
    ASSERT_EQ(text.status, 0) << text.out;
    const int item = ColumnOf(text.out, "pgbouncer upgrade");
    const int quote = ColumnOf(text.out, "Do not roll back");
    const int code_item = ColumnOf(text.out, "설정 파일");
    const int pool = ColumnOf(text.out, "pool:");
    const int size = ColumnOf(text.out, "size: 20");
    ASSERT_TRUE(item >= 0 && quote >= 0 && code_item >= 0 && pool >= 0 && size >= 0) << text.out;
    EXPECT_GT(quote, item) << text.out;
    EXPECT_GT(pool, code_item) << text.out;
    EXPECT_EQ(size - pool, 2) << text.out;
  }
}

// LibreOffice shows the steps as written (the quote stays in the first step, the nested list
// counts from 0, autolinks without brackets), and a file read back by our reader and written again
// shows the same words and numbers (the marks drawn before items, bullets and quote bars, aside).
TEST_F(Consumers, AFileReadBackAndWrittenAgainShowsTheSame) {
  auto shown = [](const std::string& stem) {
    const RunResult text =
        RunProgram({"pdftotext", "-enc", "UTF-8", Pdf(stem), "-"}, std::chrono::seconds(60));
    EXPECT_EQ(text.status, 0) << stem << ": " << text.out;
    std::string flat = Squash(text.out);
    for (std::string_view mark : {"•", "│", "◦", "▪"}) {
      for (auto at = flat.find(mark); at != std::string::npos; at = flat.find(mark, at))
        flat.erase(at, mark.size());
    }
    return flat;
  };
  for (const char* format : {"word", "slides"}) {
    SCOPED_TRACE(format);
    const std::string first = shown(fmt::format("steps-{}", format));
    for (const char* want : {"1.첫단계", "주의https://example.com/a_b", "2.둘째단계", "0.영번점검",
                             "1.일번점검", "3.셋째단계kim@example.com", "필수선택항목", "첫줄"}) {
      EXPECT_THAT(first, HasSubstr(want)) << first;
    }
    for (const char* absent : {"<", ">", "\\", "4.셋째"}) {
      EXPECT_THAT(first, ::testing::Not(HasSubstr(absent))) << first;
    }
    const std::string again = shown(
        fmt::format("steps{}-{}", std::string_view(format) == "word" ? "docx" : "pptx", format));
    EXPECT_EQ(again, first);
  }
}

}  // namespace
}  // namespace dovrik::docgen
