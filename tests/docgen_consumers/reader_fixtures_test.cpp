// Our readers on files other programs wrote: pandoc from Markdown, LibreOffice from HTML and ODP,
// made fresh in each run, so the reader meets numbering, styles and notes as those writers lay
// them out.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "docgen/document.h"
#include "docgen/reader.h"
#include "docgen/writer.h"
#include "platform/process.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::docgen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The returned text is meant for the caller's failure message: the tool's output, or the start
// error when it could not be run. Success is read from status alone.
std::string RunTool(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                    int& status) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  platform::Command cmd;
  cmd.argv = argv;
  cmd.output = platform::Output::kMerged;
  auto run = platform::Run(ctx, cmd, 64u << 20);
  cancel();
  // Set ahead of the early return because callers reuse one variable: in LibreOfficeDecks the
  // first conversion leaves 0 there, and a second one that could not start would otherwise pass
  // its check.
  status = -1;
  if (!run) return run.error().message();
  // A run that was killed or ended by a signal has no exit code of its own, so status stays -1.
  if (!run->killed && run->status.signal == 0) status = run->status.code;
  return run->out;
}

class ReaderFixtures : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test writes relative to an
  // empty path.
  void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }
  // The file's extension, dot included, tells ReadDocument the format. The checks here are
  // non-fatal since ASSERT macros need a void function; a failed read gives an empty string, and
  // the caller's substring checks then fail as well.
  std::string Read(const fs::path& p) {
    const std::string bytes = testkit::ReadFile(p);
    EXPECT_FALSE(bytes.empty()) << p;
    auto d = ReadDocument(bytes, p.extension().string());
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? d->Markdown() : std::string();
  }
  // Must stay declared above dir_, which refers to its path. The fixture is built anew for each
  // test, so the tests share no files.
  testkit::TempDir tmp_{"dovrik-reader-fixtures-"};
  const fs::path& dir_ = tmp_.path;
};

TEST_F(ReaderFixtures, PandocWordFiles) {
  if (!platform::LookPath("pandoc"))
    GTEST_SKIP() << "pandoc is not installed (scripts/install-deps installs it)";
  const std::string md =
      "# 계획서\n\n"
      "Text with **bold** and a footnote.[^1]\n\n"
      "1. 첫째\n2. 둘째\n    a. nested\n3. 셋째\n\n"
      "- bullet\n    - inner bullet\n\n"
      "| 이름 | 값 |\n|---|---|\n| a | 1 |\n\n"
      "## 다음 절\n\nEnd.\n\n"
      "[^1]: 각주 내용입니다.\n";
  ASSERT_TRUE(testkit::WriteFile(dir_ / "in.md", md));
  int status = 0;
  const std::string out = RunTool(
      {"pandoc", "-f", "markdown", "-o", (dir_ / "out.docx").string(), (dir_ / "in.md").string()},
      std::chrono::seconds(120), status);
  ASSERT_EQ(status, 0) << out;
  const std::string got = Read(dir_ / "out.docx");
  // The footnote has to show up twice: as a mark right after the sentence, and as a mark with a
  // space before the note's own text. The nested items are matched without their markers, so their
  // indent and numbering are left open.
  for (const char* want :
       {"# 계획서\n", "Text with **bold** and a footnote.(각주 1)", "1. 첫째\n", "2. 둘째\n",
        "3. 셋째\n", "nested", "- bullet\n", "inner bullet", "| 이름 | 값 |", "| a | 1 |",
        "## 다음 절\n", "(각주 1) ", "각주 내용입니다."}) {
    EXPECT_THAT(got, HasSubstr(want)) << got;
  }
}

TEST_F(ReaderFixtures, LibreOfficeWordFiles) {
  if (!platform::LookPath("soffice"))
    GTEST_SKIP() << "LibreOffice is not installed (scripts/install-deps installs it)";
  // The first row fills three columns with two cells (2 + 1), so the reader has to cope with a
  // merged cell and still give the second row as three.
  const std::string html =
      "<html><head><meta charset=\"utf-8\"><title>t</title></head><body>"
      "<h1>회의록</h1><p>Opening <b>bold</b> text.</p>"
      "<ol><li>하나</li><li>둘</li></ol><ul><li>bullet</li></ul>"
      "<table border=\"1\"><tr><td "
      "colspan=\"2\">wide</td><td>c</td></tr><tr><td>x</td><td>y</td><td>z</td></tr>"
      "</table><h2>Second</h2><p>Done.</p></body></html>";
  ASSERT_TRUE(testkit::WriteFile(dir_ / "in.html", html));
  int status = 0;
  // A profile inside the temp folder keeps the run apart from the user's own LibreOffice settings
  // and from an instance already open. The output takes the input's base name: in.html becomes
  // in.docx.
  const std::string out =
      RunTool({"soffice", "-env:UserInstallation=file://" + (dir_ / "profile").string(),
               "--headless", "--norestore", "--nolockcheck", "--convert-to",
               "docx:MS Word 2007 XML", "--outdir", dir_.string(), (dir_ / "in.html").string()},
              std::chrono::seconds(600), status);
  ASSERT_EQ(status, 0) << out;
  const std::string got = Read(dir_ / "in.docx");
  for (const char* want : {"# 회의록\n", "Opening **bold** text.", "하나", "둘", "bullet", "wide",
                           "| x | y | z |", "## Second\n", "Done."}) {
    EXPECT_THAT(got, HasSubstr(want)) << got;
  }
}

TEST_F(ReaderFixtures, LibreOfficeDecks) {
  if (!platform::LookPath("soffice"))
    GTEST_SKIP() << "LibreOffice is not installed (scripts/install-deps installs it)";
  // Our deck to ODP, then LibreOffice's own PowerPoint writer from that ODP.
  const std::string md =
      "# 분기 발표\n\n## 안건\n\n- 첫째\n- 둘째\n  - 세부\n\n## 표\n\n| 이름 | 값 |\n| --- | --- "
      "|\n| a | 1 |\n";
  auto deck = WritePPTX(Parse(md, ""));
  ASSERT_TRUE(deck.has_value());
  ASSERT_TRUE(testkit::WriteFile(dir_ / "ours.pptx", *deck));
  const std::string profile = "-env:UserInstallation=file://" + (dir_ / "profile").string();
  int status = 0;
  std::string out =
      RunTool({"soffice", profile, "--headless", "--norestore", "--nolockcheck", "--convert-to",
               "odp", "--outdir", dir_.string(), (dir_ / "ours.pptx").string()},
              std::chrono::seconds(600), status);
  ASSERT_EQ(status, 0) << out;
  // The second conversion also produces a file called ours.pptx. In its own folder it cannot
  // overwrite our deck or be mistaken for it when read back.
  fs::create_directories(dir_ / "lo");
  out = RunTool({"soffice", profile, "--headless", "--norestore", "--nolockcheck", "--convert-to",
                 "pptx:Impress MS PowerPoint 2007 XML", "--outdir", (dir_ / "lo").string(),
                 (dir_ / "ours.odp").string()},
                std::chrono::seconds(600), status);
  ASSERT_EQ(status, 0) << out;
  const std::string got = Read(dir_ / "lo" / "ours.pptx");
  // The deck's title was written with one # and is expected back with two, at the same level as
  // the other slide titles.
  for (const char* want : {"## 분기 발표\n", "## 안건\n", "- 첫째\n", "- 둘째\n", "세부", "## 표\n",
                           "이름", "| a | 1 |"}) {
    EXPECT_THAT(got, HasSubstr(want)) << got;
  }
}

}  // namespace
}  // namespace dovrik::docgen
