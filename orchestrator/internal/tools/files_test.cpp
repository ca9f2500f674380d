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

}  // namespace
}  // namespace dovrik::tools
