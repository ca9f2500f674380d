#include "checkpoint/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "base/thread_start.h"
#include "base/utf8.h"
#include "checkpoint/gitlock.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::checkpoint {
namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();

using testing::HasSubstr;
using testing::Not;
using testkit::TempDir;

// Plain git, as a user would run it, for setting up and inspecting the repositories.
std::string PlainGit(const fs::path& dir, std::vector<std::string> args) {
  platform::Command c;
  c.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir.string();
  auto r = platform::Run(kCtx, c);
  EXPECT_TRUE(r.has_value());
  return r ? r->out : "";
}

std::shared_ptr<Checkpointer> MustNew(const fs::path& dir) {
  auto c = Checkpointer::New(kCtx, dir.string());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

TEST(Checkpoint, NewChecksTheFolder) {
  TempDir t;
  auto missing = Checkpointer::New(kCtx, (t.path / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "checkpoint: repo dir: stat " + (t.path / "nope").string() +
                                           ": no such file or directory");
  testkit::WriteFile(t.path / "file", "x");
  auto file = Checkpointer::New(kCtx, (t.path / "file").string());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(),
            "checkpoint: " + (t.path / "file").string() + " is not a directory");
  EXPECT_FALSE(Checkpointer::Available(nullptr));
}

TEST(Checkpoint, WithoutGitAndGitArrivingLater) {
  TempDir t;
  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-dovrik", 1);
  EXPECT_FALSE(GitInstalled());
  auto c = Checkpointer::New(kCtx, t.path.string());
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE((*c)->Available());
  EXPECT_FALSE((*c)->Refresh(kCtx));
  EXPECT_FALSE(fs::exists(t.path / ".git"));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE((*c)->Refresh(kCtx));  // found now: the repository is made once
  EXPECT_TRUE((*c)->Available());
  EXPECT_TRUE(fs::exists(t.path / ".git"));
  EXPECT_TRUE((*c)->Baseline(kCtx, "t").has_value());
}

TEST(Checkpoint, ExistingRepositoryIsUsedUnchanged) {
  TempDir t;
  PlainGit(t.path, {"init", "-q"});
  testkit::WriteFile(t.path / "a.txt", "a\n");
  PlainGit(t.path, {"add", "-A"});
  PlainGit(t.path, {"commit", "-q", "-m", "user commit"});
  std::string before = PlainGit(t.path, {"rev-parse", "HEAD"});
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Available());
  EXPECT_TRUE(c->Refresh(kCtx));
  EXPECT_EQ(PlainGit(t.path, {"rev-parse", "HEAD"}), before);
  auto base = c->Baseline(kCtx, "t1");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(PlainGit(t.path, {"log", "--format=%s"}), "dovrik: baseline task t1\nuser commit\n");
}

TEST(Checkpoint, BaselineTurnsDiffAndRollback) {
  TempDir t;
  testkit::WriteFile(t.path / ".gitignore", "build/\n");
  testkit::WriteFile(t.path / "keep.txt", "one\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::exists(t.path / ".git"));

  auto base = c->Baseline(kCtx, "task");
  ASSERT_THAT(base, testkit::IsOk());
  EXPECT_EQ(base->size(), 40u);
  EXPECT_EQ(*base, *c->Head(kCtx));

  // An unchanged folder makes no commit: the turn's checkpoint is the last one, with an empty
  // diff.
  auto same = c->TurnEnd(kCtx, "task", 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *base);
  auto empty = c->Diff(kCtx, *base, *same);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(PlainGit(t.path, {"log", "-1", "--format=%s|%an"}),
            "dovrik: baseline task task|Dovrik\n");

  testkit::WriteFile(t.path / "keep.txt", "two\n");
  testkit::WriteFile(t.path / "한글.txt", "new\n");
  auto turn2 = c->TurnEnd(kCtx, "task", 2);
  ASSERT_TRUE(turn2.has_value());
  auto diff = c->Diff(kCtx, *same, *turn2);
  ASSERT_TRUE(diff.has_value());
  EXPECT_NE(diff->find("-one\n+two\n"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("b/한글.txt"), std::string::npos) << *diff;  // not quoted

  // After the turn: new untracked files and folders, a changed file, ignored build output.
  testkit::WriteFile(t.path / "keep.txt", "three\n");
  testkit::WriteFile(t.path / "stray.txt", "x");
  testkit::WriteFile(t.path / "newdir/deep/f.txt", "x");
  testkit::WriteFile(t.path / "build/out.o", "obj");
  ASSERT_THAT(c->Rollback(kCtx, *turn2), testkit::IsOk());
  EXPECT_EQ(testkit::ReadFile(t.path / "keep.txt"), "two\n");
  EXPECT_FALSE(fs::exists(t.path / "stray.txt"));
  EXPECT_FALSE(fs::exists(t.path / "newdir"));
  EXPECT_EQ(testkit::ReadFile(t.path / "build/out.o"), "obj");

  ASSERT_THAT(c->Rollback(kCtx, *base), testkit::IsOk());
  EXPECT_EQ(testkit::ReadFile(t.path / "keep.txt"), "one\n");
  EXPECT_FALSE(fs::exists(t.path / "한글.txt"));
}

// A turn's checkpoint is a new commit exactly when the folder differs from HEAD, however the
// difference came about, and its parent is HEAD wherever git keeps it.
TEST(Checkpoint, ATurnCommitsOnlyWhatDiffersFromHead) {
  TempDir t;
  testkit::WriteFile(t.path / "a.txt", "a\n");
  testkit::WriteFile(t.path / "b.txt", "b\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());
  struct Step {
    const char* name;
    std::function<void()> act;
    bool commits;
  };
  const Step steps[] = {
      {"a change staged by hand",
       [&] {
         testkit::WriteFile(t.path / "a.txt", "staged\n");
         PlainGit(t.path, {"add", "a.txt"});
       },
       true},
      {"a change undone",
       [&] {
         testkit::WriteFile(t.path / "a.txt", "undone\n");
         testkit::WriteFile(t.path / "a.txt", "staged\n");
       },
       false},
      {"a tracked file deleted", [&] { fs::remove(t.path / "b.txt"); }, true},
      {"only a key file forced into the index",
       [&] {
         testkit::WriteFile(t.path / ".env", "KEY=1\n");
         PlainGit(t.path, {"add", "-f", ".env"});
       },
       false},
      {"the user's own commit",
       [&] {
         testkit::WriteFile(t.path / "c.txt", "c\n");
         PlainGit(t.path, {"add", "c.txt"});
         PlainGit(t.path, {"commit", "-q", "-m", "user"});
       },
       false},
      {"a change with the refs packed",
       [&] {
         PlainGit(t.path, {"pack-refs", "--all"});
         testkit::WriteFile(t.path / "a.txt", "packed\n");
       },
       true},
  };
  std::int64_t turn = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = PlainGit(t.path, {"rev-parse", "HEAD"});
    step.act();
    const std::string head = PlainGit(t.path, {"rev-parse", "HEAD"});
    auto id = c->TurnEnd(kCtx, "t", ++turn);
    ASSERT_THAT(id, testkit::IsOk());
    EXPECT_EQ(*id + "\n", PlainGit(t.path, {"rev-parse", "HEAD"}));
    if (step.commits) {
      EXPECT_NE(*id + "\n", head);
      EXPECT_EQ(PlainGit(t.path, {"rev-parse", "HEAD^"}), head);
      EXPECT_EQ(PlainGit(t.path, {"status", "--porcelain", "--untracked-files=no"}), "");
    } else {
      EXPECT_EQ(*id + "\n", head) << "before the step: " << before;
    }
  }
  EXPECT_EQ(PlainGit(t.path, {"log", "--format=%s"}),
            "dovrik: task t turn 6\nuser\ndovrik: task t turn 3\ndovrik: task t turn 1\n"
            "dovrik: baseline task t\n");
}

TEST(Checkpoint, ReferencesMustBeVerifiedCommitIds) {
  TempDir t;
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_TRUE(base.has_value());

  auto e = c->Diff(kCtx, "", *base);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "checkpoint: diff endpoints required (from=\"\" to=\"" + *base + "\")");
  EXPECT_EQ(c->Rollback(kCtx, "").error().message(), "checkpoint: rollback target empty");

  fs::path planted = t.path / "planted";
  for (std::string bad :
       {std::string("HEAD"), std::string("HEAD~1"), "--output=" + planted.string(),
        std::string(40, 'a'), base->substr(0, 12)}) {
    EXPECT_FALSE(c->Diff(kCtx, bad, *base).has_value()) << bad;
    EXPECT_FALSE(c->Diff(kCtx, *base, bad).has_value()) << bad;
    EXPECT_FALSE(c->Rollback(kCtx, bad).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(planted));
  // A tree id is full hex and exists, but is no commit.
  std::string tree = PlainGit(t.path, {"rev-parse", *base + "^{tree}"});
  tree.pop_back();
  EXPECT_FALSE(c->Rollback(kCtx, tree).has_value());
  EXPECT_FALSE(c->Diff(kCtx, tree, *base).has_value());
  EXPECT_FALSE(c->Diff(kCtx, *base, tree).has_value());
}

TEST(Checkpoint, GitFailureCarriesItsOutput) {
  TempDir t;
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto head = c->Head(kCtx);  // no commit yet
  ASSERT_FALSE(head.has_value());
  const std::string& msg = head.error().message();
  EXPECT_TRUE(msg.starts_with("checkpoint: rev-parse: git rev-parse HEAD: exit status 128: "))
      << msg;
  EXPECT_NE(msg.find("HEAD"), std::string::npos);
  EXPECT_NE(msg.find("fatal:"), std::string::npos) << msg;
}

TEST(Checkpoint, PlantedProgramsNeverRun) {
  TempDir t;
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Baseline(kCtx, "t").has_value());
  fs::path marker = t.path.parent_path() / (t.path.filename().string() + "-ran");
  std::string script = "#!/bin/sh\necho \"$0\" >> " + marker.string() + "\ncat\n";
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "reference-transaction"}) {
    testkit::WriteFile(t.path / ".git/hooks" / hook, script);
    fs::permissions(t.path / ".git/hooks" / hook, fs::perms::owner_all);
  }
  testkit::WriteFile(t.path / "fsmon.sh", script);
  fs::permissions(t.path / "fsmon.sh", fs::perms::owner_all);
  PlainGit(t.path, {"config", "core.fsmonitor", (t.path / "fsmon.sh").string()});
  PlainGit(t.path, {"config", "filter.evil.clean", (t.path / "fsmon.sh").string()});
  PlainGit(t.path, {"config", "filter.evil.smudge", (t.path / "fsmon.sh").string()});
  PlainGit(t.path, {"config", "diff.evil.textconv", (t.path / "fsmon.sh").string()});
  testkit::WriteFile(t.path / ".gitattributes", "*.txt filter=evil diff=evil\n");
  testkit::WriteFile(t.path / "a.txt", "hello\n");

  // A plain git run shows the plants are live.
  PlainGit(t.path, {"status", "--short"});
  PlainGit(t.path, {"add", "-A"});
  PlainGit(t.path, {"reset", "-q"});
  ASSERT_TRUE(fs::exists(marker)) << "the planted programs should run under plain git";
  fs::remove(marker);

  auto turn = c->TurnEnd(kCtx, "t", 1);
  ASSERT_THAT(turn, testkit::IsOk());
  auto base = c->Baseline(kCtx, "t");
  ASSERT_TRUE(base.has_value());
  testkit::WriteFile(t.path / "a.txt", "changed\n");
  auto turn2 = c->TurnEnd(kCtx, "t", 2);
  ASSERT_TRUE(turn2.has_value());
  ASSERT_TRUE(c->Diff(kCtx, *turn, *turn2).has_value());
  ASSERT_THAT(c->Rollback(kCtx, *turn), testkit::IsOk());
  EXPECT_EQ(testkit::ReadFile(t.path / "a.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(marker)) << testkit::ReadFile(marker);
  fs::remove(marker);
}

TEST(Checkpoint, PlantedWorkTreeIsIgnored) {
  TempDir t;
  TempDir elsewhere;
  testkit::WriteFile(elsewhere.path / "precious.txt", "keep me");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_TRUE(base.has_value());
  PlainGit(t.path, {"config", "core.worktree", elsewhere.path.string()});
  ASSERT_THAT(c->Rollback(kCtx, *base), testkit::IsOk());
  EXPECT_TRUE(fs::exists(elsewhere.path / "precious.txt"));
}

TEST(Checkpoint, SecretFilesAreNeverCommitted) {
  TempDir t;
  testkit::WriteFile(t.path / ".env", "DEEPSEEK_API_KEY=sk-1\n");
  testkit::WriteFile(t.path / ".env.local", "X=1\n");
  testkit::WriteFile(t.path / ".env.example", "DEEPSEEK_API_KEY=\n");
  testkit::WriteFile(t.path / "opencode.json", "{}");
  testkit::WriteFile(t.path / "sub/.env", "Y=2\n");
  testkit::WriteFile(t.path / "sub/opencode.json", "{}");
  testkit::WriteFile(t.path / "main.go", "package main\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Baseline(kCtx, "t").has_value());
  EXPECT_EQ(PlainGit(t.path, {"ls-tree", "-r", "--name-only", "HEAD"}), ".env.example\nmain.go\n");
  // A work-tree .gitignore that re-includes them (it outranks info/exclude) changes nothing.
  testkit::WriteFile(t.path / ".gitignore", "!.env\n!opencode.json\n!.env.*\n");
  ASSERT_TRUE(c->TurnEnd(kCtx, "t", 1).has_value());
  EXPECT_EQ(PlainGit(t.path, {"ls-tree", "-r", "--name-only", "HEAD"}),
            ".env.example\n.gitignore\nmain.go\n");
  // The exclude block is written once.
  ASSERT_TRUE(c->TurnEnd(kCtx, "t", 2).has_value());
  std::string exclude = testkit::ReadFile(t.path / ".git/info/exclude");
  const std::string block =
      "# dovrik: files with secrets stay out of checkpoints\nopencode.json\n.env\n.env.*\n"
      "!.env.example\n";
  auto at = exclude.find(block);
  ASSERT_NE(at, std::string::npos) << exclude;
  EXPECT_EQ(at, exclude.rfind(block)) << exclude;
  // Rollback keeps the secret files: they are ignored, not untracked. Nor does the work folder it
  // keeps aside hold them: with nothing else changed, there is nothing to keep.
  auto saved = c->Rollback(kCtx, *c->Head(kCtx));
  ASSERT_THAT(saved, testkit::IsOk());
  EXPECT_EQ(*saved, "");
  EXPECT_TRUE(fs::exists(t.path / ".env"));
  EXPECT_TRUE(fs::exists(t.path / "opencode.json"));
}

// Key and credential files, known by name or by content, never reach a commit or a ref, whether
// a .gitignore lets them in or not; nor does a large new file. All stay where they are, also
// through a rollback, and the large one is named once per task.
TEST(Checkpoint, CredentialsAndLargeFilesStayOutAndInPlace) {
  TempDir t;
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n";
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"id_ed25519", pem},
      {".ssh/id_rsa", pem},
      {".aws/credentials", "[default]\naws_secret_access_key=x\n"},
      {".git-credentials", "https://u:p@host\n"},
      {".npmrc", "//registry/:_authToken=x\n"},
      {"server.pem", pem},
      {"service-account.json", R"({"type": "service_account", "private_key": "x"})"},
      {"config/id_ed25519", pem},
      {"notes/old.txt", pem},
      {"dovrik.launch.json", R"({"env": {"TOKEN": "x"}})"},
      // Kin the first list missed: a key after long text, PuTTY's, YAML's, a JSON Web Key, a
      // named environment file, a key copied as base64.
      {"notes/late.txt", std::string(70 << 10, 'a') + "\n" + pem},
      {"deploy.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n"},
      {"ci/deploy.yml", "name: ci\nprivate_key: |\n  b3BlbnNzaC1rZXktdjE\n"},
      {"keys/signing.json", R"({"kty": "EC", "crv": "P-256", "x": "f8", "y": "x_", "d": "jp"})"},
      {"prod.env", "DB_PASSWORD=x\n"},
      {"notes/key.b64", base::Base64Encode(pem)},
      // Clusters', clouds', signing, registry and sync tools' credential files, and a key with a
      // comment before it copied as base64.
      {"kubeconfig", "apiVersion: v1\nusers:\n- user:\n    token: x\n"},
      {"deploy/kube/config", "apiVersion: v1\n"},
      {"gcloud/application_default_credentials.json", R"({"refresh_token": "x"})"},
      {"android/release.keystore", "KEYSTORE"},
      {"android/app/upload.jks", "JKS"},
      {"android/keystore.properties", "storePassword=x\n"},
      {".cargo/credentials.toml", "[registry]\ntoken = \"x\"\n"},
      {"gh/hosts.yml", "github.com:\n    oauth_token: x\n"},
      {"rclone.conf", "[remote]\npass = x\n"},
      {".m2/settings.xml", "<settings><servers><server><password>x</password>"},
      {"backup/credentials", "token=x\n"},
      {"notes/commented-key.b64", base::Base64Encode("# ci key\n" + pem)},
  };
  for (const auto& [path, content] : secrets) testkit::WriteFile(t.path / path, content);
  testkit::WriteFile(t.path / "config/app.toml", "port = 1\n");
  testkit::WriteFile(t.path / "main.go", "package main\n");
  // A work-tree .gitignore that asks for everything changes nothing.
  testkit::WriteFile(t.path / ".gitignore", "!*\n");
  testkit::WriteFile(t.path / "big.bin", "");
  fs::resize_file(t.path / "big.bin", kCheckpointFileMax + 1);
  testkit::WriteFile(t.path / "fits.bin", std::string(4096, 'x'));
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_THAT(base, testkit::IsOk());
  EXPECT_EQ(PlainGit(t.path, {"ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitignore\nconfig/app.toml\nfits.bin\nmain.go\n");
  EXPECT_EQ(c->TakeLargeLeftOut(), std::vector<std::string>{"big.bin"});
  // Nor did git copy it into its objects.
  std::uintmax_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(t.path / ".git/objects")) {
    if (e.is_regular_file()) objects += e.file_size();
  }
  EXPECT_LT(objects, std::uintmax_t{1} << 20);

  testkit::WriteFile(t.path / "main.go", "package main // edited\n");
  ASSERT_THAT(c->TurnEnd(kCtx, "t", 1), testkit::IsOk());
  EXPECT_EQ(c->TakeLargeLeftOut(), std::vector<std::string>{}) << "named once per task";

  testkit::WriteFile(t.path / "main.go", "package main // again\n");
  testkit::WriteFile(t.path / "new.txt", "new\n");
  auto saved = c->Rollback(kCtx, *base);
  ASSERT_THAT(saved, testkit::IsOk());
  ASSERT_FALSE(saved->empty());
  EXPECT_EQ(PlainGit(t.path, {"show", *saved + ":new.txt"}), "new\n");
  EXPECT_EQ(testkit::ReadFile(t.path / "main.go"), "package main\n");
  EXPECT_FALSE(fs::exists(t.path / "new.txt"));
  for (const auto& [path, content] : secrets) {
    EXPECT_EQ(testkit::ReadFile(t.path / path), content) << path;
  }
  EXPECT_EQ(fs::file_size(t.path / "big.bin"), kCheckpointFileMax + 1);
  // No commit of any branch or ref names them.
  std::string all = PlainGit(t.path, {"log", "--all", "--name-only", "--format="});
  for (const auto& [path, content] : secrets) {
    EXPECT_EQ(all.find(path), std::string::npos) << path;
  }
  EXPECT_EQ(all.find("big.bin"), std::string::npos);
  // The baseline of the next task names the large file again.
  ASSERT_THAT(c->Baseline(kCtx, "u"), testkit::IsOk());
  EXPECT_EQ(c->TakeLargeLeftOut(), std::vector<std::string>{"big.bin"});
}

// A file git cannot read (a command's chmod 000) ends no checkpoint: the rest is taken, the file is
// named once per task and stays where it is, through a rollback too.
TEST(Checkpoint, AnUnreadableFileIsLeftOutAndNamedOnce) {
  // Root reads every file: the suite runs as an ordinary uid (AS_USER).
  ASSERT_NE(::geteuid(), 0u);
  TempDir t;
  testkit::WriteFile(t.path / "main.go", "package main\n");
  testkit::WriteFile(t.path / "nope", "CANARY-UNREADABLE\n");
  testkit::WriteFile(t.path / "sub" / "nope2", "x\n");
  fs::permissions(t.path / "nope", fs::perms::none);
  fs::permissions(t.path / "sub" / "nope2", fs::perms::none);
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_THAT(base, testkit::IsOk());
  EXPECT_EQ(PlainGit(t.path, {"ls-tree", "-r", "--name-only", "HEAD"}), "main.go\n");
  EXPECT_EQ(c->TakeUnreadableLeftOut(), (std::vector<std::string>{"nope", "sub/nope2"}));
  testkit::WriteFile(t.path / "main.go", "package main // edited\n");
  ASSERT_THAT(c->TurnEnd(kCtx, "t", 1), testkit::IsOk());
  EXPECT_EQ(PlainGit(t.path, {"show", "HEAD:main.go"}), "package main // edited\n");
  EXPECT_EQ(c->TakeUnreadableLeftOut(), std::vector<std::string>{}) << "named once per task";
  ASSERT_THAT(c->Rollback(kCtx, *base), testkit::IsOk());
  EXPECT_TRUE(fs::exists(t.path / "nope"));
  fs::permissions(t.path / "nope", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(t.path / "sub" / "nope2", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testkit::ReadFile(t.path / "nope"), "CANARY-UNREADABLE\n");
}

// A rollback resets the folder only once what it discards is saved: when the save fails, the
// folder stays as it is.
TEST(Checkpoint, ARollbackWhoseSaveFailsChangesNothing) {
  TempDir t;
  testkit::WriteFile(t.path / "keep.txt", "one\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_THAT(base, testkit::IsOk());
  testkit::WriteFile(t.path / "keep.txt", "edited\n");
  testkit::WriteFile(t.path / "src/new.txt", "new\n");
  // The save's own index cannot be made where a folder stands in its place.
  testkit::WriteFile(t.path / ".git/dovrik-rewind-index/x", "");
  auto saved = c->Rollback(kCtx, *base);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("checkpoint: save"), std::string::npos)
      << saved.error().message();
  EXPECT_EQ(testkit::ReadFile(t.path / "keep.txt"), "edited\n");
  EXPECT_EQ(testkit::ReadFile(t.path / "src/new.txt"), "new\n");
  EXPECT_EQ(PlainGit(t.path, {"for-each-ref", kSavedRefPrefix}), "");
}

// A rollback resets the folder, but what it discards stays within reach: a nested repository is
// left where it is with its history, and edits and new files since HEAD are committed on a ref of
// their own first. The user's index is not used for that.
TEST(Checkpoint, RollbackKeepsNestedRepositoriesAndSavesWhatItDiscards) {
  TempDir t;
  testkit::WriteFile(t.path / ".gitignore", "build/\n");
  testkit::WriteFile(t.path / "keep.txt", "one\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_THAT(base, testkit::IsOk());
  testkit::WriteFile(t.path / "keep.txt", "edited\n");
  ASSERT_THAT(c->TurnEnd(kCtx, "t", 1), testkit::IsOk());
  // After the last checkpoint: an edit, a new file, a nested repository with a commit of its own,
  // build output and a secret file.
  testkit::WriteFile(t.path / "keep.txt", "edited again\n");
  testkit::WriteFile(t.path / "src/new.txt", "new\n");
  testkit::WriteFile(t.path / "nested/lib.txt", "lib\n");
  PlainGit(t.path / "nested", {"init", "-q"});
  PlainGit(t.path / "nested", {"add", "-A"});
  PlainGit(t.path / "nested", {"commit", "-q", "-m", "unpushed work"});
  testkit::WriteFile(t.path / "build/out.o", "obj");
  testkit::WriteFile(t.path / ".env", "KEY=sk-1\n");
  const std::string index_before = testkit::ReadFile(t.path / ".git/index");

  auto saved = c->Rollback(kCtx, *base);
  ASSERT_THAT(saved, testkit::IsOk());
  EXPECT_EQ(testkit::ReadFile(t.path / "keep.txt"), "one\n");
  EXPECT_FALSE(fs::exists(t.path / "src/new.txt"));
  EXPECT_EQ(PlainGit(t.path / "nested", {"log", "--format=%s"}), "unpushed work\n");
  EXPECT_EQ(testkit::ReadFile(t.path / "nested/lib.txt"), "lib\n");
  EXPECT_EQ(testkit::ReadFile(t.path / "build/out.o"), "obj");
  EXPECT_TRUE(fs::exists(t.path / ".env"));

  ASSERT_TRUE(saved->starts_with(kSavedRefPrefix)) << *saved;
  EXPECT_EQ(PlainGit(t.path, {"show", *saved + ":keep.txt"}), "edited again\n");
  EXPECT_EQ(PlainGit(t.path, {"show", *saved + ":src/new.txt"}), "new\n");
  EXPECT_EQ(PlainGit(t.path, {"ls-tree", "--name-only", *saved, "--", ".env", "build"}), "");
  // Its parent is the last checkpoint, so the turns after the target stay reachable too.
  EXPECT_EQ(PlainGit(t.path, {"log", "-1", "--format=%s", *saved + "^"}),
            "dovrik: task t turn 1\n");
  EXPECT_NE(SavedNote(*saved).find("git checkout " + *saved + " -- "), std::string::npos);
  // Getting a file back is what the note says.
  PlainGit(t.path, {"checkout", *saved, "--", "src/new.txt"});
  EXPECT_EQ(testkit::ReadFile(t.path / "src/new.txt"), "new\n");
  EXPECT_NE(index_before, "");
  EXPECT_FALSE(fs::exists(t.path / ".git/dovrik-rewind-index"));
}

// A system out of threads still gets its checkpoints: the pieces meant to run side by side run
// one after another.
TEST(Checkpoint, ATurnIsCheckpointedWhenNoThreadCanBeStarted) {
  TempDir t;
  testkit::WriteFile(t.path / "a.txt", "a\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_THAT(base, testkit::IsOk());
  testkit::WriteFile(t.path / "a.txt", "b\n");
  testkit::WriteFile(t.path / ".env", "KEY=secret\n");
  base::ThreadStartsFailForTests no_threads;
  auto turn = c->TurnEnd(kCtx, "t", 1);
  ASSERT_THAT(turn, testkit::IsOk());
  EXPECT_NE(*turn, *base);
  EXPECT_EQ(PlainGit(t.path, {"show", *turn + ":a.txt"}), "b\n");
  // The secret file stays out as ever: the look for it ran too.
  EXPECT_EQ(PlainGit(t.path, {"ls-tree", "--name-only", *turn}), "a.txt\n");
}

// A crash can leave git's index lock behind; the next checkpoint (or the start) removes it. A lock
// that a running git holds (here a commit waiting for its editor) stays, and the error says why.
TEST(Checkpoint, StaleIndexLockGoesALiveOneIsReported) {
  TempDir t;
  testkit::WriteFile(t.path / "a.txt", "a\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());
  const fs::path lock = t.path / ".git/index.lock";

  testkit::WriteFile(lock, "");
  testkit::WriteFile(t.path / "a.txt", "b\n");
  auto turn = c->TurnEnd(kCtx, "t", 1);
  ASSERT_THAT(turn, testkit::IsOk());
  EXPECT_EQ(PlainGit(t.path, {"show", *turn + ":a.txt"}), "b\n");
  EXPECT_FALSE(fs::exists(lock));

  testkit::WriteFile(lock, "");
  auto again = MustNew(t.path);  // at start
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(lock));

  // The user's own commit -a, which holds the lock while its editor is open.
  testkit::WriteFile(t.path / "a.txt", "c\n");
  PlainGit(t.path, {"add", "a.txt"});
  platform::Command commit;
  commit.argv = {
      "git",    "-c", "user.name=t", "-c", "user.email=t@t", "-c", "core.editor=sleep 60 #",
      "commit", "-a"};
  commit.dir = t.path.string();
  commit.output = platform::Output::kDiscard;
  auto user = platform::Child::Start(commit);
  ASSERT_THAT(user, testkit::IsOk());
  ASSERT_TRUE(testkit::WaitUntil([&] { return fs::exists(lock); }));
  auto busy = c->TurnEnd(kCtx, "t", 2);
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().message().find("잠금 파일 " + lock.string()), std::string::npos)
      << busy.error().message();
  EXPECT_NE(busy.error().message().find("끝난 뒤 다시 해 주세요"), std::string::npos);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(c->Rollback(kCtx, *turn).has_value());
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(testkit::ReadFile(t.path / "a.txt"), "c\n");
}

// A lock held open by a program that is not git and runs outside the repository (an editor's
// plugin, a backup tool) is found by the open file alone: it stays while held, and goes once the
// holder is gone or holds another file.
TEST(Checkpoint, ALockHeldOpenFromElsewhereStays) {
  TempDir t;
  testkit::WriteFile(t.path / "a.txt", "a\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  const std::string tree = t.path.string(), git_dir = (t.path / ".git").string();
  const std::string lock = git_dir + "/index.lock";
  struct Case {
    const char* name;
    std::string held;  // what the program keeps open
    bool stays;
  } cases[] = {
      {"the lock itself", lock, true},
      {"another file of the repository", git_dir + "/HEAD", false},
  };
  for (const auto& k : cases) {
    testkit::WriteFile(lock, "");
    platform::Command cmd;
    // sh opens the file and becomes sleep, which keeps it open under a name that is not git's.
    cmd.argv = {"sh", "-c", "exec 3<\"$1\"; exec sleep 60", "sh", k.held};
    cmd.dir = "/";
    cmd.output = platform::Output::kDiscard;
    auto holder = platform::Child::Start(cmd);
    ASSERT_THAT(holder, testkit::IsOk()) << k.name;
    const std::string fd3 = "/proc/" + std::to_string((*holder)->pid()) + "/fd/3";
    ASSERT_TRUE(testkit::WaitUntil([&] {
      auto comm = base::ReadFileLimited("/proc/" + std::to_string((*holder)->pid()) + "/comm", 64);
      return fs::exists(fd3) && comm && base::TrimSpace(*comm) == "sleep";
    })) << k.name;
    auto st = ClearStaleLock(lock, tree, git_dir);
    EXPECT_EQ(st.has_value(), !k.stays) << k.name;
    EXPECT_EQ(fs::exists(lock), k.stays) << k.name;
    if (k.stays) {
      EXPECT_NE(st.error().message().find(fmt::format("pid {}", (*holder)->pid())),
                std::string::npos)
          << st.error().message();
    }
    (*holder)->Kill();
    (void)(*holder)->Wait(std::nullopt);
    // Once the holder is gone the lock is stale.
    EXPECT_THAT(ClearStaleLock(lock, tree, git_dir), testkit::IsOk()) << k.name;
    EXPECT_FALSE(fs::exists(lock)) << k.name;
  }
}

// A git killed while it wrote a ref (a stop or a crash in the middle of a commit) leaves HEAD.lock
// or a ref's lock, not only the index's; every one that no git holds goes before the checkpoint.
TEST(Checkpoint, StaleRefLocksGoToo) {
  TempDir t;
  testkit::WriteFile(t.path / "a.txt", "a\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());
  const std::string branch(base::TrimSpace(PlainGit(t.path, {"symbolic-ref", "--short", "HEAD"})));
  const fs::path locks[] = {t.path / ".git/HEAD.lock", t.path / ".git/packed-refs.lock",
                            t.path / ".git/refs/heads" / (branch + ".lock"),
                            t.path / ".git/refs/dovrik/rewind/x.lock"};
  for (const auto& lock : locks) testkit::WriteFile(lock, "");

  testkit::WriteFile(t.path / "a.txt", "b\n");
  auto turn = c->TurnEnd(kCtx, "t", 1);
  ASSERT_THAT(turn, testkit::IsOk());
  EXPECT_EQ(PlainGit(t.path, {"show", *turn + ":a.txt"}), "b\n");
  for (const auto& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
}

// A stop that comes while a checkpoint's commit runs lets the commit finish, so no lock stays
// behind to refuse every later checkpoint; the next checkpoint then works as ever.
TEST(Checkpoint, AStopDuringACommitLeavesNoLock) {
  TempDir t;
  TempDir bin;
  auto real = platform::LookPath("git");
  ASSERT_TRUE(real.has_value());
  const fs::path started = bin.path / "commit-started";
  // A slow commit that holds HEAD's lock while it works, as git does while it moves the branch:
  // killed in the middle, it leaves the lock behind.
  const fs::path head_lock = t.path / ".git/HEAD.lock";
  testkit::WriteFile(bin.path / "git",
                     "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = commit ] && { : > '" +
                         head_lock.string() + "'; : > '" + started.string() +
                         "'; sleep 1; rm -f '" + head_lock.string() + "'; }; done\nexec '" + *real +
                         "' \"$@\"\n");
  fs::permissions(bin.path / "git", fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", bin.path.string() + ":" + std::getenv("PATH"));

  testkit::WriteFile(t.path / "a.txt", "a\n");
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread stopper([&, cancel = cancel] {
    testkit::WaitUntil([&] { return fs::exists(started); });
    cancel();
  });
  auto base = c->Baseline(ctx, "t");
  stopper.join();
  ASSERT_TRUE(fs::exists(started));
  EXPECT_THAT(base, testkit::IsOk());
  for (const char* lock : {".git/index.lock", ".git/HEAD.lock"})
    EXPECT_FALSE(fs::exists(t.path / lock)) << lock;
  EXPECT_EQ(PlainGit(t.path, {"log", "--format=%s"}), "dovrik: baseline task t\n");

  // A stop before a checkpoint begins takes effect at once: nothing is added or committed.
  testkit::WriteFile(t.path / "a.txt", "b\n");
  EXPECT_FALSE(c->TurnEnd(ctx, "t", 1).has_value());
  EXPECT_EQ(PlainGit(t.path, {"status", "--porcelain"}), " M a.txt\n");
  ASSERT_THAT(c->TurnEnd(kCtx, "t", 1), testkit::IsOk());
}

// However a secret file reaches the index (staged by hand before the checkpoint, let in by a
// .gitignore, under a name git has to quote), a new one stays out and a tracked one keeps what
// the rules say; a name that only looks like one is committed.
TEST(Checkpoint, SecretFilesReachingTheIndexAnyWay) {
  struct Case {
    const char* name;
    std::string path;
    bool tracked = false;  // committed by the user before the checkpoint
    bool staged = false;   // git add -f after the change, as an agent could
    std::string in_head;   // the file in the checkpoint; empty: absent
  };
  const Case cases[] = {
      {.name = "new, staged by hand", .path = ".env", .staged = true},
      {.name = "new, nested, staged by hand", .path = "deep/opencode.json", .staged = true},
      {.name = "new, quoted name", .path = "q\"x/.env.local"},
      {.name = "tracked, changed", .path = ".env", .tracked = true, .in_head = "changed\n"},
      {.name = "tracked agent config, staged by hand",
       .path = "opencode.json",
       .tracked = true,
       .staged = true,
       .in_head = "user\n"},
      {.name = "look-alike", .path = "notes.envelope", .in_head = "changed\n"},
  };
  for (const auto& tc : cases) {
    TempDir t;
    testkit::WriteFile(t.path / ".gitignore", "!.env\n!.env.*\n!opencode.json\n");
    testkit::WriteFile(t.path / "main.go", "package main\n");
    PlainGit(t.path, {"init", "-q"});
    if (tc.tracked) {
      testkit::WriteFile(t.path / tc.path, "user\n");
      PlainGit(t.path, {"add", "-f", "--", tc.path});
    }
    PlainGit(t.path, {"add", "main.go"});
    PlainGit(t.path, {"commit", "-q", "-m", "user"});
    auto c = MustNew(t.path);
    ASSERT_TRUE(c);
    ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());
    testkit::WriteFile(t.path / tc.path, "changed\n");
    if (tc.staged) PlainGit(t.path, {"add", "-f", "--", tc.path});
    ASSERT_THAT(c->TurnEnd(kCtx, "t", 1), testkit::IsOk());
    if (tc.in_head.empty()) {
      EXPECT_EQ(PlainGit(t.path, {"ls-tree", "-r", "--name-only", "HEAD", "--", tc.path}), "")
          << tc.name;
    } else {
      EXPECT_EQ(PlainGit(t.path, {"show", "HEAD:" + tc.path}), tc.in_head) << tc.name;
    }
    EXPECT_EQ(testkit::ReadFile(t.path / tc.path), "changed\n") << tc.name;
  }
}

// A repository that already tracks opencode.json never gets the keys written into it later.
TEST(Checkpoint, TrackedAgentConfigurationKeepsItsCommittedVersion) {
  TempDir t;
  testkit::WriteFile(t.path / "opencode.json", "{}\n");
  testkit::WriteFile(t.path / "sub/opencode.json", "{\"a\":1}\n");
  PlainGit(t.path, {"init", "-q"});
  PlainGit(t.path, {"add", "-f", "opencode.json", "sub/opencode.json"});
  PlainGit(t.path, {"commit", "-q", "-m", "user config"});
  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());
  testkit::WriteFile(t.path / "opencode.json", "{\"apiKey\":\"sk-secret-1\"}\n");
  testkit::WriteFile(t.path / "sub/opencode.json", "{\"apiKey\":\"sk-secret-2\"}\n");
  testkit::WriteFile(t.path / "main.go", "package main\n");
  ASSERT_THAT(c->TurnEnd(kCtx, "t", 1), testkit::IsOk());
  EXPECT_EQ(PlainGit(t.path, {"show", "HEAD:opencode.json"}), "{}\n");
  EXPECT_EQ(PlainGit(t.path, {"show", "HEAD:sub/opencode.json"}), "{\"a\":1}\n");
  EXPECT_EQ(PlainGit(t.path, {"show", "HEAD:main.go"}), "package main\n");
  // The key stays in the work tree for the agent.
  EXPECT_EQ(testkit::ReadFile(t.path / "opencode.json"), "{\"apiKey\":\"sk-secret-1\"}\n");
}

// git sees none of our secrets and no system-wide configuration: a wrapper found first on PATH
// records the environment each git run gets.
TEST(Checkpoint, GitRunsWithTheScrubbedEnvironment) {
  TempDir t;
  TempDir bin;
  auto real = platform::LookPath("git");
  ASSERT_TRUE(real.has_value());
  fs::path record = bin.path / "env.txt";
  testkit::WriteFile(bin.path / "git", "#!/bin/sh\nenv >> '" + record.string() +
                                           "'\necho ---- >> '" + record.string() + "'\nexec '" +
                                           *real + "' \"$@\"\n");
  fs::permissions(bin.path / "git", fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", bin.path.string() + ":" + std::getenv("PATH"));
  testkit::ScopedEnv key("DEEPSEEK_API_KEY", "sk-env-secret-4242");
  testkit::ScopedEnv token("GITHUB_TOKEN", "ghp-env-secret-4242");
  testkit::ScopedEnv gitdir("GIT_DIR", (t.path / "elsewhere").string());
  testkit::ScopedEnv plain("DOVRIK_PLAIN_VARIABLE", "kept");

  auto c = MustNew(t.path);
  ASSERT_TRUE(c);
  testkit::WriteFile(t.path / "a.txt", "a\n");
  ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());

  std::string seen = testkit::ReadFile(record);
  ASSERT_NE(seen.find("----"), std::string::npos) << "git did not run through the wrapper";
  EXPECT_EQ(seen.find("env-secret-4242"), std::string::npos);
  EXPECT_EQ(seen.find("GIT_DIR="), std::string::npos);
  EXPECT_NE(seen.find("DOVRIK_PLAIN_VARIABLE=kept"), std::string::npos);
  // Every run, not only some, carries the settings.
  std::size_t runs = 0, nosystem = 0;
  for (std::size_t at = 0; (at = seen.find("----", at)) != std::string::npos; at += 4) ++runs;
  for (std::size_t at = 0; (at = seen.find("GIT_CONFIG_NOSYSTEM=1\n", at)) != std::string::npos;
       ++at) {
    ++nosystem;
  }
  EXPECT_EQ(nosystem, runs);
}

// A turn's diff read beside its commit, from the index, is the diff between the two commits:
// changed, new, removed and newly executable files, secret files in neither. Whoever hears the
// commit hears it before the diff is in. A file staged by hand since the last checkpoint (ignored,
// added by force) is the turn's work even when nothing else changed.
TEST(Checkpoint, ATurnsDiffReadBesideItsCommitIsTheDiffBetweenItsCommits) {
  TempDir t;
  testkit::WriteFile(t.path / ".gitignore", "*.log\n");
  testkit::WriteFile(t.path / "kept.txt", "one\n");
  testkit::WriteFile(t.path / "gone.txt", "bye\n");
  testkit::WriteFile(t.path / "run.sh", "echo hi\n");
  auto c = MustNew(t.path);
  auto base = c->Baseline(kCtx, "t");
  ASSERT_THAT(base, testkit::IsOk());
  testkit::WriteFile(t.path / "kept.txt", "one\ntwo\n");
  testkit::WriteFile(t.path / "new dir/new.txt", "new\n");
  fs::remove(t.path / "gone.txt");
  fs::permissions(t.path / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  testkit::WriteFile(t.path / ".env", "KEY=secret\n");
  std::vector<std::string> heard;
  auto turn =
      c->TurnEndWithDiff(kCtx, "t", 1, *base, [&](const std::string& id) { heard.push_back(id); });
  ASSERT_THAT(turn, testkit::IsOk());
  EXPECT_EQ(heard, std::vector<std::string>{turn->commit});
  ASSERT_THAT(turn->diff, testkit::IsOk());
  auto between = c->Diff(kCtx, *base, turn->commit);
  ASSERT_THAT(between, testkit::IsOk());
  EXPECT_EQ(*turn->diff, *between);
  for (const char* name : {"kept.txt", "new dir/new.txt", "gone.txt", "run.sh"}) {
    EXPECT_THAT(*turn->diff, HasSubstr(name));
  }
  EXPECT_THAT(*turn->diff, Not(HasSubstr(".env")));

  auto same = c->TurnEndWithDiff(kCtx, "t", 2, turn->commit);
  ASSERT_THAT(same, testkit::IsOk());
  EXPECT_EQ(same->commit, turn->commit);
  EXPECT_EQ(same->diff.value_or("?"), "");

  testkit::WriteFile(t.path / "forced.log", "staged by hand\n");
  PlainGit(t.path, {"add", "-f", "forced.log"});
  auto forced = c->TurnEndWithDiff(kCtx, "t", 3, turn->commit);
  ASSERT_THAT(forced, testkit::IsOk());
  EXPECT_NE(forced->commit, turn->commit);
  EXPECT_THAT(forced->diff.value_or(""), HasSubstr("forced.log"));
  EXPECT_EQ(PlainGit(t.path, {"show", "--format=", "--name-only", "HEAD"}), "forced.log\n");
  EXPECT_THAT(c->TurnEndWithDiff(kCtx, "t", 4, "HEAD")->diff,
              testkit::IsError("checkpoint: not a commit id: \"HEAD\""));
}

// The repository's folders are not asked of git again at every task, yet a repository moved away
// between tasks, a link file left in its place, is found where it went.
TEST(Checkpoint, ARepositoryMovedBetweenTasksIsFoundWhereItWent) {
  TempDir t;
  const fs::path work = t.path / "work";
  fs::create_directories(work);
  testkit::WriteFile(work / "a.txt", "a\n");
  auto c = MustNew(work);
  ASSERT_TRUE(c->Refresh(kCtx));
  ASSERT_THAT(c->Baseline(kCtx, "t1"), testkit::IsOk());
  ASSERT_TRUE(c->Refresh(kCtx));
  ASSERT_THAT(c->Baseline(kCtx, "t2"), testkit::IsOk());

  fs::rename(work / ".git", t.path / "moved.git");
  testkit::WriteFile(work / ".git", "gitdir: " + (t.path / "moved.git").string() + "\n");
  testkit::WriteFile(work / "b.txt", "b\n");
  ASSERT_TRUE(c->Refresh(kCtx));
  auto base = c->Baseline(kCtx, "t3");
  ASSERT_THAT(base, testkit::IsOk());
  EXPECT_EQ(PlainGit(work, {"log", "--format=%s"}),
            "dovrik: baseline task t3\ndovrik: baseline task t2\ndovrik: baseline task t1\n");
  EXPECT_EQ(PlainGit(work, {"rev-parse", "HEAD"}), *base + "\n");
  EXPECT_EQ(PlainGit(work, {"show", "--format=", "--name-only", "HEAD"}), "b.txt\n");
  EXPECT_TRUE(fs::is_regular_file(work / ".git"));
}

// Checkpoints leave git's upkeep alone, however many objects they add; Upkeep lets git do it,
// here made to work at once instead of in the background.
TEST(Checkpoint, UpkeepIsLeftToItsOwnRun) {
  TempDir t;
  PlainGit(t.path, {"init", "-q"});
  // Git guesses the loose objects from those under objects/17: these two contents' blobs are
  // there, more than the lowest limit allows.
  PlainGit(t.path, {"config", "gc.auto", "1"});
  PlainGit(t.path, {"config", "gc.autoDetach", "false"});
  auto c = MustNew(t.path);
  ASSERT_TRUE(c->Refresh(kCtx));
  ASSERT_THAT(c->Baseline(kCtx, "t"), testkit::IsOk());
  int turn = 0;
  for (const char* content : {"upkeep 127\n", "upkeep 225\n"}) {
    ++turn;
    testkit::WriteFile(t.path / ("f" + std::to_string(turn) + ".txt"), content);
    ASSERT_THAT(c->TurnEnd(kCtx, "t", turn), testkit::IsOk());
  }
  auto loose = [&] {
    std::string counted = PlainGit(t.path, {"count-objects"});  // "N objects, M kilobytes"
    return std::atoi(counted.c_str());
  };
  ASSERT_TRUE(fs::exists(t.path / ".git/objects/17/93a3c43f1692ceb9ec07fcf4e6f45f6aba1ba3"));
  EXPECT_GT(loose(), 2);
  c->Upkeep(kCtx);
  EXPECT_EQ(loose(), 0);
}

}  // namespace
}  // namespace dovrik::checkpoint
