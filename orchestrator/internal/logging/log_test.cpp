#include "logging/log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::logging {
namespace {

namespace fs = std::filesystem;
using TempDir = testkit::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// In a fresh process of its own, so that an Install by another test (shuffled or repeated runs)
// cannot have set a log path already.
TEST(LogTest, TailWithoutInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto t = Tail(100);
        std::_Exit(!t.has_value() && t.error().message() == "로그 파일이 없다" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogTest, LineFormat) {
  std::string line = FormatLine("history: persisting to /x");
  ASSERT_EQ(line.size(), 20 + std::string("history: persisting to /x\n").size());
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':') << line;
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], ' ');
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
  }
  EXPECT_TRUE(line.ends_with(" history: persisting to /x\n"));
  EXPECT_TRUE(FormatLine("a: b\n").ends_with(" a: b\n"));
  EXPECT_FALSE(FormatLine("a: b\n").ends_with("\n\n"));
  EXPECT_TRUE(FormatLine("").ends_with(" \n"));
}

TEST(LogTest, URLUserinfoNeverReachesALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {.in = "config: Config{base:https://user:sk-123@api.example.com/v1 addr:x}",
       .want = "config: Config{base:https://(redacted)@api.example.com/v1 addr:x}"},
      {.in = "a: http://k@h?q=1 and ws://u:p@h2",
       .want = "a: http://(redacted)@h?q=1 and ws://(redacted)@h2"},
      {.in = "a: \"https://x:y@z\"", .want = "a: \"https://(redacted)@z\""},
      {.in = "a: https://p:a@b@host/path@x", .want = "a: https://(redacted)@host/path@x"},
      {.in = "a: https://host/path@x mail me@there",
       .want = "a: https://host/path@x mail me@there"},
      {.in = "a: no urls :// here", .want = "a: no urls :// here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURLUserinfo(c.in), c.want);
    EXPECT_TRUE(FormatLine(c.in).ends_with(" " + c.want + "\n")) << c.in;
  }
}

TEST(RotatorTest, RotatesOnlyPastExactlyFourMiB) {
  TempDir d;
  fs::path log = d.path / "orchestrator.log";
  const int64_t limit = 4194304;
  testkit::WriteFile(log, std::string(limit - 5, 'a'));
  auto r = Rotator::Open(log.string());
  ASSERT_THAT(r, testkit::IsOk());
  ASSERT_TRUE((*r)->Write("1234\n").has_value());
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(limit));
  EXPECT_FALSE(fs::exists(d.path / "orchestrator.log.1"));
  ASSERT_TRUE((*r)->Write("\n").has_value());
  EXPECT_EQ(fs::file_size(d.path / "orchestrator.log.1"), static_cast<uintmax_t>(limit));
  EXPECT_EQ(testkit::ReadFile(log), "\n");
  ASSERT_TRUE((*r)->Close().has_value());
}

TEST(RotatorTest, KeepsTwoOldFilesAndWritesLongLinesWhole) {
  TempDir d;
  fs::path log = d.path / "orchestrator.log";
  auto r = Rotator::Open(log.string(), 10);
  ASSERT_TRUE(r.has_value());
  for (std::string line : {"first-1\n", "second2\n", "third-3\n", "fourth4\n"}) {
    ASSERT_TRUE((*r)->Write(line).has_value());
  }
  EXPECT_EQ(testkit::ReadFile(log), "fourth4\n");
  EXPECT_EQ(testkit::ReadFile(d.path / "orchestrator.log.1"), "third-3\n");
  EXPECT_EQ(testkit::ReadFile(d.path / "orchestrator.log.2"), "second2\n");
  EXPECT_FALSE(fs::exists(d.path / "orchestrator.log.3"));

  std::string long_line(25, 'x');
  long_line += "\n";
  ASSERT_TRUE((*r)->Write(long_line).has_value());
  EXPECT_EQ(testkit::ReadFile(log), long_line);
  EXPECT_EQ(testkit::ReadFile(d.path / "orchestrator.log.1"), "fourth4\n");
  EXPECT_EQ(testkit::ReadFile(d.path / "orchestrator.log.2"), "third-3\n");
  EXPECT_EQ(ModeOf(log), 0600u);
}

TEST(RotatorTest, FailedRotationKeepsWritingTheCurrentFile) {
  TempDir d;
  fs::path log = d.path / "orchestrator.log";
  // Old-file slots taken by non-empty folders: no rename in the chain can succeed.
  for (const char* n : {"orchestrator.log.1", "orchestrator.log.2"}) {
    fs::create_directories(d.path / n / "x");
  }
  auto r = Rotator::Open(log.string(), 10);
  ASSERT_TRUE(r.has_value());
  fs::path err_file = d.path / "stderr.txt";
  int saved = ::dup(STDERR_FILENO);
  int efd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(efd, STDERR_FILENO);
  ::close(efd);
  bool ok1 = (*r)->Write("12345678\n").has_value();
  bool ok2 = (*r)->Write("abcdefgh\n").has_value();
  bool ok3 = (*r)->Write("ijklmnop\n").has_value();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(ok1 && ok2 && ok3);
  EXPECT_EQ(testkit::ReadFile(log), "12345678\nabcdefgh\nijklmnop\n");
  std::string err = testkit::ReadFile(err_file);
  EXPECT_TRUE(err.starts_with("logging: 회전 실패(계속 기록): rename ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST(RotatorTest, WritesAfterCloseGoNowhere) {
  TempDir d;
  fs::path log = d.path / "orchestrator.log";
  auto r = Rotator::Open(log.string());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)->Write("kept\n").has_value());
  ASSERT_TRUE((*r)->Close().has_value());
  auto n = (*r)->Write("dropped\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(testkit::ReadFile(log), "kept\n");
  EXPECT_TRUE((*r)->Close().has_value());
}

TEST(TailTest, WholeLinesOnly) {
  TempDir d;
  fs::path f = d.path / "f.log";
  testkit::WriteFile(f, "");
  EXPECT_EQ(*TailFile(f.string(), 100), "");
  testkit::WriteFile(f, "line one\nline two\nline three\n");
  struct Case {
    int64_t n;
    std::string want;
  };
  const Case cases[] = {
      {1000, "line one\nline two\nline three\n"},
      {29, "line one\nline two\nline three\n"},  // the exact size starts at 0
      {28, "line two\nline three\n"},            // one byte short: the cut first line goes
      {20, "line three\n"},  // a window starting at a line boundary still drops that line
      {11, ""},
      {5, ""},
      {0, ""},
  };
  for (const auto& tc : cases) {
    auto got = TailFile(f.string(), tc.n);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, tc.want) << tc.n;
  }
  EXPECT_FALSE(TailFile((d.path / "missing").string(), 10).has_value());
}

TEST(InstallTest, NoFolder) {
  auto in = Install("");
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().message(), "사용자 설정 디렉터리를 찾지 못했다");
  Print("logging: still on standard error");
}

TEST(InstallTest, FileGetsEveryLineEvenWithBrokenStderr) {
  TempDir d;
  auto in = Install((d.path / "cfg").string());
  ASSERT_THAT(in, testkit::IsOk());
  fs::path log = d.path / "cfg" / "logs" / "orchestrator.log";
  EXPECT_EQ(ModeOf(d.path / "cfg"), 0700u);
  EXPECT_EQ(in->path, log.string());
  EXPECT_EQ(ModeOf(d.path / "cfg" / "logs"), 0700u);
  EXPECT_EQ(ModeOf(log), 0600u);

  Printf("logging: {}", in->path);

  // Standard error becomes a pipe nobody reads; without SIGPIPE ignored this would end the test.
  int saved = ::dup(STDERR_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  Printf("history: {} {}", "broken", 42);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text = testkit::ReadFile(log);
  EXPECT_NE(text.find(" logging: " + in->path + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" history: broken 42\n"), std::string::npos) << text;

  auto tail = Tail(1 << 18);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, text);

  ASSERT_TRUE(in->close().has_value());
  Print("after: close");
  EXPECT_EQ(testkit::ReadFile(log), text);
}

TEST(InstallTest, SecretsAreMaskedInEveryLine) {
  TempDir d;
  auto in = Install((d.path / "cfg").string());
  ASSERT_TRUE(in.has_value()) << in.error().message();
  SetSecrets({" launch-token-0123456789 ", "launch-token", "short7"});
  Print("server: token launch-token-0123456789 and launch-token, short7 stays");
  SetSecrets({});
  Print("server: after launch-token-0123456789");
  ASSERT_TRUE(in->close().has_value());

  std::string text = testkit::ReadFile(in->path);
  EXPECT_NE(text.find(" server: token [가림] and [가림], short7 stays\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" server: after launch-token-0123456789\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace dovrik::logging
