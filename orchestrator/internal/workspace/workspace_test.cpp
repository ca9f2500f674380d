/*
 * Checks how a work folder is judged, opened and set up by running the real functions on folder
 * trees laid out under temporary directories. Tables of paths go through the two refusal
 * functions, and the user-facing sentences they return are compared in full, so a changed wording
 * fails here. The opening tests hand a chosen folder to OpenWorkspace and then look at the disk: a
 * refused folder must have gained nothing, and the default one stands in for it. The last tests
 * call EnsureWorkspace and DefaultWorkspace directly for the git step and the renaming of the
 * older folder. Where a temporary home is used, it is set up before the paths and variables
 * derived from it.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/unprivileged.h"

namespace dovrik::workspace {
namespace {

namespace fs = std::filesystem;

// With the default argument config_home stays empty, so no agent configuration is written; only a
// test that looks for that file passes a folder.
config::OpenCodeConfigInput Agent(const fs::path& config_home = {}) {
  return {.deepseek_base_url = "https://api.deepseek.com/v1",
          .evaluator_model = "deepseek-flash",
          .producer_model_ref = "deepseek/deepseek-flash",
          .server_addr = "127.0.0.1:43117",
          .config_home = config_home.string()};
}

// Hands dir over exactly as given, blanks included, so any trimming a test sees is done by the
// code under test.
config::Settings Chosen(const std::string& dir) {
  config::Settings s;
  s.repo_dir = dir;
  return s;
}

// All cases share one home, so the default folder made for an early case is already there, with
// its .git, when a later case falls back to it. Opening it again must work just as well.
TEST(OpenWorkspace, ChosenFolderOrTheDefaultWithTheReason) {
  testkit::TempConfigHome home;
  fs::path def = home.home() / "Dovrik" / "workspace";
  fs::path ok = home.root() / "project";
  fs::create_directories(ok);
  testkit::WriteFile(home.root() / "file.txt", "x");
  fs::path broken = home.root() / "broken";
  fs::create_directories(broken);
  // Valid JSON, but an array where a configuration would be an object: anything that tried to read
  // or merge settings from it would stumble.
  testkit::WriteFile(broken / "opencode.json", "[1]");

  // want_dir is the folder opened in the end, want_reason why the chosen one was passed over. "
  // <root>/project " opens <root>/project with no reason, while <root>/gone opens the default with
  // kReasonMissing. The default spelled with "/./" counts as the default itself: the plain path
  // comes back and nothing is skipped.
  const struct {
    std::string name;
    std::string repo_dir;
    std::string want_dir;
    std::string want_reason;  // "" : nothing skipped
  } cases[] = {
      {.name = "chosen", .repo_dir = "  " + ok.string() + " ", .want_dir = ok.string()},
      {.name = "none", .repo_dir = "", .want_dir = def.string()},
      {.name = "missing",
       .repo_dir = (home.root() / "gone").string(),
       .want_dir = def.string(),
       .want_reason = std::string(kReasonMissing)},
      {.name = "a file",
       .repo_dir = (home.root() / "file.txt").string(),
       .want_dir = def.string(),
       .want_reason = std::string(kReasonNotFolder)},
      {.name = "the default written otherwise",
       .repo_dir = def.string() + "/./",
       .want_dir = def.string()},
      // The folder's own agent configuration configures nothing, so it refuses nothing.
      {.name = "agent configuration of the folder's own",
       .repo_dir = broken.string(),
       .want_dir = broken.string()},
  };
  const fs::path agent_home = home.root() / "agent";
  for (const auto& c : cases) {
    // Cleared for each case; otherwise the file written for the first one would satisfy the check
    // below for all the others.
    fs::remove_all(agent_home);
    auto got = OpenWorkspace(Chosen(c.repo_dir), Agent(agent_home));
    // The message is streamed only when the expectation fails, which is when error holds a value,
    // so the dereference never meets an empty optional.
    EXPECT_FALSE(got.error.has_value()) << c.name << ": " << got.error->message();
    EXPECT_EQ(got.dir, c.want_dir) << c.name;
    if (c.want_reason.empty()) {
      EXPECT_FALSE(got.skipped.has_value()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference skipped. A failure here ends
      // the whole test, later cases included.
      ASSERT_TRUE(got.skipped.has_value()) << c.name;
      // The user is shown the path as typed, less the surrounding blanks.
      EXPECT_EQ(got.skipped->dir, base::TrimSpace(c.repo_dir)) << c.name;
      EXPECT_EQ(got.skipped->reason, c.want_reason) << c.name;
    }
    // The agent's configuration goes to its own folder, never into the work folder.
    EXPECT_TRUE(fs::is_regular_file(config::AgentConfigFile(agent_home.string()))) << c.name;
    // This folder had an opencode.json of its own from the start; that it stays unchanged is
    // checked after the loop.
    if (got.dir != broken.string()) {
      EXPECT_FALSE(fs::exists(fs::path(got.dir) / "opencode.json")) << c.name;
    }
    // Holds only where git can be found on PATH, so this test needs git on the machine.
    EXPECT_TRUE(fs::is_directory(fs::path(got.dir) / ".git")) << c.name;
  }
  EXPECT_EQ(testkit::ReadFile(broken / "opencode.json"), "[1]");
}

// Judged before anything is made: the system's folders are only named here, never touched.
TEST(WorkFolderRefusal, RootSystemAndGitFoldersAreRefused) {
  testkit::TempDir tmp;
  // Resolved first, so that the only links in the paths built on it are the three made below.
  fs::path base = fs::canonical(tmp.path);
  fs::create_directories(base / "repo" / ".git" / "objects");
  fs::create_directories(base / "project");
  fs::create_directory_symlink("/", base / "to-root");
  fs::create_directory_symlink("/etc", base / "to-etc");
  fs::create_directory_symlink(base / "repo" / ".git", base / "to-git");
  const std::string root = "컴퓨터의 맨 위 폴더(/)는 작업 폴더로 쓸 수 없어요";
  const std::string git = "Git 저장소의 .git 폴더 안은 작업 폴더로 쓸 수 없어요";
  // f is the system folder that matched, not the path asked about: /etc/ssl/ is answered with
  // /etc.
  auto system = [](std::string_view f) {
    return "시스템 폴더(" + std::string(f) + ")는 작업 폴더로 쓸 수 없어요";
  };
  // Several rows are near misses. /usr/local/srcx must not pass for /usr/local/src, so a bare
  // prefix comparison would fail. /run/media/someone is still refused and only what lies below it
  // is usable. .GIT counts as .git whatever its case. /proc/self/cwd is refused for its spelling
  // although the link leads elsewhere, and to-etc/x for where its link leads. Folders that do not
  // exist yet, such as new/deeper, are judged too.
  const struct {
    std::string dir;
    std::string why;  // "" : usable
  } cases[] = {
      {"/", root},
      {"//", root},
      {" /etc/.. ", root},
      {(base / "to-root").string(), root},
      {"/etc", system("/etc")},
      {"/etc/ssl/", system("/etc")},
      {"/usr/local/src/new-project", ""},
      {"/usr/local/src", ""},
      {"/usr/local", system("/usr")},
      {"/usr/local/srcx", system("/usr")},
      {"/usr/share/doc", system("/usr")},
      {"/run", system("/run")},
      {"/run/user/1000/x", system("/run")},
      {"/run/media", system("/run")},
      {"/run/media/someone", system("/run")},
      {"/run/media/someone/USB DRIVE/project", ""},
      {"/proc/self/cwd", system("/proc")},
      {"/home", system("/home")},
      {"/tmp", system("/tmp")},
      {"/var", system("/var")},
      {(base / "to-etc" / "x").string(), system("/etc")},
      {(base / "repo" / ".git").string(), git},
      {(base / "repo" / ".git" / "objects").string(), git},
      {(base / "repo" / ".GIT" / "new").string(), git},
      {(base / "to-git" / "objects").string(), git},
      {(base / "project").string(), ""},
      {(base / "repo").string(), ""},
      {(base / "new" / "deeper").string(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkFolderRefusal(c.dir), c.why) << c.dir;
}

// The home folder, the program's own folders and every folder holding them; names that would break
// a log line; relative paths.
TEST(WorkFolderRefusal, HomeOwnFoldersAndOddNames) {
  testkit::TempConfigHome home;
  // Puts the data folder outside the home, so the rows below show that the variable is followed;
  // .local in the home stays refused all the same.
  testkit::ScopedEnv data("XDG_DATA_HOME", (home.root() / "data").string());
  fs::create_directories(home.home() / "proj");
  fs::create_directories(home.root() / "elsewhere");
  fs::create_directory_symlink(home.home(), home.root() / "to-home");
  // home.dir() lies below <root>/xdg, which is why both xdg and the root are expected to be
  // refused as folders holding it. agent_data plays the same part for <root>/data.
  const std::string h = home.home().string(), config = home.dir().string(),
                    agent_data = (home.root() / "data" / "opencode").string();
  // dir is the program's folder found inside the chosen one, not the chosen one itself.
  auto holds = [](const std::string& dir) {
    return "도브릭의 설정·데이터 폴더(" + dir + ")가 들어 있는 폴더라 작업 폴더로 쓸 수 없어요";
  };
  const std::string home_refused =
      "홈 폴더(" + h + ")는 작업 폴더로 쓸 수 없어요 — 그 안에 프로젝트 폴더를 만들어 골라 주세요";
  // dir is the protected folder that matched, so .config/fish is answered with .config.
  auto home_own = [](const std::string& dir) {
    return "홈의 설정·키·프로그램 폴더(" + dir + ") 안은 작업 폴더로 쓸 수 없어요";
  };
  // The rows also fix which reason wins. <root>/xdg is both the configuration folder and a holder
  // of the program's settings, and the holder's sentence is expected; its neighbour xdg/fish gets
  // the general one. Protected names count only directly under the home, so proj/.vim and
  // proj/go/bin are usable, and .configs is not .config. U+0085 is a control character stored as
  // two UTF-8 bytes, which a test for single bytes below 0x20 would miss. "~/proj" is relative, as
  // the tilde is not expanded.
  const struct {
    std::string dir;
    std::string why;  // "" : usable
  } cases[] = {
      {h, home_refused},
      {h + "/", home_refused},
      {h + "/proj/..", home_refused},
      {(home.root() / "to-home").string(), home_refused},
      {(home.root() / "xdg").string(), holds(config)},
      {home.root().string(), holds(config)},
      {config, "도브릭의 설정·데이터 폴더(" + config + ") 안은 작업 폴더로 쓸 수 없어요"},
      {config + "/skills",
       "도브릭의 설정·데이터 폴더(" + config + ") 안은 작업 폴더로 쓸 수 없어요"},
      {(home.root() / "data").string(), holds(agent_data)},
      // The home's settings, programs and keys, wherever the environment puts them, also reached
      // through a link.
      {h + "/.config", home_own(h + "/.config")},
      {h + "/.config/fish", home_own(h + "/.config")},
      {h + "/.config/autostart", home_own(h + "/.config")},
      {h + "/.local/bin", home_own(h + "/.local")},
      {h + "/.local/share/x", home_own(h + "/.local")},
      {h + "/bin", home_own(h + "/bin")},
      {h + "/.ssh", home_own(h + "/.ssh")},
      {h + "/.gnupg/private-keys-v1.d", home_own(h + "/.gnupg")},
      // The language tools' programs and what shells and the editor load at their start.
      {h + "/.cargo/bin", home_own(h + "/.cargo")},
      {h + "/.cargo", home_own(h + "/.cargo")},
      {h + "/go/bin", home_own(h + "/go/bin")},
      {h + "/.bashrc.d", home_own(h + "/.bashrc.d")},
      {h + "/.vim/plugin", home_own(h + "/.vim")},
      {h + "/.oh-my-zsh/custom", home_own(h + "/.oh-my-zsh")},
      {h + "/go/src/example.com/app", ""},
      {h + "/proj/go/bin", ""},
      {h + "/proj/.vim", ""},
      {(home.root() / "to-home" / ".ssh").string(), home_own(h + "/.ssh")},
      {(home.root() / "xdg" / "fish").string(), home_own((home.root() / "xdg").string())},
      {(home.root() / "data" / "applications").string(), home_own((home.root() / "data").string())},
      {h + "/.configs", ""},
      {h + "/proj/.config", ""},
      {h + "/proj/bin", ""},
      {h + "/proj", ""},
      {h + "/new/deeper", ""},
      {(home.root() / "elsewhere").string(), ""},
      {h + "/pro\nj", std::string(kReasonControl)},
      {h + "/pro\tj", std::string(kReasonControl)},
      {h + "/pro\x7fj", std::string(kReasonControl)},
      {h + "/pro\u0085j", std::string(kReasonControl)},
      {h + "/프로젝트", ""},
      {".", std::string(kReasonRelative)},
      {"proj", std::string(kReasonRelative)},
      {"~/proj", std::string(kReasonRelative)},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkFolderRefusal(c.dir), c.why) << c.dir;
}

// What a local tool server's command line names is shown to the agent read-only unless it is the
// home as a whole, Dovrik's own, the home's settings and keys, or the session's runtime folder.
TEST(ReadableFolderRefusal, OwnFoldersKeysAndTheWholeHomeStayOutOfSight) {
  testkit::TempConfigHome home;
  testkit::ScopedEnv data("XDG_DATA_HOME", (home.root() / "data").string());
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.root() / "run").string());
  fs::create_directories(home.home() / "tools");
  // A link inside a harmless folder that leads to the settings: only following it reveals what it
  // would show.
  fs::create_directory_symlink(home.dir(), home.home() / "tools" / "to-config");
  const std::string h = home.home().string(), config = home.dir().string(),
                    run = (home.root() / "run").string();
  // Names the home even when the folder asked about is one above it, as <root> is below.
  const std::string whole = "홈 폴더(" + h + ")를 통째로 보여 줄 수 없어요";
  auto own = [](const std::string& dir) {
    return "도브릭의 설정·데이터 폴더(" + dir + ")는 보여 줄 수 없어요";
  };
  auto keys = [](const std::string& dir) {
    return "홈의 설정·키 폴더(" + dir + ")는 보여 줄 수 없어요";
  };
  // Holding a protected folder is enough here: go is refused because of go/bin inside it, and the
  // sentence names go/bin. <root> holds both the home and the settings, and the home's sentence
  // wins. The wording for relative paths and control characters differs from the kReason
  // constants, since these folders are not being chosen as a work folder.
  const struct {
    std::string dir;
    std::string why;  // "" : may be seen
  } cases[] = {
      {h + "/tools/my-mcp", ""},
      {h + "/proj/.venv", ""},
      {"/tmp/checkout/ui/web/e2e", ""},
      {h, whole},
      {h + "/tools/..", whole},
      {home.root().string(), whole},
      {"/", "컴퓨터의 맨 위 폴더(/)는 통째로 보여 줄 수 없어요"},
      {config + "/agent", own(config)},
      {(home.home() / "tools" / "to-config").string(), own(config)},
      {h + "/.ssh", keys(h + "/.ssh")},
      {h + "/.config/gh", keys(h + "/.config")},
      {h + "/go", keys(h + "/go/bin")},
      {run + "/bus", "세션의 실행 폴더(" + run + ")는 보여 줄 수 없어요"},
      {"tools", "/ 로 시작하는 전체 경로가 아니에요"},
      {h + "/to\nols", "폴더 이름에 줄바꿈 같은 제어 문자가 있어요"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableFolderRefusal(c.dir), c.why) << c.dir;
}

// The home folder and a folder holding the settings are skipped with nothing created in them.
TEST(OpenWorkspace, HomeAndTheSettingsHolderAreLeftUntouched) {
  testkit::TempConfigHome home;
  // Makes <root>/xdg exist, so that it cannot be skipped merely for being missing.
  fs::create_directories(home.dir());
  for (const fs::path& dir : {home.home(), home.root() / "xdg"}) {
    SCOPED_TRACE(dir.string());
    auto got = OpenWorkspace(Chosen(dir.string()), Agent());
    ASSERT_TRUE(got.skipped.has_value());
    // The default lies inside the home and is still accepted: the home is refused as a folder, not
    // everything below it.
    EXPECT_EQ(got.dir, (home.home() / "Dovrik" / "workspace").string());
    EXPECT_FALSE(fs::exists(dir / ".git"));
    EXPECT_FALSE(fs::exists(dir / "opencode.json"));
  }
}

// A refused folder is skipped before git or the agent's configuration touch it.
TEST(OpenWorkspace, ARefusedFolderIsLeftUntouched) {
  testkit::TempConfigHome home;
  // An existing, empty folder of the user's own, so the .git above it is the one thing that can
  // get it refused.
  fs::path inside_git = home.root() / "repo" / ".git" / "worktree";
  fs::create_directories(inside_git);
  auto got = OpenWorkspace(Chosen(inside_git.string()), Agent());
  ASSERT_TRUE(got.skipped.has_value());
  EXPECT_EQ(got.skipped->reason, "Git 저장소의 .git 폴더 안은 작업 폴더로 쓸 수 없어요");
  EXPECT_EQ(got.dir, (home.home() / "Dovrik" / "workspace").string());
  EXPECT_TRUE(fs::is_empty(inside_git));
}

// Another user's folder is refused the same way. Only root can lay one out: as root the case runs
// again as an unprivileged user, to whom a folder root made belongs to someone else.
TEST(OpenWorkspace, AnotherUsersFolderIsLeftUntouched) {
  // A value means this is the root process and the case has already run in the rerun; its outcome
  // is all that is left to report. The callback makes the foreign folder while still root.
  if (auto rerun = testkit::RerunUnprivileged(
          [](const fs::path& shared) { fs::create_directories(shared / "foreign"); })) {
    EXPECT_TRUE(*rerun);
    return;
  }
  // Reached by the unprivileged rerun and by an ordinary user's run alike; only the rerun has a
  // shared folder, so an empty path means there is nothing to test with.
  if (testkit::RerunShared().empty()) {
    GTEST_SKIP() << "only root can lay out another user's folder (as root the case reruns "
                    "unprivileged)";
  }
  fs::path foreign = testkit::RerunShared() / "foreign";
  testkit::TempConfigHome home;
  auto got = OpenWorkspace(Chosen(foreign.string()), Agent());
  ASSERT_TRUE(got.skipped.has_value());
  EXPECT_EQ(got.skipped->reason, "다른 사용자의 폴더라 작업 폴더로 쓸 수 없어요");
  EXPECT_EQ(got.dir, (home.home() / "Dovrik" / "workspace").string());
  EXPECT_TRUE(fs::is_empty(foreign));
}

// Both failures must be reported together: why the chosen folder was passed over, and why the
// default could not replace it.
TEST(OpenWorkspace, TheDefaultFailingIsTheError) {
  testkit::TempConfigHome home;
  // A plain file named Dovrik keeps Dovrik/workspace from being created beneath it.
  testkit::WriteFile(home.home() / "Dovrik", "a file where the folder belongs");
  auto got = OpenWorkspace(Chosen((home.root() / "gone").string()), Agent());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.error->message().starts_with("create workspace: ")) << got.error->message();
  ASSERT_TRUE(got.skipped.has_value());
  EXPECT_EQ(got.skipped->reason, kReasonMissing);

  // Comes last because the steps above need the home. Without one and with no folder chosen, no
  // path is left to create, which is an error of its own.
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(DefaultWorkspace(), "");
  EXPECT_THAT(EnsureWorkspace({}, Agent()), testkit::IsError("could not resolve a workspace path"));
}

// Also shows how EnsureWorkspace differs from OpenWorkspace: a chosen folder that is missing is
// created, parents included, rather than skipped for the default.
TEST(EnsureWorkspace, WithoutGitTheFolderHasNoRepository) {
  testkit::TempConfigHome home;
  // Points PATH at a folder that is never made, so no git can be found; that must not be an error.
  testkit::ScopedEnv path("PATH", (home.root() / "empty-bin").string());
  fs::path dir = home.root() / "a" / "b";
  ASSERT_THAT(EnsureWorkspace(Chosen(dir.string()), Agent()), testkit::IsOk());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".git"));
}

TEST(EnsureWorkspace, AnExistingRepositoryIsKept) {
  testkit::TempConfigHome home;
  fs::path dir = home.root() / "repo";
  fs::create_directories(dir / ".git");
  testkit::WriteFile(dir / ".git" / "marker", "mine");
  ASSERT_THAT(EnsureWorkspace(Chosen(dir.string()), Agent()), testkit::IsOk());
  // git init would have put a HEAD into this bare .git folder, so its absence proves that git was
  // not run. The marker alone would not, as git init leaves unknown files in place.
  EXPECT_FALSE(fs::exists(dir / ".git" / "HEAD"));
  EXPECT_EQ(testkit::ReadFile(dir / ".git" / "marker"), "mine");
}

// DefaultWorkspace does more than compute a path: the call itself renames the older folder, with
// everything in it.
TEST(DefaultWorkspace, TheOlderFolderMovesOnce) {
  testkit::TempConfigHome home;
  testkit::WriteFile(home.home() / "Quillmoor" / "workspace" / "notes.md", "old");
  EXPECT_EQ(DefaultWorkspace(), (home.home() / "Dovrik" / "workspace").string());
  EXPECT_EQ(testkit::ReadFile(home.home() / "Dovrik" / "workspace" / "notes.md"), "old");
  EXPECT_FALSE(fs::exists(home.home() / "Quillmoor"));
  // With both present nothing moves.
  testkit::WriteFile(home.home() / "Quillmoor" / "x", "y");
  // Called for its effect only. Dovrik exists since the first call, so the new Quillmoor must stay
  // where it is rather than replace or merge into it.
  DefaultWorkspace();
  EXPECT_TRUE(fs::exists(home.home() / "Quillmoor" / "x"));
}

}  // namespace
}  // namespace dovrik::workspace
