/*
 * Runs the desktop openers against shell scripts that stand in for xdg-open and dbus-send and
 * write their arguments to files in a temporary directory. PATH is pointed at that directory for
 * the length of a test, so the real lookup and start code runs without touching a desktop. The
 * opener is started detached, so its record is polled for, while the dbus-send record can be read
 * as soon as revealFile returns.
 */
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

// The desktop's opener is replaced by a script on PATH that records the address it was given and
// whether a key of ours reached the browser's environment.
TEST(Opener, OpensOnlyHttpsAndLoopbackHttpWithoutOurKeys) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path seen = dir.path / "seen";
  ASSERT_TRUE(testkit::WriteFile(
      dir.path / "xdg-open",
      "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$DEEPSEEK_API_KEY\" > '" + seen.string() + "'\n"));
  // LookPath passes over a file without execute permission, so the script would not be found
  // without this.
  fs::permissions(dir.path / "xdg-open", fs::perms::owner_all);
  // The first match on PATH wins, so the script hides an installed opener; the system directories
  // stay because setsid, which starts it, is looked up there.
  testkit::ScopedEnv path("PATH", dir.path.string() + ":/usr/bin:/bin");
  testkit::ScopedEnv key("DEEPSEEK_API_KEY", "sk-never-in-the-browser");

  struct Case {
    std::string url;
    bool opens;
    std::string seen;  // what the opener gets, when not the address as given
  } cases[] = {
      {.url = "https://dl.example/x?a=1&b=2", .opens = true},
      {.url = "HTTPS://dl.example/Y", .opens = true, .seen = "https://dl.example/Y"},
      {.url = "Http://127.0.0.1:43117/", .opens = true, .seen = "http://127.0.0.1:43117/"},
      {.url = "http://127.0.0.1:43117/page", .opens = true},
      {.url = "http://localhost", .opens = true},
      {.url = "http://[::1]:8/", .opens = true},
      {.url = "http://dl.example/x", .opens = false},
      {.url = "HTTP://dl.example/x", .opens = false},
      {.url = "http://127.0.0.1.evil.example/", .opens = false},
      {.url = "http://localhostile/", .opens = false},
      {.url = "file:///etc/passwd", .opens = false},
      {.url = "javascript:alert(1)", .opens = false},
      {.url = "-https://x", .opens = false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Drops the previous case's record, so a match can only come from this case's opener.
    fs::remove(seen, ec);
    auto st = openBrowser(c.url);
    if (!c.opens) {
      // The refusal quotes the address as given, with its scheme not lowered.
      EXPECT_THAT(st, testkit::IsError("open browser: refusing \"" + c.url + "\"")) << c.url;
      continue;
    }
    EXPECT_THAT(st, testkit::IsOk()) << c.url;
    // Nothing may follow the bar: the script prints the key there, so a key that got through
    // breaks the match.
    std::string want = (c.seen.empty() ? c.url : c.seen) + "|";
    EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ReadFile(seen) == want; }))
        << c.url << " → " << testkit::ReadFile(seen);
  }
}

// The file manager's service is asked first; when it does not answer, the folder is opened. A
// file to open goes to the opener as it is.
TEST(Opener, RevealAsksTheFileManagerThenOpensTheFolderAndOpenHandsOverTheFile) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path bus = dir.path / "bus", opened = dir.path / "opened";
  auto script = [&](const std::string& name, const fs::path& log, int code) {
    // ASSERT_TRUE returns from the lambda only; the test body goes on after a failed write.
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
  ASSERT_THAT(revealFile(target), testkit::IsOk());
  EXPECT_THAT(testkit::ReadFile(bus), ::testing::HasSubstr("|array:string:" + uri + "|"));
  // No wait is needed: after a successful dbus-send, revealFile returns without starting the
  // opener.
  EXPECT_FALSE(fs::exists(opened));

  // Exit code 1 counts as no answer, so the parent folder's URI goes to xdg-open, without
  // SKILL.md.
  script("dbus-send", bus, 1);
  ASSERT_THAT(revealFile(target), testkit::IsOk());
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return testkit::ReadFile(opened) == "file:///home/u/My%20Skills%2C2/%ED%95%9C%EA%B8%80|";
  })) << testkit::ReadFile(opened);

  EXPECT_FALSE(revealFile("relative/SKILL.md"));

  // Opening hands the opener the file's own URI.
  ASSERT_THAT(openFile(target), testkit::IsOk());
  // The file still holds the folder's URI from the fallback, so the wait lasts until the new
  // record replaces it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ReadFile(opened) == uri + "|"; }))
      << testkit::ReadFile(opened);
  EXPECT_FALSE(openFile("-w/a.docx"));
}

TEST(Opener, FileURIsEncodeEverythingAnOptionOrAQuoteCouldHideIn) {
  struct Case {
    std::string abs, uri;
  } cases[] = {
      {.abs = "/home/u/work/a.docx", .uri = "file:///home/u/work/a.docx"},
      {.abs = "/w/my file's \\x.pdf", .uri = "file:///w/my%20file%27s%20%5Cx.pdf"},
      {.abs = "/w/보고서,1.pptx", .uri = "file:///w/%EB%B3%B4%EA%B3%A0%EC%84%9C%2C1.pptx"},
      {.abs = "/w/-rf;$(x)", .uri = "file:///w/-rf%3B%24%28x%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURI(c.abs), c.uri) << c.abs;
}

}  // namespace
}  // namespace dovrik::platform
