// Real Word and PowerPoint files from public test suites (some broken or hostile on purpose), read
// in place from the shared corpora folder: each must read or fail with an error, never crash, and
// the well-formed ones must give text.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "docgen/reader.h"
#include "testkit/corpora.h"
#include "testkit/files.h"

namespace dovrik::docgen {
namespace {

namespace fs = std::filesystem;

using testkit::CorporaDir;

std::vector<fs::path> Files(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Tally {
  std::size_t files = 0, read = 0, with_text = 0;
  std::vector<std::string> refused;
};

Tally ReadCorpus(const fs::path& dir, const std::string& ext) {
  Tally t;
  const auto files = Files(dir, ext);
  t.files = files.size();
  for (const fs::path& f : files) {
    const std::string bytes = testkit::ReadFile(f);
    auto d = ReadDocument(bytes, ext);
    if (!d) {
      t.refused.push_back(fmt::format("{}: {}", f.filename().string(), d.error().message()));
      // Refusals are clear messages, never empty.
      EXPECT_FALSE(d.error().message().empty()) << f;
      continue;
    }
    ++t.read;
    if (!d->Markdown().empty()) ++t.with_text;
  }
  for (const std::string& s : t.refused) std::fprintf(stderr, "refused: %s\n", s.c_str());
  std::fprintf(stderr, "%zu of %zu %s files read, %zu with text\n", t.read, t.files, ext.c_str(),
               t.with_text);
  return t;
}

TEST(ReaderCorpus, WordFiles) {
  const fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << "no shared/corpora folder beside the project; set DOVRIK_CORPORA";
  const Tally t = ReadCorpus(dir, ".docx");
  ASSERT_GT(t.files, 100u) << dir;
  // The refused files are encrypted, truncated or fuzzed archives and one with a DTD.
  EXPECT_LE(t.refused.size(), t.files / 10);
  EXPECT_GE(t.with_text * 10, t.read * 9);
}

TEST(ReaderCorpus, PowerPointFiles) {
  const fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << "no shared/corpora folder beside the project; set DOVRIK_CORPORA";
  const Tally t = ReadCorpus(dir, ".pptx");
  ASSERT_GT(t.files, 100u) << dir;
  // Refused: templates without slides, and fuzzed or encrypted archives.
  EXPECT_LE(t.refused.size(), t.files / 10);
  EXPECT_EQ(t.with_text, t.read);
}

TEST(ReaderCorpus, ChartValuesAndTitles) {
  const fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << "no shared/corpora folder beside the project; set DOVRIK_CORPORA";
  struct Case {
    const char* file;
    std::vector<std::string> has, lacks;
  };
  const std::vector<Case> cases = {
      // Cached as 8.200000000000001 and 4.4000000000000004 under General.
      {.file = "poi/test-data/slideshow/radar-chart.pptx",
       .has = {"| 1st Qtr | 8.2 |"},
       .lacks = {"00000000"}},
      {.file = "poi/test-data/slideshow/chart-picture-bg.pptx",
       .has = {"| 4.4 |"},
       .lacks = {"00000000"}},
      // A title of two runs (" 1" carries its blank) and a second paragraph.
      {.file = "poi/test-data/slideshow/aascu.org_workarea_downloadasset.aspx_id=5864.pptx",
       .has = {"(차트: Average scores around age 1 (relative to those with grad-school parents))"},
       .lacks = {"age1", "1(relative"}},
      // Header columns set apart by positional tabs.
      {.file = "poi/test-data/document/DiffFirstPageHeadFoot.docx",
       .has = {"First header column!\tMid header\tRight header!"},
       .lacks = {"Mid headerRight"}},
      // Charts and diagrams whose frames carry extension lists, one chart without data.
      {.file = "python-pptx/features/steps/test_files/cht-category-access.pptx",
       .has = {"## 슬라이드 3\n\n(차트)\n"},
       .lacks = {"(개체)"}},
      {.file = "pandoc/test/pptx-reader/basic.pptx", .has = {"## Smart Art\n\n(도해)"}},
  };
  for (const Case& c : cases) {
    const fs::path f = dir / c.file;
    const std::string bytes = testkit::ReadFile(f);
    auto d = ReadDocument(bytes, f.extension().string());
    ASSERT_TRUE(d.has_value()) << c.file << ": " << d.error().message();
    const std::string md = d->Markdown();
    for (const std::string& want : c.has)
      EXPECT_NE(md.find(want), std::string::npos) << c.file << ": " << want;
    for (const std::string& bad : c.lacks)
      EXPECT_EQ(md.find(bad), std::string::npos) << c.file << ": " << bad;
  }
}

}  // namespace
}  // namespace dovrik::docgen
