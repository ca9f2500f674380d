#include "tools/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace dovrik::tools
