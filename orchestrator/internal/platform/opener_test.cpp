#include "platform/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;

// The desktop's opener is replaced by a script on PATH that records the address it was given.
TEST(Opener, OpensOnlyHttpsAndLoopbackHttp) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path seen = dir.path / "seen";
  ASSERT_TRUE(testkit::WriteFile(dir.path / "xdg-open",
                                 "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\n"));
  fs::permissions(dir.path / "xdg-open", fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", dir.path.string() + ":/usr/bin:/bin");

  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {.url = "https://dl.example/x?a=1&b=2", .opens = true},
      {.url = "http://127.0.0.1:43117/page", .opens = true},
      {.url = "http://localhost", .opens = true},
      {.url = "http://[::1]:8/", .opens = true},
      {.url = "http://dl.example/x", .opens = false},
      {.url = "http://127.0.0.1.evil.example/", .opens = false},
      {.url = "http://localhostile/", .opens = false},
      {.url = "file:///etc/passwd", .opens = false},
      {.url = "javascript:alert(1)", .opens = false},
      {.url = "-https://x", .opens = false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(seen, ec);
    auto st = openBrowser(c.url);
    if (!c.opens) {
      EXPECT_THAT(st, testkit::IsError("open browser: refusing \"" + c.url + "\"")) << c.url;
      continue;
    }
    EXPECT_THAT(st, testkit::IsOk()) << c.url;
    EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ReadFile(seen) == c.url; })) << c.url;
  }
}

// The file manager's service is asked first; when it does not answer, the folder is opened.
TEST(Opener, RevealAsksTheFileManagerThenOpensTheFolder) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path bus = dir.path / "bus", opened = dir.path / "opened";
  auto script = [&](const std::string& name, const fs::path& log, int code) {
    ASSERT_TRUE(testkit::WriteFile(dir.path / name, "#!/bin/sh\nprintf '%s|' \"$@\" > '" +
                                                        log.string() + "'\nexit " +
                                                        std::to_string(code) + "\n"));
    fs::permissions(dir.path / name, fs::perms::owner_all);
  };
  testkit::ScopedEnv path("PATH", dir.path.string() + ":/usr/bin:/bin");
  const std::string target = "/home/u/My Skills,2/한글/SKILL.md";
  const std::string uri = "file:///home/u/My%20Skills%2C2/%ED%95%9C%EA%B8%80/SKILL.md";

  script("dbus-send", bus, 0);
  script("xdg-open", opened, 0);
  ASSERT_THAT(revealPath(target), testkit::IsOk());
  EXPECT_THAT(testkit::ReadFile(bus), ::testing::HasSubstr("|array:string:" + uri + "|"));
  EXPECT_FALSE(fs::exists(opened));

  script("dbus-send", bus, 1);
  ASSERT_THAT(revealPath(target), testkit::IsOk());
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return testkit::ReadFile(opened) == "file:///home/u/My%20Skills%2C2/%ED%95%9C%EA%B8%80|";
  })) << testkit::ReadFile(opened);

  EXPECT_FALSE(revealPath("relative/SKILL.md"));
}

}  // namespace
}  // namespace dovrik::platform
