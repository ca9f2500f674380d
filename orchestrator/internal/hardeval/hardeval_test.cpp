#include "hardeval/hardeval.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace dovrik::hardeval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const base::Context kCtx = base::Context::Background();

using testkit::TempDir;

model::ExecResult MustRun(const Runner& r, const std::vector<Check>& checks,
                          const std::set<std::string>& before = {}) {
  auto res = r.Run(kCtx, checks, before);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
  return res ? *res : model::ExecResult{};
}

using testkit::Dead;

TEST(HardEval, NoChecksPassWithoutStartingAnything) {
  Runner r("/nonexistent", 300s, {}, nullptr, "/nonexistent/shell");
  auto res = r.Run(kCtx, {}, {"test"});
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->pass);
  EXPECT_FALSE(res->regression);
  EXPECT_TRUE(res->checks.empty());
}

TEST(HardEval, WholeRunErrors) {
  TempDir t;
  Runner missing(t.path.string(), 300s, {}, nullptr, "/nonexistent/shell");
  auto res = missing.Run(kCtx, {{"test", "true"}}, {});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(
      res.error().message().starts_with("하드 체크를 실행할 셸(/nonexistent/shell)을 찾지 "
                                        "못했어요. DOVRIK_CHECK_* 설정을 지우면 하드 "
                                        "체크 없이 계속할 수 있어요: "))
      << res.error().message();

  Runner r(t.path.string(), 300s, {});
  res = r.Run(kCtx, {{"test", "true"}, {"lint", ""}}, {});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "hardeval: check \"lint\" has empty command");
}

TEST(HardEval, ResultsAndRegression) {
  TempDir t;
  Runner r = NewRunner(t.path.string(), kDefaultTimeout, {});
  const std::vector<Check> checks = {
      {"test", "echo ran > marker; exit 0"}, {"typecheck", "exit 2"}, {"lint", "echo bad; exit 1"}};
  struct {
    std::set<std::string> before;
    bool regression;
  } rows[] = {
      {{}, false},            // a new task
      {{"test"}, false},      // still passing
      {{"typecheck"}, true},  // passed in the last kept turn, fails now
      {{"lint", "test"}, true},
      {{"build"}, false},  // a name that is not configured
  };
  for (const auto& row : rows) {
    auto res = MustRun(r, checks, row.before);
    EXPECT_FALSE(res.pass);
    EXPECT_EQ(res.regression, row.regression);
    ASSERT_EQ(res.checks.size(), 3u);  // the failing ones do not stop the rest
    EXPECT_EQ(res.checks[0], (model::CheckResult{"test", checks[0].Cmd, true, ""}));
    EXPECT_EQ(res.checks[2], (model::CheckResult{"lint", checks[2].Cmd, false, "bad\n"}));
    EXPECT_EQ(PassedSet(res), std::set<std::string>{"test"});
  }
  EXPECT_TRUE(fs::exists(t.path / "marker"));  // ran in the work folder
  EXPECT_TRUE(MustRun(r, {{"test", "true"}}).pass);
}

TEST(HardEval, CommandLineRunsAsTyped) {
  TempDir t;
  fs::create_directories(t.path / "my tools");
  { std::ofstream(t.path / "my tools" / "run check") << "#!/bin/sh\nprintf '%s|' \"$@\"\n"; }
  fs::permissions(t.path / "my tools" / "run check", fs::perms::owner_all);
  Runner r(t.path.string(), 300s, {});
  auto res = MustRun(r, {{"test", "\"./my tools/run check\" \"a b\" 'c d' e"}});
  ASSERT_EQ(res.checks.size(), 1u);
  EXPECT_TRUE(res.checks[0].pass);
  EXPECT_EQ(res.checks[0].output, "a b|c d|e|");
}

TEST(HardEval, EnvironmentIsScrubbedAndSecretsMasked) {
  TempDir t;
  ::setenv("HARDEVAL_TEST_API_KEY", "sk-in-the-environment", 1);
  std::string rotating = "first-key";
  Runner r(t.path.string(), 300s, {"", "fixed-secret"}, [&] {
    return std::vector<std::string>{rotating, ""};
  });
  auto res = MustRun(
      r, {{"test", "echo \"[$HARDEVAL_TEST_API_KEY]\"; echo fixed-secret first-key second-key"}});
  EXPECT_EQ(res.checks[0].output, "[]\n(redacted) (redacted) second-key\n");
  rotating = "second-key";  // the source is asked at every run
  res = MustRun(r, {{"test", "echo first-key second-key"}});
  EXPECT_EQ(res.checks[0].output, "first-key (redacted)\n");
  ::unsetenv("HARDEVAL_TEST_API_KEY");
}

TEST(HardEval, ASecretHoldingAShorterOneIsMaskedWhole) {
  TempDir t;
  // The shorter secret comes first, and the longer one from the other list.
  Runner r(t.path.string(), 300s, {"inner-key"}, [] {
    return std::vector<std::string>{"inner-key-and-more", "inner-key"};
  });
  auto res = MustRun(r, {{"test", "echo inner-key-and-more inner-key"}});
  EXPECT_EQ(res.checks[0].output, "(redacted) (redacted)\n");
}

TEST(HardEval, MaskingComesBeforeTheCut) {
  TempDir t;
  const std::string secret = "SECRETVALUE-0123456789";
  Runner r(t.path.string(), 300s, {secret});
  // The secret starts 4 bytes before the cut; 20,000 bytes in all.
  std::string cmd = "head -c 16380 /dev/zero | tr '\\0' x; printf '%s' '" + secret +
                    "'; head -c 3598 /dev/zero | tr '\\0' y";
  auto res = MustRun(r, {{"test", cmd}});
  const std::string& out = res.checks[0].output;
  EXPECT_TRUE(res.checks[0].pass);
  EXPECT_EQ(out.size(), kMaxOutput + std::string(kTruncatedNote).size());
  EXPECT_EQ(out.substr(16380, 4), "(red");
  EXPECT_EQ(out.find("SECR"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n... (output truncated)"));

  auto small = MustRun(r, {{"test", "head -c 16384 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(small.checks[0].output, std::string(16384, 'x'));
}

TEST(HardEval, CutKeepsWholeCharacters) {
  TempDir t;
  Runner r(t.path.string(), 300s, {});
  // 16,383 bytes of x, then three-byte characters: the cut would land inside the first one.
  auto res = MustRun(r, {{"test",
                          "head -c 16383 /dev/zero | tr '\\0' x; for i in 1 2 3; do printf "
                          "'\\352\\260\\200'; done"}});
  const std::string& out = res.checks[0].output;
  EXPECT_EQ(out, std::string(16383, 'x') + kTruncatedNote);
  EXPECT_TRUE(base::ValidUTF8(out));
}

TEST(HardEval, TimeOutKillsTheWholeGroup) {
  TempDir t;
  // The limit is applied to every check, so it must leave a loaded machine ample time to run the
  // quick second one, yet end the sleeping first one long before its own 30 s.
  Runner r(t.path.string(), 5s, {});
  auto start = Clock::now();
  auto res =
      MustRun(r, {{"test", "sleep 30 & echo $!; sleep 30"}, {"lint", "echo after"}}, {"test"});
  EXPECT_LT(Clock::now() - start, 25s);
  ASSERT_EQ(res.checks.size(), 2u);
  EXPECT_FALSE(res.checks[0].pass);
  EXPECT_TRUE(res.regression);
  const std::string& out = res.checks[0].output;
  EXPECT_TRUE(out.ends_with("\n(check \"test\" timed out after 5s)")) << out;
  pid_t grandchild = std::atoi(out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Dead(grandchild));
  EXPECT_EQ(res.checks[1].output, "after\n");

  // A shell that exits while its background child holds the output returns at once.
  start = Clock::now();
  res = MustRun(Runner(t.path.string(), 300s, {}), {{"test", "sleep 30 & echo started"}});
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_TRUE(res.checks[0].pass);
  EXPECT_EQ(res.checks[0].output, "started\n");
}

TEST(HardEval, CallerCancelFailsWithoutTimeOutNote) {
  TempDir t;
  Runner r(t.path.string(), 300s, {});
  auto [ctx, cancel] = base::WithCancel(kCtx);
  // Cancel only once the shell has written its line, however slowly a loaded machine starts it.
  const auto marker = t.path / "started";
  std::thread canceller([c = cancel, marker] {
    for (auto until = Clock::now() + 60s; Clock::now() < until && !std::filesystem::exists(marker);)
      std::this_thread::sleep_for(20ms);
    c();
  });
  auto res = r.Run(ctx, {{"test", "echo hi; touch started; sleep 30"}}, {});
  canceller.join();
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->checks[0].pass);
  EXPECT_EQ(res->checks[0].output, "hi\n");
}

}  // namespace
}  // namespace dovrik::hardeval
