#include "tools/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "docgen/writer.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::tools {
namespace {

// A stop that comes while a large file is being read is seen before the rest of it is read, in a
// folder and in a file named as the path; unstopped, the same search reads the whole file and
// finds what is at its end.
TEST(GrepFilesTest, AStopDuringTheReadOfALargeFileEndsTheSearchThere) {
  testkit::TempDir dir;
  std::string line = std::string(1000, 'x') + "\n";
  std::string big;
  while (big.size() + line.size() < (std::size_t{8} << 20) - 16) big += line;
  big += "the needle\n";
  testkit::WriteFile(dir.path / "big/a.txt", big);
  testkit::WriteFile(dir.path / "big/b.txt", big);

  struct Case {
    std::string args;
    bool stop;
  } cases[] = {
      {.args = R"({"query":"needle","path":"big"})", .stop = true},
      {.args = R"({"query":"needle","path":"big/a.txt"})", .stop = true},
      {.args = R"({"query":"needle","path":"big/a.txt"})", .stop = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + (c.stop ? " stopped" : ""));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::uint64_t> reads;
    auto o = GrepFiles(ctx, dir.path.string(), c.args, [&, stop = cancel](std::uint64_t so_far) {
      reads.push_back(so_far);
      if (c.stop) stop();
    });
    if (c.stop) {
      EXPECT_EQ(o.detail, "grep_files (stopped)");
      EXPECT_EQ(o.result, "context canceled");
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_LT(reads[0], big.size());
    } else {
      EXPECT_EQ(o.status, "done");
      EXPECT_EQ(o.result, "\"needle\" (big/a.txt)\nbig/a.txt:" +
                              std::to_string(big.size() / line.size() + 1) + ": the needle");
      ASSERT_GT(reads.size(), 1u);
      EXPECT_EQ(reads.back(), big.size());
    }
  }
}

// A file holding a key shows none of its lines, even when they fill the match cap: the search
// goes on past it and shows the other files' lines.
TEST(GrepFilesTest, AFileHoldingAKeyShowsNoLineAndTheSearchGoesOn) {
  testkit::TempDir dir;
  std::string keyed = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 70; ++i) keyed += "needle " + std::to_string(i) + "\n";
  keyed += "-----END OPENSSH PRIVATE KEY-----\n";
  testkit::WriteFile(dir.path / "notes/saved.txt", keyed);
  testkit::WriteFile(dir.path / "notes/plain.txt", "a needle here\n");
  auto o = GrepFiles(base::Context::Background(), dir.path.string(),
                     R"({"query":"needle","path":"notes"})", GrepReadProbe());
  EXPECT_EQ(o.status, "done");
  EXPECT_EQ(o.result, "\"needle\" (notes 아래)\nplain.txt:1: a needle here");
}

// The text is checked as UTF-8 in windows: a character across a window's edge, at each of its
// bytes, still makes a valid file whose line is found; a broken one there makes it skipped.
TEST(GrepFilesTest, ACharacterAcrossAWindowsEdgeIsWhole) {
  testkit::TempDir dir;
  const std::size_t window = std::size_t{256} << 10;
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string text(window - 1 - shift, 'x');
    testkit::WriteFile(dir.path / "edge.txt", text + "가 needle\n");
    auto o = GrepFiles(base::Context::Background(), dir.path.string(),
                       R"({"query":"needle","path":"."})", GrepReadProbe());
    EXPECT_NE(o.result.find("edge.txt:1:"), std::string::npos) << shift << ": " << o.result;
    testkit::WriteFile(dir.path / "edge.txt", text + "\xea\xb0 needle\n");
    o = GrepFiles(base::Context::Background(), dir.path.string(),
                  R"({"query":"needle","path":"."})", GrepReadProbe());
    EXPECT_EQ(o.result.find("edge.txt"), std::string::npos) << shift << ": " << o.result;
  }
}

// A Word or PowerPoint file of the work folder reads as the reader's Markdown, with a fence no
// line of it closes; a long text is cut as a text file is; a file that is no package reads as
// text when it is text and fails in Korean when it is not; a key in the text refuses the file.
TEST(ReadFileTest, WordAndPowerPointFilesReadAsTheirText) {
  testkit::TempDir dir;
  const std::string md =
      "# 회의록\n\n## 결정\n\n- 선택 사항\n- 예산 확정\n\n| 항목 | 값 |\n| --- | --- |\n"
      "| 인원 | 4 |\n\n```\nmake build\n```\n";
  auto docx = docgen::WriteDOCX(docgen::Parse(md, ""));
  auto pptx = docgen::WritePPTX(docgen::Parse(md, ""));
  ASSERT_TRUE(docx && pptx);
  std::string long_md;
  while (long_md.size() < 70000) long_md += "- 긴 목록의 항목 하나\n";
  auto long_docx = docgen::WriteDOCX(docgen::Parse(long_md, ""));
  auto keyed = docgen::WriteDOCX(
      docgen::Parse("```\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                    "-----END OPENSSH PRIVATE KEY-----\n```\n",
                    ""));
  ASSERT_TRUE(long_docx && keyed);
  testkit::WriteFile(dir.path / "docs/회의록.docx", *docx);
  testkit::WriteFile(dir.path / "docs/DECK.PPTX", *pptx);
  testkit::WriteFile(dir.path / "docs/long.docx", *long_docx);
  testkit::WriteFile(dir.path / "docs/keyed.docx", *keyed);
  testkit::WriteFile(dir.path / "docs/plain.docx", "# 그냥 텍스트\n");
  testkit::WriteFile(dir.path / "docs/broken.pptx", std::string("PK\x03\x04\xff\xfe", 6));
  {
    std::ofstream big(dir.path / "docs/huge.docx", std::ios::binary);
    big.seekp((std::streamoff{20} << 20) + 1);
    big.put('\xff');
  }
  const std::string note = " (Word/PowerPoint 문서에서 뽑은 텍스트 — 서식·이미지는 빠져 있어요)\n";

  struct Case {
    std::string path;
    std::vector<std::string> has;  // in the result, in this order
    std::string status = "done";
  } cases[] = {
      {.path = "docs/회의록.docx",
       .has = {"docs/회의록.docx" + note + "````\n", "# 회의록", "## 결정",
               "- 선택 사항\n- 예산 확정", "| 인원 | 4 |", "```\nmake build\n```", "\n````"}},
      {.path = "docs/DECK.PPTX", .has = {"docs/DECK.PPTX" + note, "## 결정", "예산 확정"}},
      {.path = "docs/long.docx",
       .has = {"docs/long.docx" + note + "```\n- 긴 목록의 항목 하나", "\n```\n… (",
               "바이트 중 앞 64000바이트만 표시)"}},
      {.path = "docs/plain.docx", .has = {"docs/plain.docx\n```\n# 그냥 텍스트\n\n```"}},
      {.path = "docs/keyed.docx",
       .has = {"docs/keyed.docx holds a private key and is not read into the chat"},
       .status = "failed"},
      {.path = "docs/broken.pptx",
       .has = {"docs/broken.pptx 을 Word/PowerPoint 문서로 읽지 못했어요 — "},
       .status = "failed"},
      {.path = "docs/huge.docx",
       .has = {"docs/huge.docx 은 20MB가 넘는 문서라 읽지 않았어요"},
       .status = "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = ReadFile(dir.path.string(), R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(o.status, c.status) << o.result;
    std::size_t at = 0;
    for (const auto& want : c.has) {
      auto found = o.result.find(want, at);
      ASSERT_NE(found, std::string::npos) << "missing " << want << " in\n" << o.result;
      at = found + want.size();
    }
  }
}

}  // namespace
}  // namespace dovrik::tools
