/*
 * Checks how command lines become folders shown in the agent's box. Two tests call FoldersNamedBy
 * on files laid out in a temp folder and look for expected and unwanted folders in its result. Two
 * more call ShowBeside, which feeds on FoldersNamedBy, and read the beside and masked_files
 * entries it adds to a Layout, plus the refused folders it returns. The last one passes such a
 * Layout to AgentArgv and runs the result, so the Layout must be filled by ShowBeside first. Each
 * test builds its own file tree and shares nothing with the others.
 */
#include "agentbox/beside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::agentbox {
namespace {

namespace fs = std::filesystem;

// Compares whole strings, so a wanted path must be spelled as FoldersNamedBy returns it:
// normalised and without a trailing slash.
bool Has(const std::vector<std::string>& v, const fs::path& p) {
  return std::find(v.begin(), v.end(), p.string()) != v.end();
}

// The execute bit matters only to the box test, which really runs its programs. FoldersNamedBy
// asks just for a regular file when the program is given by a path with a slash.
void MakeProgram(const fs::path& p, const std::string& text) {
  testkit::WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

TEST(BesideFolders, ACommandLineNamesItsProgramsFolderAndThePathsItsArgumentsName) {
  testkit::TempDir t("dovrik-beside-");
  const fs::path home = t.path / "home";
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the E would join \x7f and overflow a char.
  MakeProgram(home / "tools" / "mcp" / "server",
              "\x7f"
              "ELF");
  testkit::WriteFile(home / "data" / "notes.txt", "x");
  fs::create_directories(home / "config-dir");
  // Only the presence of pyvenv.cfg beside bin marks a virtualenv; its content is never read.
  testkit::WriteFile(home / "venv" / "pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(home / "venv" / "bin");
  // The interpreter is a link out of the virtualenv, as is usual. The virtualenv must be
  // recognised from the path as written, since the link's target has no pyvenv.cfg above its
  // folder.
  fs::create_symlink("/bin/sh", home / "venv" / "bin" / "python");
  testkit::WriteFile(t.path / "elsewhere" / "real.js", "x");
  fs::create_directories(t.path / "links");
  fs::create_symlink(t.path / "elsewhere" / "real.js", t.path / "links" / "link.js");
  // The expected folder is looked up rather than fixed, because sh may be found in /bin or
  // /usr/bin depending on the search path.
  const std::string sh = platform::LookPath("sh").value_or("");
  ASSERT_FALSE(sh.empty());
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::vector<fs::path> want;
    std::vector<fs::path> not_want;
  } cases[] = {
      {.what = "a program by its path, an argument under ~/ and one with --name=",
       .argv = {(home / "tools" / "mcp" / "server").string(), "~/data/notes.txt",
                "--config=" + (home / "config-dir").string()},
       .want = {home / "tools" / "mcp", home / "data", home / "config-dir"}},
      {.what = "a bare program found on the search path",
       .argv = {"sh", "-c", "true"},
       .want = {fs::path(sh).parent_path()}},
      {.what = "a virtualenv's interpreter brings its whole folder",
       .argv = {(home / "venv" / "bin" / "python").string(), "-m", "server"},
       .want = {home / "venv", home / "venv" / "bin",
                fs::path(fs::canonical("/bin/sh")).parent_path()}},
      {.what = "a link: the folder as written and where it leads",
       .argv = {"/bin/true", (t.path / "links" / "link.js").string()},
       .want = {t.path / "links", t.path / "elsewhere"}},
      {.what = "missing, relative and plain words name nothing",
       .argv = {"/bin/true", (t.path / "missing" / "x.js").string(), "relative/x.js", "hello",
                "~user/x"},
       .not_want = {t.path / "missing", "relative"}},
  };
  for (const auto& c : cases) {
    // The result may hold more than is wanted, such as the folders of /bin/true, so the lists are
    // checked entry by entry and not for equality.
    auto got = FoldersNamedBy(c.argv, home.string());
    for (const auto& w : c.want) EXPECT_TRUE(Has(got, w)) << c.what << ": " << w;
    for (const auto& w : c.not_want) EXPECT_FALSE(Has(got, w)) << c.what << ": " << w;
    // With nothing wanted, no folder of the temp tree may appear at all. The program's own folder
    // is still there, but lies outside that tree.
    if (c.want.empty()) {
      for (const auto& g : got) EXPECT_FALSE(g.starts_with(t.path.string())) << c.what << ": " << g;
    }
  }
}

// A wrapper is a script: what it runs by an absolute path is named, what hangs on a variable or a
// pattern cannot be known and is not.
TEST(BesideFolders, AScriptNamesTheFoldersOfWhatItRuns) {
  testkit::TempDir t("dovrik-beside-");
  MakeProgram(t.path / "real" / "agent",
              "\x7f"
              "ELF");
  // These two folders exist on purpose: if the scan cut "varied/$X" at the variable and kept
  // "varied/", it would find a real folder and the test would fail.
  fs::create_directories(t.path / "varied");
  fs::create_directories(t.path / "pattern");
  // Each path tries another way in or out of the scan. /bin/sh counts because it follows '!',
  // pathdir because it follows '=' and ends at ':', and the agent because it stands in quotes.
  // Shell comments are scanned like any other line, which is how the two home paths are found.
  MakeProgram(t.path / "app" / "wrapper",
              "#!/bin/sh\nPATH=" + (t.path / "pathdir").string() + ":$PATH\nexec '" +
                  (t.path / "real" / "agent").string() + "' \"$@\"\n# " +
                  (t.path / "varied").string() + "/$X " + (t.path / "pattern").string() + "/*.js " +
                  (t.path / "not-yet" / "file").string() +
                  "\n# node ~/tools/agent.js $HOME/lib/x.js\n");
  fs::create_directories(t.path / "pathdir");
  MakeProgram(t.path / "home" / "tools" / "agent.js", "x");
  MakeProgram(t.path / "home" / "lib" / "x.js", "x");
  auto got = FoldersNamedBy({(t.path / "app" / "wrapper").string()}, (t.path / "home").string());
  EXPECT_TRUE(Has(got, t.path / "home" / "tools"));
  EXPECT_TRUE(Has(got, t.path / "home" / "lib"));
  EXPECT_TRUE(Has(got, t.path / "app"));
  EXPECT_TRUE(Has(got, t.path / "real"));
  EXPECT_TRUE(Has(got, t.path / "pathdir"));
  EXPECT_TRUE(Has(got, "/bin"));
  // The first two are dropped while scanning, for the '$' and the '*'. The third is taken from the
  // text but names no existing file, so AddFolderOf ignores it.
  for (const char* unknown : {"varied", "pattern", "not-yet"}) {
    EXPECT_FALSE(Has(got, t.path / unknown)) << unknown;
  }
  // A program that is no script is not read as one.
  MakeProgram(t.path / "app" / "binary",
              "\x7f"
              "ELF " +
                  (t.path / "real").string() + "\n");
  // The path in the binary follows a space and names an existing folder, so it would be found if
  // the text were scanned; the lack of "#!" is what stops that.
  got = FoldersNamedBy({(t.path / "app" / "binary").string()}, "");
  EXPECT_FALSE(Has(got, t.path / "real"));
}

// Of what the command lines name, only what the box would hide is shown: under /tmp or in the
// home, not the work folder or what is seen already, not what the caller refuses; a folder
// inside another comes with it, and the credential files in them are masked.
TEST(BesideFolders, OnlyWhatTheBoxHidesIsShownAndRefusedFoldersAreLeftOut) {
  testkit::TempDir t("dovrik-beside-");
  // The scratch folder is expected to be shown only because it lies under /tmp, so the test means
  // nothing with temp folders elsewhere.
  ASSERT_TRUE(t.path.string().starts_with("/tmp/")) << t.path;
  const fs::path home = t.path / "home";
  testkit::WriteFile(home / "tools" / "mcp" / "server.js", "x");
  testkit::WriteFile(home / "tools" / "mcp" / ".env", "TOKEN=x\n");
  testkit::WriteFile(home / "tools" / "mcp" / "lib" / "util.js", "x");
  testkit::WriteFile(home / ".cargo" / "bin" / "tool.js", "x");
  testkit::WriteFile(home / "dovrik" / "secret.js", "x");
  testkit::WriteFile(t.path / "work" / "local.js", "x");
  testkit::WriteFile(t.path / "scratch" / "server.js", "x");
  Layout layout{.work_folder = (t.path / "work").string(),
                .home = home.string(),
                .home_readable = {(home / ".cargo" / "bin").string()}};
  auto refusal = [&](std::string_view p) -> std::string {
    return p.starts_with((home / "dovrik").string()) ? "Dovrik's" : "";
  };
  // Node need not be installed: a missing program adds no folder, and /usr/bin is outside both
  // /tmp and the home, so it is not shown either way.
  const std::string node = "/usr/bin/node";
  auto left = ShowBeside(layout,
                         {{node, (home / "tools" / "mcp" / "server.js").string(),
                           (home / "tools" / "mcp" / "lib" / "util.js").string()},
                          {node, (home / ".cargo" / "bin" / "tool.js").string(),
                           (t.path / "work" / "local.js").string(), "/etc/hostname"},
                          {node, (home / "dovrik" / "secret.js").string()},
                          {node, (t.path / "scratch" / "server.js").string()}},
                         refusal);
  std::vector<std::string> shown;
  for (const auto& f : layout.beside) {
    // No links are involved here, so the real folder and the place it is shown at are the same
    // path.
    EXPECT_EQ(f.host, f.at);
    shown.push_back(f.at);
  }
  // ShowBeside orders folders by path length, while the expected list is alphabetical. The lib
  // folder is absent because mcp already covers it.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{(home / "tools" / "mcp").string(),
                                             (t.path / "scratch").string()}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].folder, (home / "dovrik").string());
  EXPECT_EQ(left[0].reason, "Dovrik's");
  EXPECT_TRUE(Has(layout.masked_files, home / "tools" / "mcp" / ".env"));

  // The user lets the agent use credential files: nothing of theirs is masked.
  Layout visible{.work_folder = (t.path / "work").string(), .credentials_visible = true};
  // This layout sets no home; the folder still counts as hidden because it lies under /tmp.
  ShowBeside(visible, {{node, (home / "tools" / "mcp" / "server.js").string()}}, refusal);
  EXPECT_EQ(visible.beside.size(), 1u);
  EXPECT_TRUE(visible.masked_files.empty());
}

// A link into a hidden place: the folder is seen where the command line names it, whose own
// path does not exist in the box, and where it leads.
TEST(BesideFolders, ALinkedFolderIsShownAtBothItsPaths) {
  testkit::TempDir t("dovrik-beside-");
  const fs::path home = t.path / "home";
  testkit::WriteFile(t.path / "store" / "tool" / "server.js", "x");
  fs::create_directories(home);
  fs::create_symlink(t.path / "store" / "tool", home / "tool");
  Layout layout{.work_folder = (t.path / "work").string(), .home = home.string()};
  // An empty refusal is allowed and refuses nothing, as ShowBeside tests it before calling. The
  // work folder is never created, since its path is only compared as text.
  ShowBeside(layout, {{"/usr/bin/node", (home / "tool" / "server.js").string()}}, nullptr);
  // Order counts in this comparison. FoldersNamedBy gives both home/tool and store/tool, and
  // ShowBeside makes two entries from each. Sorted by length, "/home/tool" (10 characters) comes
  // before "/store/tool" (11), and the repeats are dropped, which leaves these two, both backed by
  // the real folder.
  std::vector<Layout::ReadOnlyFolder> want = {
      {.host = (t.path / "store" / "tool").string(), .at = (home / "tool").string()},
      {.host = (t.path / "store" / "tool").string(), .at = (t.path / "store" / "tool").string()}};
  EXPECT_EQ(layout.beside, want);
}

// Skips its tests where Available reports that no box can be made; a skip in SetUp keeps the test
// body from running.
class BesideBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = Available(); !st) GTEST_SKIP() << "no sandbox here: " << st.error().message();
  }
};

// The agent's program is a wrapper under /tmp that runs the real one from another folder there;
// the real one starts a tool server that lives in the home, which lies outside /tmp. Each runs
// in the box, read-only, its credential file masked, and a folder the caller refuses stays out of
// sight.
TEST_F(BesideBox, WhatTheUserSetUpBesideTheAgentRunsInItsBox) {
  testkit::TempDir work("dovrik-beside-work-");
  testkit::TempDir app("dovrik-beside-app-");
  testkit::TempDir real("dovrik-beside-real-");
  testkit::TempDir own("dovrik-beside-own-");
  // Held in an optional so that it can be created while TMPDIR is changed, yet outlive that block.
  // A home under /tmp would be hidden by the /tmp rule, and the home's own rule would go untested.
  std::optional<testkit::TempDir> home;
  {
    testkit::ScopedEnv outside("TMPDIR", "/var/tmp");
    home.emplace("dovrik-beside-home-");
  }
  ASSERT_TRUE(home->path.string().starts_with("/var/tmp/")) << home->path;
  const fs::path tool = home->path / "tools" / "my-mcp";
  // The server reads data.txt from beside itself, so it works only if its whole folder is shown
  // and not just the script.
  MakeProgram(tool / "server.sh", "#!/bin/sh\ncat \"$(dirname \"$0\")/data.txt\"\n");
  testkit::WriteFile(tool / "data.txt", "tool-data-here\n");
  testkit::WriteFile(tool / ".env", "TOKEN=CANARY-TOOL-ENV\n");
  testkit::WriteFile(home->path / "Documents" / "plan.txt", "CANARY-DOCUMENT\n");
  testkit::WriteFile(own.path / "secret.key", "CANARY-DOVRIK-KEY\n");
  // The arguments arrive through the wrapper's "$@": $1 is the tool server to run, $2 to $4 are
  // files whose text must not come out, and $5 is a file to create in the tool's folder.
  MakeProgram(real.path / "agent",
              "#!/bin/sh\necho real-agent-ran\n\"$1\"\ncat \"$2\" \"$3\" \"$4\"\n"
              "touch \"$5\" 2>/dev/null || echo tool-readonly\n");
  MakeProgram(app.path / "opencode",
              "#!/bin/sh\nexec '" + (real.path / "agent").string() + "' \"$@\"\n");
  Layout layout{.work_folder = work.path.string(), .home = home->path.string()};
  auto refusal = [&](std::string_view p) -> std::string {
    return p.starts_with(own.path.string()) ? "Dovrik's" : "";
  };
  const std::string server = (tool / "server.sh").string();
  // The first command names only the wrapper; the real agent's folder comes from the wrapper's
  // text. Documents is named by no command, so it should stay hidden with the rest of the home.
  auto left = ShowBeside(layout,
                         {{(app.path / "opencode").string()},
                          {server},
                          {"/bin/cat", (own.path / "secret.key").string()}},
                         refusal);
  EXPECT_EQ(left.size(), 1u);
  platform::Command cmd{
      .argv = AgentArgv(
          layout, {(app.path / "opencode").string(), server, (tool / ".env").string(),
                   (own.path / "secret.key").string(),
                   (home->path / "Documents" / "plan.txt").string(), (tool / "planted").string()}),
      .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
      .dir = work.path.string(),
      .output = platform::Output::kMerged};
  auto ran = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(ran.has_value());
  // These three must be found before the CANARY check means anything, since a box that failed to
  // start would print no secret either.
  EXPECT_NE(ran->out.find("real-agent-ran"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("tool-data-here"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("tool-readonly"), std::string::npos) << ran->out;
  // One search covers the masked .env, the refused key and the unnamed document, as each holds
  // this word.
  EXPECT_EQ(ran->out.find("CANARY"), std::string::npos) << ran->out;
  // Looks on the host as well, because the script prints tool-readonly whenever touch fails,
  // whatever the reason.
  EXPECT_FALSE(fs::exists(tool / "planted"));
}

}  // namespace
}  // namespace dovrik::agentbox
