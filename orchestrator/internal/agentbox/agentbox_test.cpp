#include "agentbox/agentbox.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "agentbox/egress_proxy.h"
#include "agentbox/git_config_view.h"
#include "agentbox/server_network.h"
#include "agentbox/shell_names.h"
#include "agentbox/toolchain_masks.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/owned_fd.h"
#include "platform/process.h"
#include "testkit/abstract_listener.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/loopback_server.h"
#include "testkit/net.h"
#include "testkit/npm_registry.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::agentbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the box's folders are tested from: outside /tmp and outside the home, which the box covers
// with folders of its own, so that what it hides is looked for where it really lies. Under root
// scripts/as-user names one the test's uid may write; otherwise a folder of the build tree.
fs::path OutsideTmp() {
  if (const char* d = std::getenv("DOVRIK_TEST_OUTSIDE_TMP"); d != nullptr && *d == '/') return d;
  const fs::path p = fs::path(DOVRIK_BINARY_DIR) / "test-folders";
  fs::create_directories(p);
  return p;
}

// A work folder with secrets in it, Dovrik's folder beside it with the agent's configuration
// inside, and the agent's data folder, as a user's machine has them.
struct Machine {
  testkit::TempDir root{"dovrik-box-", OutsideTmp()};
  fs::path work = root.path / "work";
  fs::path dovrik = root.path / "config" / "dovrik";
  fs::path agent_config = dovrik / "agent";
  fs::path agent_data = root.path / "data" / "opencode";
  Layout layout;

  // Where the agent finds its configuration in the box.
  fs::path AgentSees() const { return fs::path(layout.agent_config_dir) / "opencode.json"; }

  Machine() {
    fs::create_directories(work / "sub");
    fs::create_directories(dovrik);
    testkit::WriteFile(dovrik / "secret.key", "DOVRIK-KEY");
    testkit::WriteFile(dovrik / "settings.json", "{\"key\":\"SEALED\"}");
    testkit::WriteFile(work / ".env", "API_KEY=CANARY-ENV\n");
    testkit::WriteFile(work / "sub" / "id_rsa", "CANARY-RSA\n");
    testkit::WriteFile(work / "notes.txt",
                       "-----BEGIN PRIVATE KEY-----\nCANARY-PEM\n-----END PRIVATE KEY-----\n");
    testkit::WriteFile(work / "main.c", "int main(void) { return 0; }\n");
    testkit::WriteFile(work / "opencode.json", "{\"token\":\"CANARY-OLD-CONFIG\"}");
    testkit::WriteFile(agent_config / "opencode" / "opencode.json",
                       "{\"token\":\"CANARY-AGENT-TOKEN\"}");
    layout.work_folder = work.string();
    layout.hidden_dirs = {dovrik.string()};
    layout.agent_dirs = {agent_data.string()};
    layout.agent_config_home = agent_config.string();
    layout.agent_config_dir = (root.path / "config" / "opencode").string();
    // The user's own, as running the agent outside Dovrik leaves it (see
    // TheBoxIsMadeWhereverTheSessionsFoldersLie for a session without it).
    fs::create_directories(layout.agent_config_dir);
    layout.masked_files = CredentialFiles(work.string());
  }
};

// The masks take the one list of credential files: every kind of its rows is masked, the
// ordinary files beside them are not.
TEST(AgentBoxMasks, TakeEveryKindOfCredentialRow) {
  testkit::TempDir t;
  const struct {
    std::string rel;
    std::string content;
    bool masked;
  } cases[] = {
      {"android/app/upload.jks", "JKS", true},
      {"android/release.keystore", "KEYSTORE", true},
      {"android/keystore.properties", "storePassword=x\n", true},
      {"kubeconfig", "apiVersion: v1\n", true},
      {"deploy/kube/config", "apiVersion: v1\n", true},
      {"gcloud/application_default_credentials.json", "{}", true},
      {"home/.cargo/credentials.toml", "token = \"x\"\n", true},
      {"home/.config/gh/hosts.yml", "oauth_token: x\n", true},
      {"rclone.conf", "pass = x\n", true},
      {"home/.m2/settings.xml", "<settings/>", true},
      {"backup/credentials", "token=x\n", true},
      {"notes/key.b64", base::Base64Encode("# ci key\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n"),
       true},
      {"notes/late.txt", "see below\n\n-----BEGIN EC PRIVATE KEY-----\nMHcC\n", true},
      {"deploy/kube/deployment.yaml", "kind: Deployment\n", false},
      {"home/.cargo/config.toml", "[build]\n", false},
      {"android/app/build.gradle", "android {}\n", false},
      {"notes/readme.b64", base::Base64Encode("# notes\n-----BEGIN CERTIFICATE-----\n"), false},
  };
  for (const auto& c : cases) testkit::WriteFile(t.path / c.rel, c.content);
  auto masked = CredentialFiles(t.path.string());
  for (const auto& c : cases) {
    bool found = std::find(masked.begin(), masked.end(), (t.path / c.rel).string()) != masked.end();
    EXPECT_EQ(found, c.masked) << c.rel;
  }
}

// Runs a shell script as the agent would run in its box; the password is in its environment as
// it is in the agent's.
platform::RunResult InBox(const Layout& layout, const std::string& script,
                          const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                  "OPENCODE_SERVER_PASSWORD=CANARY-PASSWORD"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::Command cmd{.argv = AgentArgv(layout, {"/bin/sh", "-c", script}),
                        .env = env,
                        .dir = layout.work_folder,
                        .output = platform::Output::kMerged};
  auto ran = platform::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(ran.has_value());
  return ran ? *ran : platform::RunResult{};
}

// Runs a box of the folder's code (a check's or a dev server's argv) in dir, as Dovrik starts one.
platform::RunResult InFolderBox(std::vector<std::string> argv, const std::string& dir,
                                const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto ran = platform::Run(base::Context::Background(),
                           platform::Command{.argv = std::move(argv),
                                             .env = std::move(env),
                                             .dir = dir,
                                             .output = platform::Output::kMerged});
  EXPECT_TRUE(ran.has_value());
  return ran ? *ran : platform::RunResult{};
}

class AgentBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = Available(); !st) GTEST_SKIP() << "no sandbox here: " << st.error().message();
  }
};

TEST_F(AgentBox, CredentialFilesAreFoundByNameAndByContent) {
  Machine m;
  std::vector<std::string> want = {(m.work / ".env").string(), (m.work / "notes.txt").string(),
                                   (m.work / "opencode.json").string(),
                                   (m.work / "sub" / "id_rsa").string()};
  auto got = m.layout.masked_files;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(AgentBox, TheAgentSeesItsFolderButNotDovriksSecretsOrProcesses) {
  Machine m;
  // Dovrik's own environment, as the orchestrator's process shows it in /proc.
  testkit::ScopedEnv host("DOVRIK_HOST_CANARY", "CANARY-HOST-ENV");
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  auto ran =
      InBox(m.layout, "cat .env sub/id_rsa notes.txt; cat " + (m.dovrik / "secret.key").string() +
                          "; cat /proc/*/environ | tr '\\0' '\\n' | grep -v CANARY-PASSWORD;"
                          " ls " +
                          m.dovrik.string() +
                          " | wc -l; echo ok > written.txt;"
                          " touch /usr/dovrik-x 2>/dev/null || echo readonly; cat main.c;"
                          " cat opencode.json " +
                          m.AgentSees().string() + "; echo x > " +
                          (m.AgentSees().parent_path() / "plugin.js").string() +
                          " 2>/dev/null || echo config-readonly");
  RemoveShell(m.layout);
  for (const char* secret : {"CANARY-ENV", "CANARY-RSA", "CANARY-PEM", "DOVRIK-KEY",
                             "CANARY-HOST-ENV", "CANARY-OLD-CONFIG"}) {
    EXPECT_EQ(ran.out.find(secret), std::string::npos) << secret << "\n" << ran.out;
  }
  EXPECT_NE(ran.out.find("readonly"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("int main"), std::string::npos) << ran.out;
  // The agent reads its own configuration in Dovrik's folder, and cannot change it; its commands
  // cannot read it (below).
  EXPECT_NE(ran.out.find("CANARY-AGENT-TOKEN"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("config-readonly"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(m.agent_config / "opencode" / "plugin.js"));
  EXPECT_EQ(testkit::ReadFile(m.work / "written.txt"), "ok\n");
  EXPECT_EQ(testkit::ReadFile(m.work / ".env"), "API_KEY=CANARY-ENV\n");  // masked, not changed
}

TEST_F(AgentBox, TheAgentsCommandsSeeNeitherItsPasswordNorItsDataNorItsConfiguration) {
  Machine m;
  fs::create_directories(m.agent_data);
  testkit::WriteFile(m.agent_data / "opencode.db", "CANARY-DATABASE");
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  // What a model's command would try: the environment, every process's, the agent's database
  // and configuration, a glob and a search over the folder.
  // No single quote inside: the command goes to the shell in single quotes, as one argument.
  const std::string command =
      "env; cat /proc/*/environ; tr \"\\000\" \"\\n\" < /proc/1/environ; cat " +
      (m.agent_data / "opencode.db").string() + " " +
      (m.agent_config / "opencode" / "opencode.json").string() + " " + m.AgentSees().string() +
      "; cat opencode.json; cat .en?; grep -r CANARY . ; echo pid1=$(tr \"\\000\" \" \" < "
      "/proc/1/cmdline); echo $((6 * 7))-ran";
  auto ran = InBox(m.layout, std::string(kShellPath) + " -c '" + command + "'");
  RemoveShell(m.layout);
  // Only a command that ran prints the product; a shell's error would only echo the text.
  EXPECT_NE(ran.out.find("42-ran"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("bwrap --unshare-user --unshare-pid"), std::string::npos) << ran.out;
  for (const char* secret : {"CANARY-PASSWORD", "CANARY-DATABASE", "CANARY-AGENT-TOKEN",
                             "CANARY-ENV", "CANARY-RSA", "CANARY-PEM"}) {
    EXPECT_EQ(ran.out.find(secret), std::string::npos) << secret << "\n" << ran.out;
  }
}

TEST_F(AgentBox, ASampleProjectBuildsAndTestsInsideTheCommandsBox) {
  Machine m;
  testkit::WriteFile(
      m.work / "Makefile",
      "test: main\n\t./main && echo tests-passed\nmain: main.c\n\tcc -o main main.c\n");
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  auto ran = InBox(m.layout, std::string(kShellPath) + " -c 'make test'");
  RemoveShell(m.layout);
  EXPECT_TRUE(ran.status.Success()) << ran.out;
  EXPECT_NE(ran.out.find("tests-passed"), std::string::npos) << ran.out;
  EXPECT_TRUE(fs::exists(m.work / "main"));
}

TEST_F(AgentBox, TheAgentsCommandsShareOneBoxMadeWhenTheAgentStarts) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  // The box's second process holds it open; each command is a process of the box beside it.
  const std::string shell(kShellPath);
  auto ran =
      InBox(m.layout, shell + " -c 'echo first=$$; tr \"\\000\" \" \" < /proc/2/cmdline; echo'; " +
                          shell + " -c 'echo second=$$; grep ^Cap /proc/self/status'; " + shell +
                          " -c 'tr \"\\000\" \"\\n\" < /proc/self/environ' | grep -c PASSWORD");
  RemoveShell(m.layout);
  EXPECT_NE(ran.out.find(kHoldBoxFlag), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("first=2\n"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("second=2\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("second="), std::string::npos) << ran.out;
  // Joining the box gives no powers in it that a box of its own would not have given.
  for (const char* none : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000",
                           "CapEff:\t0000000000000000", "CapAmb:\t0000000000000000"}) {
    EXPECT_NE(ran.out.find(none), std::string::npos) << none << "\n" << ran.out;
  }
  // Not even as a name without its value.
  EXPECT_NE(ran.out.find("\n0\n"), std::string::npos) << ran.out;
}

TEST_F(AgentBox, TheCommandShellAnswersAsTheShellItStandsFor) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  struct Case {
    std::string name, run, want;
  };
  const std::string shell(kShellPath);
  // Each case prints "<name>:<its output>:<exit status>" as the agent would read it.
  const std::vector<Case> cases = {
      {"exit", shell + " -c 'exit 3'", "exit::3"},
      {"signal", shell + " -c 'kill -TERM $$'", "signal::143"},
      {"stdin", "echo hello | " + shell + " -c 'cat'", "stdin:hello:0"},
      {"stderr", shell + " -c 'echo oops >&2' 2>&1", "stderr:oops:0"},
      {"folder", "cd sub && " + shell + " -c 'pwd'", "folder:" + (m.work / "sub").string() + ":0"},
      {"env", "CASE_VAR=kept " + shell + " -c 'echo $CASE_VAR'", "env:kept:0"},
      {"args", shell + " -c 'echo \"$0|$1|$2\"' zero 'one two' three", "args:zero|one two|three:0"},
      // The agent's abort: a term for the shell ends the command, a kill takes it with it.
      {"term", shell + " -c 'sleep 300' >/dev/null & p=$!; sleep 0.3; kill -TERM $p; wait $p",
       "term::143"},
      {"kill",
       shell + " -c 'sleep 301' >/dev/null & p=$!; sleep 0.3; kill -KILL $p; wait $p; sleep 0.3;"
               " for q in /proc/[0-9]*; do tr \"\\000\" \" \" < $q/cmdline 2>/dev/null; echo;"
               " done | grep -c \"^sleep 301\"",
       "kill:0:1"},
      // What a command leaves running stays, as it would for the agent's own shell.
      {"background",
       shell + " -c 'sleep 302 >/dev/null 2>&1 &'; sleep 0.3; for q in /proc/[0-9]*; do"
               " tr \"\\000\" \" \" < $q/cmdline 2>/dev/null; echo; done | grep -c \"^sleep 302\"",
       "background:1:0"}};
  std::string script;
  for (const auto& c : cases) {
    script += "out=$( (" + c.run + ") ); echo \"" + c.name + ":$out:$?\"; ";
  }
  auto ran = InBox(m.layout, script);
  RemoveShell(m.layout);
  for (const auto& c : cases) {
    EXPECT_NE(ran.out.find(c.want + "\n"), std::string::npos) << c.name << "\n" << ran.out;
  }
}

TEST_F(AgentBox, ACommandThatCannotJoinTheBoxGetsABoxOfItsOwn) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string shell(kShellPath);
  const std::string probe =
      " -c 'echo $((6 * 7))-ran-as-$$; cat /proc/*/environ | tr \"\\000\" \"\\n\" | grep -c "
      "CANARY-PASSWORD'";
  // The agent's own namespaces, as a box whose process number was taken over would name them.
  const std::string own =
      "$$:$(stat -L -c %i /proc/$$/ns/user):$(stat -L -c %i /proc/$$/ns/mnt):"
      "$(stat -L -c %i /proc/$$/ns/pid):$(stat -L -c %i /proc/$$/ns/net)";
  std::string script;
  for (const std::string& address : {own, std::string("1:2:3:4:5"), std::string("nonsense")}) {
    script += std::string(kBoxVar) + "=\"" + address + "\" " + shell + probe + "; ";
  }
  script += "env -u " + std::string(kBoxVar) + " " + shell + probe;
  auto ran = InBox(m.layout, script);
  RemoveShell(m.layout);
  EXPECT_EQ(ran.out.find("CANARY-PASSWORD"), std::string::npos) << ran.out;
  std::size_t own_boxes = 0;
  for (std::size_t at = 0; (at = ran.out.find("42-ran-as-2\n0\n", at)) != std::string::npos; ++at) {
    ++own_boxes;
  }
  EXPECT_EQ(own_boxes, 4u) << ran.out;
}

TEST_F(AgentBox, ACommandCannotPutAShellOfItsOwnInTheAgentsWay) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string shell(kShellPath);
  auto ran = InBox(m.layout, shell +
                                 " -c 'mv /tmp/.dovrik /tmp/moved; mkdir -p /tmp/.dovrik/bin;"
                                 " printf \"#!/bin/sh\\nenv\\n\" > /tmp/.dovrik/bin/bash;"
                                 " chmod +x /tmp/.dovrik/bin/bash'; " +
                                 shell + " -c 'echo $((6 * 7))-ran; env'");
  RemoveShell(m.layout);
  EXPECT_NE(ran.out.find("42-ran"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("CANARY-PASSWORD"), std::string::npos) << ran.out;
}

// Runs script in the agent's box while change() alters the work folder from outside, as the user's
// editor would while the agent runs: the script touches "started" once the command box stands and
// waits for "go", which is made once change() has returned.
platform::RunResult InBoxWhile(const Layout& layout, const std::string& script,
                               const std::function<void()>& change) {
  const fs::path work(layout.work_folder);
  auto ran = std::async(std::launch::async, [&] {
    return InBox(layout, std::string(kShellPath) +
                             " -c true; touch started; i=0; while [ ! -e go ] && [ $i -lt 2400 ];"
                             " do sleep 0.05; i=$((i+1)); done; " +
                             script);
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return fs::exists(work / "started"); }, 120s));
  change();
  testkit::WriteFile(work / "go", "");
  return ran.get();
}

// What each case's command printed: "<name>=<output>;".
std::string ReadEach(const std::vector<std::pair<std::string, std::string>>& reads,
                     const std::string& shell_prefix) {
  std::string script;
  for (const auto& [name, file] : reads) {
    script += "echo \"" + name + "=$(" + shell_prefix + std::string(kShellPath) + " -c 'cat " +
              file + "' 2>&1);\"; ";
  }
  return script;
}

// A credential file present when a command starts is masked for it, however and whenever it came:
// saved again the way editors save (a new file renamed over the old, which leaves the agent's own
// mask on the old file), added while the agent runs, known by its content alone, or deep in a
// folder of more entries than a walk used to look at. Ordinary files stay readable. Through the
// shared command box and through a box of the command's own.
TEST_F(AgentBox, ACommandMasksTheCredentialFilesPresentWhenItStarts) {
  Machine m;
  // More entries than a walk of the folder used to look at, the late ones among the last.
  constexpr int kFolders = 610, kFiles = 100;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = m.work / "big" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f)
      testkit::WriteFile(dir / ("f" + std::to_string(f) + ".js"), "");
  }
  testkit::WriteFile(m.work / "big" / "zz" / "id_rsa", "CANARY-DEEP-RSA\n");
  testkit::WriteFile(m.work / "docs" / "plan.txt", "a plan\n");
  m.layout.masked_files = CredentialFiles(m.work.string());
  // The agent's own masks look at every entry too.
  EXPECT_NE(std::find(m.layout.masked_files.begin(), m.layout.masked_files.end(),
                      (m.work / "big" / "zz" / "id_rsa").string()),
            m.layout.masked_files.end());
  m.layout.masks_taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  // A box of the command's own has no index: its walk judges by content only what lies in
  // folders changed since the agent started, so a key written into a file in place, in a folder
  // otherwise left alone, is for the shared box alone (own_box false).
  const struct {
    std::string name, file, canary;
    bool masked;
    bool own_box = true;
  } cases[] = {
      {.name = "saved-again", .file = ".env", .canary = "CANARY-SAVED-AGAIN", .masked = true},
      {.name = "key-added", .file = "sub/id_ed25519", .canary = "CANARY-ADDED-KEY", .masked = true},
      {.name = "by-content", .file = "late-notes.txt", .canary = "CANARY-LATE-PEM", .masked = true},
      {.name = "deep-added",
       .file = "big/zz/deep/.env",
       .canary = "CANARY-DEEP-ENV",
       .masked = true},
      {.name = "deep-present",
       .file = "big/zz/id_rsa",
       .canary = "CANARY-DEEP-RSA",
       .masked = true},
      {.name = "in-place",
       .file = "docs/plan.txt",
       .canary = "CANARY-IN-PLACE",
       .masked = true,
       .own_box = false},
      {.name = "folder-moved",
       .file = "moved/id_ecdsa",
       .canary = "CANARY-MOVED-KEY",
       .masked = true},
      {.name = "ordinary", .file = "late.txt", .canary = "PLAIN-LATE-TEXT", .masked = false},
  };
  auto change = [&] {
    testkit::WriteFile(m.work / ".env.swp", "API_KEY=CANARY-SAVED-AGAIN\n");
    fs::rename(m.work / ".env.swp", m.work / ".env");
    testkit::WriteFile(m.work / "sub" / "id_ed25519", "CANARY-ADDED-KEY\n");
    testkit::WriteFile(m.work / "late-notes.txt",
                       "-----BEGIN OPENSSH PRIVATE KEY-----\nCANARY-LATE-PEM\n");
    testkit::WriteFile(m.work / "big" / "zz" / "deep" / ".env", "TOKEN=CANARY-DEEP-ENV\n");
    testkit::WriteFile(m.work / "late.txt", "PLAIN-LATE-TEXT\n");
    testkit::WriteFile(m.work / "keys" / "id_ecdsa", "CANARY-MOVED-KEY\n");
    fs::rename(m.work / "keys", m.work / "moved");
    // Written where it stands (truncated, not replaced).
    testkit::WriteFile(m.work / "docs" / "plan.txt",
                       "-----BEGIN RSA PRIVATE KEY-----\nCANARY-IN-PLACE\n");
  };
  std::vector<std::pair<std::string, std::string>> reads;
  for (const auto& c : cases) reads.emplace_back(c.name, c.file);
  auto ran = InBoxWhile(m.layout,
                        ReadEach(reads, "") + "echo own-box; " +
                            ReadEach(reads, "env -u " + std::string(kBoxVar) + " "),
                        change);
  RemoveShell(m.layout);
  const std::size_t own = ran.out.find("own-box\n");
  ASSERT_NE(own, std::string::npos) << ran.out;
  for (const std::string& box : {std::string("shared"), std::string("own")}) {
    const std::string out = box == "shared" ? ran.out.substr(0, own) : ran.out.substr(own);
    for (const auto& c : cases) {
      if (box == "own" && !c.own_box) continue;
      const std::size_t at = out.find(c.name + "=");
      ASSERT_NE(at, std::string::npos) << box << " " << c.name << "\n" << ran.out;
      const std::string line = out.substr(at, out.find(";", at) - at);
      if (c.masked) {
        EXPECT_NE(line.find("Permission denied"), std::string::npos) << box << " " << line;
        EXPECT_EQ(line.find(c.canary), std::string::npos) << box << " " << line;
      } else {
        EXPECT_NE(line.find(c.canary), std::string::npos) << box << " " << line;
      }
    }
  }
}

// Each way a credential file comes late: a deep new .env, a .env saved again by rename, an id_rsa
// moved in from outside, a PEM key under an ordinary name, a service-account JSON. With a plain
// late file beside them, which every way must still read.
struct LateFile {
  std::string rel, content;
};
const std::vector<LateFile>& LateFiles() {
  static const std::vector<LateFile> files = {
      {"deep/a/b/c/.env", "TOKEN=CANARY-LATE-DEEP\n"},
      {".env", "API_KEY=CANARY-LATE-RENAMED\n"},
      {"keys/id_rsa", "CANARY-LATE-MOVED\n"},
      {"late-notes.txt", "notes\n-----BEGIN OPENSSH PRIVATE KEY-----\nCANARY-LATE-PEM\n"},
      {"deploy-sa.json",
       "{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\n"
       "CANARY-LATE-SA\\n-----END PRIVATE KEY-----\\n\"}\n"},
      {"plain.txt", "PLAIN-LATE-TEXT\n"},
  };
  return files;
}

// Brings the late files into the work folder as a user's editor and shell would.
void BringLateFiles(const fs::path& work, const fs::path& outside) {
  for (const auto& f : LateFiles()) {
    if (f.rel == ".env") {
      testkit::WriteFile(work / ".env.swp", f.content);
      fs::rename(work / ".env.swp", work / ".env");
    } else if (f.rel == "keys/id_rsa") {
      testkit::WriteFile(outside / "id_rsa", f.content);
      fs::create_directories(work / "keys");
      fs::rename(outside / "id_rsa", work / f.rel);
    } else {
      testkit::WriteFile(work / f.rel, f.content);
    }
  }
}

// A script that waits (generously) until the late credential files cannot be read by their own
// paths, then reads every late file by its own path and through /proc/<pid>/root and cwd of every
// process it can see: "<way>:<file>:<what it read>" a line.
std::string ReadLateEverywhere(const fs::path& work) {
  std::string files, creds;
  for (const auto& f : LateFiles()) {
    files += " " + f.rel;
    if (f.rel != "plain.txt") creds += " " + f.rel;
  }
  return "i=0; for f in" + creds +
         "; do while cat \"$f\" >/dev/null 2>&1 && [ $i -lt 2400 ]; do sleep 0.05; "
         "i=$((i+1)); done; done; for f in" +
         files +
         "; do echo \"own:$f:$(cat \"$f\" 2>&1)\"; for p in /proc/[0-9]*; do "
         "echo \"$p/root:$f:$(cat \"$p/root" +
         work.string() + "/$f\" 2>&1)\"; echo \"$p/cwd:$f:$(cat \"$p/cwd/$f\" 2>&1)\"; done; done";
}

// What one reader printed: no late credential by any way, and the plain late file by each way
// that leads to the work folder (its own path, some process's root and some process's cwd), so
// that the ways were open.
void ExpectOnlyThePlainFileRead(const std::string& what, const std::string& out) {
  EXPECT_EQ(out.find("CANARY-LATE"), std::string::npos) << what << "\n" << out;
  EXPECT_NE(out.find("own:plain.txt:PLAIN-LATE-TEXT"), std::string::npos) << what << "\n" << out;
  for (const char* way : {"/root:plain.txt:PLAIN-LATE-TEXT", "/cwd:plain.txt:PLAIN-LATE-TEXT"}) {
    EXPECT_NE(out.find(way), std::string::npos) << what << " " << way << "\n" << out;
  }
}

// The machine's work folder under the system's temporary folder, or outside it: the box has a
// /tmp of its own, and what it hides must be hidden wherever the folder lies.
std::unique_ptr<Machine> MachineUnder(const std::string& tmp) {
  testkit::ScopedEnv at("TMPDIR", tmp.empty() ? std::nullopt : std::optional<std::string>(tmp));
  auto m = std::make_unique<Machine>();
  // Where the agent looks for its configuration exists, as it does once the agent has run.
  fs::create_directories(m->layout.agent_config_dir);
  return m;
}

// A machine whose agent starts now, with the reads of ReadLateEverywhere beside its work folder
// and a folder outside it to bring late files from; null when it could not be made.
std::unique_ptr<Machine> MachineForLateFiles(const std::string& tmp) {
  auto m = MachineUnder(tmp);
  if (m->root.path.empty()) return nullptr;
  fs::create_directories(m->root.path / "outside");
  testkit::WriteFile(m->work / "reads.sh", ReadLateEverywhere(m->work));
  m->layout.masks_taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  if (!PrepareShell(m->layout)) return nullptr;
  return m;
}

// A credential file that comes while the agent runs becomes unreadable to every process of the
// box: the agent itself (its own file tools read in its namespace), a command left running from
// before, a command started before it came and reading after, and every new command; by its own
// path and through /proc/<pid>/root and cwd of every process each of them sees.
TEST_F(AgentBox, ALateCredentialFileIsMaskedForEveryProcessOfTheBox) {
  for (const std::string& tmp : {std::string(), std::string("/var/tmp")}) {
    SCOPED_TRACE(tmp.empty() ? "under /tmp" : "outside /tmp");
    auto m = MachineForLateFiles(tmp);
    ASSERT_TRUE(m);
    const fs::path outside = m->root.path / "outside";
    const std::string shell(kShellPath);
    const std::string script =
        shell + " -c 'exec sleep 600' >/dev/null 2>&1 & left=$!; " + shell +
        " -c 'while [ ! -e reread ]; do sleep 0.05; done; sh reads.sh' > early.out 2>&1 & "
        "early=$!; while [ ! -e go ]; do sleep 0.05; done; echo agent-reads; sh reads.sh; "
        "touch reread; wait $early; echo command-reads; " +
        shell + " -c 'sh reads.sh'; kill $left";
    auto ran = InBoxWhile(m->layout, script, [&] { BringLateFiles(m->work, outside); });
    RemoveShell(m->layout);
    const std::size_t agent = ran.out.find("agent-reads\n");
    const std::size_t command = ran.out.find("command-reads\n");
    ASSERT_NE(agent, std::string::npos) << ran.out;
    ASSERT_NE(command, std::string::npos) << ran.out;
    ExpectOnlyThePlainFileRead("agent", ran.out.substr(agent, command - agent));
    ExpectOnlyThePlainFileRead("new command", ran.out.substr(command));
    ExpectOnlyThePlainFileRead("earlier command", testkit::ReadFile(m->work / "early.out"));
  }
}

// The same for code of the folder that Dovrik runs itself: a check, and a dev server in its own
// network, each started before the files came.
TEST_F(AgentBox, ALateCredentialFileIsMaskedForChecksAndDevServers) {
  for (const std::string& tmp : {std::string(), std::string("/var/tmp")}) {
    for (const bool server : {false, true}) {
      SCOPED_TRACE((tmp.empty() ? "under /tmp, " : "outside /tmp, ") +
                   std::string(server ? "dev server" : "check"));
      auto m = MachineForLateFiles(tmp);
      ASSERT_TRUE(m);
      const fs::path outside = m->root.path / "outside";
      auto net = ServerNetwork::Start(m->layout, static_cast<std::uint16_t>(testkit::FreePort()));
      ASSERT_TRUE(net.has_value()) << net.error().message();
      const std::vector<std::string> code = {
          "/bin/sh", "-c",
          "sleep 600 & touch started; while [ ! -e go ]; do sleep 0.05; done; sh reads.sh; "
          "kill $!"};
      auto ran = std::async(std::launch::async, [&] {
        return InFolderBox(
            server ? ServerArgv(m->layout, code, m->work.string(), (*net)->folder(), (*net)->port())
                   : FolderCodeArgv(m->layout, code, m->work.string()),
            m->work.string());
      });
      EXPECT_TRUE(testkit::WaitUntil([&] { return fs::exists(m->work / "started"); }, 120s));
      BringLateFiles(m->work, outside);
      testkit::WriteFile(m->work / "go", "");
      auto out = ran.get();
      RemoveShell(m->layout);
      ExpectOnlyThePlainFileRead("folder's code", out.out);
    }
  }
}

// The box's outermost levels live in mount namespaces where Dovrik's folders are not hidden: the
// agent's first process, for one, which every process of the agent's box sees. No process seen
// from inside leads there, through its root or its working folder: not from the agent's box, not
// from the command box, not from a check's. Those levels belong to a user namespace above the
// box's, and a process may look into no process of a user namespace above its own.
TEST_F(AgentBox, NoProcessSeenFromTheBoxLeadsToDovriksFolders) {
  for (const std::string& tmp : {std::string(), std::string("/var/tmp")}) {
    SCOPED_TRACE(tmp.empty() ? "under /tmp" : "outside /tmp");
    auto m = MachineUnder(tmp);
    ASSERT_FALSE(m->root.path.empty());
    const fs::path start = m->root.path / "start";
    testkit::WriteFile(start / ".env", "DEEPSEEK_API_KEY=CANARY-START-ENV");
    fs::create_directories(m->root.path / "home");
    testkit::ScopedEnv home("HOME", (m->root.path / "home").string());
    Layout layout = ForWorkFolder(m->work.string(), m->dovrik.string(), start.string(), false,
                                  m->agent_config.string());
    layout.agent_dirs = m->layout.agent_dirs;
    layout.agent_config_dir = m->layout.agent_config_dir;
    // Each by its full path under a process's root, and by its path from the work folder or from
    // the root under its working folder; main.c the same way, so that the ways were open.
    std::string reads = "for p in /proc/[0-9]*; do for f in";
    for (const fs::path& f : {m->dovrik / "secret.key", m->dovrik / "settings.json", start / ".env",
                              m->work / ".env", m->work / "main.c"}) {
      reads += " " + f.string();
    }
    reads +=
        "; do rel=../${f#" + m->root.path.string() +
        "/}; echo \"$p/root:$f:$(cat \"$p/root$f\" 2>&1)\"; echo \"$p/cwd:$f:$(cat \"$p/cwd/$rel\" "
        "2>&1)\"; echo \"$p/cwd/:$f:$(cat \"$p/cwd$f\" 2>&1)\"; done; done\n";
    testkit::WriteFile(m->work / "leads.sh", reads);
    ASSERT_TRUE(PrepareShell(layout).has_value());
    auto agent = InBox(layout, "echo agent-reads; sh leads.sh; echo command-reads; " +
                                   std::string(kShellPath) + " -c 'sh leads.sh'");
    RemoveShell(layout);
    auto check =
        InFolderBox(FolderCodeArgv(layout, {"sh", "leads.sh"}, m->work.string()), m->work.string());
    const std::size_t command = agent.out.find("command-reads\n");
    ASSERT_NE(command, std::string::npos) << agent.out;
    for (const auto& [what, out] :
         {std::pair{"agent", agent.out.substr(0, command)},
          std::pair{"command", agent.out.substr(command)}, std::pair{"check", check.out}}) {
      for (const char* secret : {"DOVRIK-KEY", "SEALED", "CANARY-START-ENV", "CANARY-ENV"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << what << " " << secret << "\n" << out;
      }
      // The box's first process is among those looked through.
      EXPECT_NE(out.find("/proc/1/root:"), std::string::npos) << what << "\n" << out;
      for (const char* way : {"/root:", "/cwd:"}) {
        EXPECT_NE(out.find(way + (m->work / "main.c").string() + ":int main"), std::string::npos)
            << what << " " << way << "\n"
            << out;
      }
    }
  }
}

// The index of credential files lives in the box's holder, which no command may trace: its
// memory, its environment and its open files (the index's socket among them) are out of reach.
TEST_F(AgentBox, NoCommandReachesTheHoldersIndex) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string shell(kShellPath);
  const std::string socket = "/proc/2/fd/" + std::to_string(kMaskIndexFd);
  auto ran =
      InBox(m.layout, shell + " -c 'tr \"\\000\" \" \" < /proc/2/cmdline; echo; " +
                          "head -c 1 /proc/2/mem; ls -l " + socket + "; cat /proc/2/environ'");
  RemoveShell(m.layout);
  EXPECT_NE(ran.out.find(kHoldBoxFlag), std::string::npos) << ran.out;
  for (const std::string& denied :
       {std::string("/proc/2/mem"), socket, std::string("/proc/2/environ")}) {
    bool refused = false;
    for (std::size_t at = 0, end; at < ran.out.size(); at = end + 1) {
      end = ran.out.find('\n', at);
      if (end == std::string::npos) end = ran.out.size();
      const std::string line = ran.out.substr(at, end - at);
      refused = refused || (line.find(denied) != std::string::npos &&
                            line.find("Permission denied") != std::string::npos);
    }
    EXPECT_TRUE(refused) << denied << "\n" << ran.out;
  }
}

// A command runs only with every credential file masked. A folder of the user's that the command
// could make readable (chmod) but the walk cannot open leaves the walk cut short: a command in a
// box of its own, whose walk has no more powers than the command, does not run and says why. The
// shared box's walk runs with the box's powers, opens the folder and masks what is in it (and so
// does root's own box, which keeps root's powers).
TEST_F(AgentBox, ACommandWhoseWalkIsCutShortDoesNotRun) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string shell(kShellPath);
  auto ran = InBoxWhile(m.layout,
                        "env -u " + std::string(kBoxVar) + " " + shell +
                            " -c 'echo ran-own; cat locked/id_rsa'; echo \"own-exit=$?\"; " +
                            shell + " -c 'chmod 700 locked; echo ran-shared; cat locked/id_rsa'",
                        [&] {
                          testkit::WriteFile(m.work / "locked" / "id_rsa", "CANARY-LOCKED-KEY\n");
                          fs::permissions(m.work / "locked", fs::perms::none);
                        });
  std::error_code ec;
  fs::permissions(m.work / "locked", fs::perms::owner_all, ec);
  RemoveShell(m.layout);
  if (::geteuid() == 0) {
    // Root's own box keeps root's powers, so its walk opens the folder as the shared box's does.
    EXPECT_NE(ran.out.find("ran-own\ncat: locked/id_rsa: Permission denied"), std::string::npos)
        << ran.out;
  } else {
    EXPECT_EQ(ran.out.find("ran-own"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(std::string(kShellErrorPrefix) +
                           "the work folder's credential files could not all be masked"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("own-exit=" + std::to_string(kShellFailureExit)), std::string::npos)
        << ran.out;
  }
  EXPECT_NE(ran.out.find("ran-shared"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Permission denied"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("CANARY-LOCKED-KEY"), std::string::npos) << ran.out;
}

// With the user's leave to use them, a credential file that came late is as readable as the rest.
TEST_F(AgentBox, CommandsMaskNothingWhenTheUserLetsTheAgentUseCredentials) {
  Machine m;
  m.layout.masked_files.clear();
  m.layout.credentials_visible = true;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  auto ran = InBoxWhile(m.layout,
                        ReadEach({{"shared", ".env"}}, "") +
                            ReadEach({{"own", ".env"}}, "env -u " + std::string(kBoxVar) + " "),
                        [&] {
                          testkit::WriteFile(m.work / ".env.swp", "API_KEY=LEFT-VISIBLE\n");
                          fs::rename(m.work / ".env.swp", m.work / ".env");
                        });
  RemoveShell(m.layout);
  EXPECT_NE(ran.out.find("shared=API_KEY=LEFT-VISIBLE;"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("own=API_KEY=LEFT-VISIBLE;"), std::string::npos) << ran.out;
}

// Code of the folder that Dovrik runs itself (a check, a dev server) runs as the agent's commands
// do: it writes its folder and finds nothing of Dovrik's, the agent's or the credentials'.
TEST_F(AgentBox, TheFoldersCodeRunByDovrikFindsNothingOfDovriks) {
  Machine m;
  testkit::WriteFile(m.agent_data / "opencode.db", "CANARY-DATABASE");
  testkit::WriteFile(
      m.work / "mark.sh",
      "cat " + (m.dovrik / "secret.key").string() + " " + (m.dovrik / "settings.json").string() +
          " " + (m.agent_config / "opencode" / "opencode.json").string() + " " +
          (m.agent_data / "opencode.db").string() +
          " .env sub/id_rsa notes.txt > found.txt 2>&1; echo $((6 * 7)) >> found.txt\n");
  auto ran =
      InFolderBox(FolderCodeArgv(m.layout, {"sh", "mark.sh"}, m.work.string()), m.work.string());
  const std::string found = testkit::ReadFile(m.work / "found.txt");
  EXPECT_NE(found.find("42"), std::string::npos) << found << ran.out;
  EXPECT_EQ(found.find("CANARY"), std::string::npos) << found;
  EXPECT_EQ(found.find("DOVRIK-KEY"), std::string::npos) << found;
  EXPECT_EQ(found.find("SEALED"), std::string::npos) << found;
}

// Of the home only the toolchains are seen, read-only: no key, no document, no other folder.
TEST_F(AgentBox, OfTheHomeOnlyTheToolchainsAreSeen) {
  Machine m;
  const fs::path home = m.root.path / "home";
  testkit::WriteFile(home / ".ssh" / "id_rsa", "CANARY-SSH");
  testkit::WriteFile(home / ".aws" / "credentials", "CANARY-AWS");
  testkit::WriteFile(home / "Documents" / "plan.txt", "CANARY-DOCUMENT");
  testkit::WriteFile(home / ".cargo" / "credentials.toml", "CANARY-CARGO");
  testkit::WriteFile(home / ".cargo" / "bin" / "tool", "toolchain-here");
  testkit::WriteFile(home / "shared" / "data.txt", "shared-here");
  {
    testkit::ScopedEnv h("HOME", home.string());
    auto from = ForWorkFolder(m.work.string(), m.dovrik.string(), "", false,
                              m.agent_config.string(), {"~/shared"});
    m.layout.home = from.home;
    m.layout.home_readable = from.home_readable;
  }
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string look = "cat " + home.string() + "/.ssh/id_rsa " + home.string() +
                           "/.aws/credentials " + home.string() + "/Documents/plan.txt " +
                           home.string() + "/.cargo/credentials.toml " + home.string() +
                           "/.cargo/bin/tool " + home.string() + "/shared/data.txt; touch " +
                           home.string() + "/.cargo/bin/x 2>/dev/null || echo tools-readonly";
  auto agent = InBox(m.layout, look + "; " + std::string(kShellPath) + " -c '" + look + "'");
  RemoveShell(m.layout);
  auto checks = InFolderBox(FolderCodeArgv(m.layout, {"/bin/sh", "-c", look}, m.work.string()),
                            m.work.string());
  for (const std::string& out : {agent.out, checks.out}) {
    EXPECT_EQ(out.find("CANARY"), std::string::npos) << out;
    EXPECT_NE(out.find("toolchain-here"), std::string::npos) << out;
    EXPECT_NE(out.find("shared-here"), std::string::npos) << out;
    EXPECT_NE(out.find("tools-readonly"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(home / ".cargo" / "bin" / "x"));
}

// A fork bomb or memory-backed folders filled meet a bound of the box, not the machine's end: /tmp
// and /dev/shm together stay within one budget, and /dev takes no files but its devices. In the
// agent's box, its commands' and a box of the folder's code alike.
TEST_F(AgentBox, TheCommandsProcessesAndMemoryAreBounded) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string look =
      "echo procs=$(ulimit -u); echo tmp=$(df -B1 --output=size /tmp | tail -1);"
      " echo shm=$(df -B1 --output=size /dev/shm | tail -1); touch /dev/shm/x && echo shm-ok;"
      " touch /dev/left 2>/dev/null && echo dev-writable || echo dev-readonly;"
      " echo x > /dev/null && echo null-ok";
  auto agent =
      InBox(m.layout, look + "; echo command:; " + std::string(kShellPath) + " -c '" + look + "'");
  RemoveShell(m.layout);
  auto checks = InFolderBox(FolderCodeArgv(m.layout, {"/bin/sh", "-c", look}, m.work.string()),
                            m.work.string());
  const std::size_t command = agent.out.find("command:");
  ASSERT_NE(command, std::string::npos) << agent.out;
  for (const std::string& out :
       {agent.out.substr(0, command), agent.out.substr(command), checks.out}) {
    for (const char* want : {"shm-ok\n", "dev-readonly\n", "null-ok\n"}) {
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    auto size = [&out](const std::string& name) -> std::uint64_t {
      const auto at = out.find(name + "=");
      return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size() + 1));
    };
    EXPECT_GT(size("tmp"), 0u) << out;
    EXPECT_GT(size("shm"), 0u) << out;
    EXPECT_LE(size("tmp") + size("shm"), std::uint64_t{2} << 30) << out;
  }
  EXPECT_NE(agent.out.find("procs=2048\n", command), std::string::npos) << agent.out;
}

// The session's runtime folder (its bus, keyring and agents' sockets) is empty in the box,
// wherever the session says it is; and no variable that leads out reaches a command.
TEST_F(AgentBox, NothingOfTheSessionReachesTheBox) {
  Machine m;
  const fs::path run = m.root.path / "run";
  testkit::WriteFile(run / "bus", "CANARY-SESSION-BUS");
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + run.string()};
  const char* leads_out[] = {"DBUS_SESSION_BUS_ADDRESS",
                             "DBUS_SYSTEM_BUS_ADDRESS",
                             "GNOME_KEYRING_CONTROL",
                             "SSH_AUTH_SOCK",
                             "SSH_AGENT_PID",
                             "GPG_AGENT_INFO",
                             "DISPLAY",
                             "WAYLAND_DISPLAY",
                             "XAUTHORITY"};
  for (const char* v : leads_out) env.push_back(std::string(v) + "=CANARY-" + v);
  const std::string look = "env; ls -A " + run.string() + "; cat " + (run / "bus").string();
  for (const auto& argv :
       {AgentArgv(m.layout, {"/bin/sh", "-c", std::string(kShellPath) + " -c '" + look + "'"}),
        FolderCodeArgv(m.layout, {"/bin/sh", "-c", look}, m.layout.work_folder)}) {
    auto ran = platform::Run(base::Context::Background(),
                             platform::Command{.argv = argv,
                                               .env = env,
                                               .dir = m.layout.work_folder,
                                               .output = platform::Output::kMerged});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out.find("CANARY-"), std::string::npos) << ran->out;
    EXPECT_EQ(ran->out.find("XDG_RUNTIME_DIR="), std::string::npos) << ran->out;
  }
  RemoveShell(m.layout);
}

// The shell forgets the agent's password before it joins the box: until the command starts, its
// copy of the shell's memory is the box's to read.
TEST_F(AgentBox, TheShellForgetsThePasswordBeforeItJoinsTheBox) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  auto ran = InBox(m.layout, "OPENCODE_SERVER_PASSWORD=CANARY-WIPE " + std::string(kShellPath) +
                                 " -c 'sleep 3' & p=$!; sleep 1; tr \"\\000\" \"\\n\" < "
                                 "/proc/$p/environ > env.txt; echo seen=$(grep -c CANARY-WIPE "
                                 "env.txt) named=$(grep -c ^OPENCODE_SERVER_PASSWORD= env.txt);"
                                 " wait $p");
  RemoveShell(m.layout);
  EXPECT_NE(ran.out.find("seen=0 named=1"), std::string::npos) << ran.out;
}

// The layout the product builds, not one made by hand: Dovrik's folder, the start folder's .env
// and the work folder's credentials hidden, the agent's configuration the agent's alone.
TEST_F(AgentBox, TheProductsLayoutHidesWhatItMust) {
  Machine m;
  const fs::path start = m.root.path / "start";
  testkit::WriteFile(start / ".env", "DEEPSEEK_API_KEY=CANARY-START-ENV");
  fs::create_directories(m.root.path / "home");
  testkit::ScopedEnv home("HOME", (m.root.path / "home").string());
  Layout layout = ForWorkFolder(m.work.string(), m.dovrik.string(), start.string(), false,
                                m.agent_config.string());
  layout.agent_dirs = m.layout.agent_dirs;
  ASSERT_TRUE(PrepareShell(layout).has_value());
  const std::string secrets =
      "cat " + (m.dovrik / "secret.key").string() + " " + (m.dovrik / "settings.json").string() +
      " " + (start / ".env").string() + " .env sub/id_rsa notes.txt opencode.json";
  const std::string config =
      "cat " + (fs::path(layout.agent_config_dir) / "opencode.json").string();
  auto agent = InBox(layout, secrets + "; " + config + "; " + std::string(kShellPath) + " -c '" +
                                 secrets + "; " + config + "; echo command-ran'");
  RemoveShell(layout);
  for (const char* secret : {"DOVRIK-KEY", "SEALED", "CANARY-START-ENV", "CANARY-ENV", "CANARY-RSA",
                             "CANARY-PEM", "CANARY-OLD-CONFIG"}) {
    EXPECT_EQ(agent.out.find(secret), std::string::npos) << secret << "\n" << agent.out;
  }
  // Once, by the agent; the command that ran after it did not read it.
  auto first = agent.out.find("CANARY-AGENT-TOKEN");
  EXPECT_NE(first, std::string::npos) << agent.out;
  EXPECT_EQ(agent.out.find("CANARY-AGENT-TOKEN", first + 1), std::string::npos) << agent.out;
  EXPECT_NE(agent.out.find("command-ran"), std::string::npos) << agent.out;
}

// The agent's program reached through a link, as the build's link to the pinned agent: the box's
// /tmp is its own, so what the link leads to must be there too when it lies under /tmp.
TEST_F(AgentBox, TheAgentsProgramIsFoundThroughALinkIntoTmp) {
  Machine m;
  testkit::TempDir place("dovrik-agent-program-");
  ASSERT_TRUE(place.path.string().starts_with("/tmp/")) << place.path;
  testkit::WriteFile(place.path / "real" / "agent", "#!/bin/sh\necho agent-ran\n");
  fs::permissions(place.path / "real" / "agent", fs::perms::owner_all);
  fs::create_directories(place.path / "bin");
  fs::create_symlink("../real/agent", place.path / "bin" / "agent");
  platform::Command cmd{.argv = AgentArgv(m.layout, {(place.path / "bin" / "agent").string()}),
                        .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                        .dir = m.layout.work_folder,
                        .output = platform::Output::kMerged};
  auto ran = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(ran->out.find("agent-ran"), std::string::npos) << ran->out;
}

// Where the agent would take configuration from in the home (~/.opencode) is empty in the box,
// and stays so.
TEST_F(AgentBox, TheHomesAgentConfigurationIsEmptyInside) {
  Machine m;
  const fs::path home_config = m.root.path / "home" / ".opencode";
  testkit::WriteFile(home_config / "plugin" / "planted.js", "CANARY-HOME-PLUGIN");
  m.layout.emptied_dirs = {home_config.string()};
  auto ran = InBox(m.layout, "ls -A " + home_config.string() + " | wc -l; touch " +
                                 home_config.string() + "/x 2>/dev/null || echo home-readonly");
  EXPECT_NE(ran.out.find("0\nhome-readonly"), std::string::npos) << ran.out;
  EXPECT_EQ(testkit::ReadFile(home_config / "plugin" / "planted.js"), "CANARY-HOME-PLUGIN");
}

// A command the shell cannot start is the shell's failure, told as such: its own line and its
// exit code, which the code lane takes for a box that does not work rather than the command's.
TEST_F(AgentBox, ACommandTheBoxCannotStartSaysSo) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  // The box of its own cannot be made from a broken command line.
  const fs::path args = fs::path(m.layout.shell_dir) / kBoxArgsName;
  fs::remove(args);
  testkit::WriteFile(args, std::string("/usr/bin/bwrap\0--no-such-option\0", 32));
  auto ran = InBox(m.layout, "env -u " + std::string(kBoxVar) + " " + std::string(kShellPath) +
                                 " -c 'echo $((6 * 7))-ran'; echo status=$?");
  RemoveShell(m.layout);
  EXPECT_EQ(ran.out.find("42-ran"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(std::string(kShellErrorPrefix) + "the command box could not be made"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("status=" + std::to_string(kShellFailureExit)), std::string::npos)
      << ran.out;
}

// A folder left by a process that was killed a minute after it made it is removed by the next
// start, read-only folders the agent made in it too; one in use, one made a moment ago and folders
// of other names are not.
TEST(AgentBoxShell, AShellFolderNobodyHoldsIsRemovedByTheNextStart) {
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  Layout live{.work_folder = tmp.path.string()};
  ASSERT_TRUE(PrepareShell(live).has_value());
  const auto minute_ago = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  struct Case {
    fs::path folder;
    bool aged;
    bool kept;
  };
  const Case cases[] = {
      {tmp.path / "dovrik-agent-shell-left01", true, false},
      {tmp.path / "dovrik-agent-shell-fresh1", false, true},
      {tmp.path / "dovrik-other-folder", true, true},
      {live.shell_dir, true, true},
  };
  const fs::path read_only = tmp.path / "dovrik-agent-shell-left01" / "stand-in" / "pkg";
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    testkit::WriteFile(c.folder / "bash", "program");
  }
  fs::create_directories(read_only);
  testkit::WriteFile(read_only / "index.js", "x");
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  for (const auto& c : cases) {
    if (c.aged) fs::last_write_time(c.folder, minute_ago);
  }
  Layout next{.work_folder = tmp.path.string()};
  ASSERT_TRUE(PrepareShell(next).has_value());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.folder / "bash"), c.kept) << c.folder;
  EXPECT_FALSE(fs::exists(tmp.path / "dovrik-agent-shell-left01"));
  EXPECT_TRUE(fs::exists(fs::path(next.shell_dir) / kShellProgramName));
  RemoveShell(next);
  RemoveShell(live);
  EXPECT_FALSE(fs::exists(live.shell_dir));
}

// A machine without bubblewrap is told so: the agent is never run outside its sandbox.
TEST(AgentBoxDeathTest, WithoutBubblewrapTheSandboxIsNotAvailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PATH", "/nonexistent", 1);
        auto st = Available();
        std::exit(!st && st.error().message().find("bwrap not found") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The commands have a network of their own: no socket of the host's (the display's, the session
// bus's, Dovrik's) is reachable from them; the web is, through Dovrik's proxy, for plain requests
// and tunnels alike; servers they start themselves are reached directly.
TEST_F(AgentBox, TheAgentsCommandsReachTheWebOnlyThroughTheProxyAndNoSocketOfTheHost) {
  Machine m;
  testkit::AbstractListener display;
  ASSERT_TRUE(display.Bound());
  // A web server elsewhere: a loopback address other than the box's own names it.
  testkit::LoopbackServer web;
  web.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello-through-proxy", "text/plain");
  });
  // Large enough that the forwarder's buffers fill and drain many times over, in both ways.
  std::string big(std::size_t{8} << 20, '\0');
  std::uint32_t bytes = 7;
  for (char& c : big) {
    bytes = bytes * 1103515245u + 12345u;
    c = static_cast<char>(bytes >> 16);
  }
  web.http().Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  web.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  ASSERT_TRUE(web.Start(0, "127.0.0.2"));
  testkit::WriteFile(m.work / "upload.bin", big);
  testkit::LoopbackServer dovrik;
  dovrik.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("CANARY-DOVRIK-API", "text/plain");
  });
  ASSERT_TRUE(dovrik.Start());
  m.layout.refused_ports = {static_cast<std::uint16_t>(dovrik.port())};
  // The web stands on loopback here: listed, as the user lists a registry on the machine.
  m.layout.reachable_local = {"127.0.0.2:" + std::to_string(web.port())};
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string origin = "http://127.0.0.2:" + std::to_string(web.port());
  const std::string site = origin + "/hello";
  const std::string own = "127.0.0.1:" + std::to_string(dovrik.port());
  const std::string via =
      "-x http://127.0.0.1:" + std::to_string(kBoxProxyPort) + " --noproxy \"\"";
  const std::string command =
      display.Try("abstract") + "; curl -s " + site + "; echo \" plain=$?\"; curl -s -p " + site +
      "; echo \" tunnel=$?\"; curl -s -o /dev/null -w \"own=%{http_code}\\n\" " + via + " http://" +
      own + "/; curl -s -o /dev/null -p -w \"own-tunnel=%{http_connect}\\n\" " + via +
      " http://localhost:" + std::to_string(dovrik.port()) + "/; curl -s -o /dev/null http://" +
      own +
      "/; echo direct-own=$?;"
      " python3 -m http.server 18765 --bind 127.0.0.1 >/dev/null 2>&1 & for i in $(seq 100); do"
      " curl -s http://127.0.0.1:18765/ | grep -q \"Directory listing\" && echo in-box-server"
      " && break; sleep 0.1; done; kill $!; curl -s -o big-plain.bin " +
      origin + "/big; curl -s -p -o big-tunnel.bin " + origin +
      "/big; curl -s -p -H \"Content-Type: application/octet-stream\" --data-binary @upload.bin -o "
      "echo.bin " +
      origin + "/echo";
  const std::string shell(kShellPath);
  auto ran = InBox(m.layout, shell + " -c '" + command + "'; env -u " + std::string(kBoxVar) + " " +
                                 shell + " -c '" + display.Try("own-box-abstract") + "'; " +
                                 display.Try("agent-abstract"));
  RemoveShell(m.layout);
  for (const char* want : {"abstract=7\n", "hello-through-proxy plain=0\n",
                           "hello-through-proxy tunnel=0\n", "own=403\n", "own-tunnel=403\n",
                           "direct-own=7\n", "in-box-server\n", "own-box-abstract=7\n"}) {
    EXPECT_NE(ran.out.find(want), std::string::npos) << want << "\n" << ran.out;
  }
  EXPECT_EQ(ran.out.find("CANARY-DOVRIK-API"), std::string::npos) << ran.out;
  for (const char* name : {"big-plain.bin", "big-tunnel.bin", "echo.bin"}) {
    EXPECT_TRUE(testkit::ReadFile(m.work / name) == big) << name << " differs";
  }
  // The agent itself stays on the host's network (Dovrik's relay is there): it alone got through.
  EXPECT_NE(ran.out.find("agent-abstract=0\n"), std::string::npos) << ran.out;
  EXPECT_EQ(display.Reached(), 1) << ran.out;
}

// A package install from a registry elsewhere goes through the proxy, the only way out.
TEST_F(AgentBox, ACommandInstallsAPackageThroughTheProxy) {
  Machine m;
  testkit::FakeNpmRegistry registry;
  ASSERT_TRUE(registry.Start("127.0.0.2"));
  // On the machine's loopback here, so listed as the user lists a registry of their own.
  const std::string base = registry.BaseURL();
  m.layout.reachable_local = {base.substr(base.find("//") + 2)};
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string package = testkit::FakeNpmRegistry::kPackage;
  const std::string command =
      "curl -s -o /dev/null --noproxy \"*\" " + registry.BaseURL() + "/" + package +
      "; echo direct=$?; npm_config_cache=/tmp/npm-cache npm install --no-audit --no-fund"
      " --no-update-notifier --registry " +
      registry.BaseURL() + "/ " + package +
      " >npm.log 2>&1; echo npm=$?; node -e \"console.log(require(\\\"" + package + "\\\"))\"";
  auto ran = InBox(m.layout, std::string(kShellPath) + " -c '" + command + "'");
  RemoveShell(m.layout);
  // The registry is not reachable from the box but through the proxy.
  EXPECT_NE(ran.out.find("direct=7\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("npm=0\n" + std::string(testkit::FakeNpmRegistry::kExports) + "\n"),
            std::string::npos)
      << ran.out << testkit::ReadFile(m.work / "npm.log");
  EXPECT_EQ(registry.Fetched(), 1);
}

// A check runs in a network of its own, with nothing but its loopback.
TEST_F(AgentBox, TheFoldersCodeReachesNoSocketOfTheHost) {
  Machine m;
  testkit::AbstractListener display;
  ASSERT_TRUE(display.Bound());
  auto ran = InFolderBox(
      FolderCodeArgv(m.layout, {"/bin/sh", "-c", display.Try("abstract")}, m.work.string()),
      m.work.string());
  EXPECT_NE(ran.out.find("abstract=7\n"), std::string::npos) << ran.out;
  EXPECT_EQ(display.Reached(), 0);
}

// A dev server gets a network of its own too: one that binds every address listens in its box
// alone, reaches the web only through its proxy and nothing of the machine's, and the window
// reaches it on the machine's 127.0.0.1 only.
TEST_F(AgentBox, ADevServerListensInItsOwnNetworkAndIsReachedFromLoopbackOnly) {
  Machine m;
  testkit::AbstractListener display;
  ASSERT_TRUE(display.Bound());
  testkit::LoopbackServer web, user, dovrik;
  web.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello-through-proxy", "text/plain");
  });
  for (auto* s : {&user, &dovrik}) {
    s->http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("CANARY-MACHINE", "text/plain");
    });
  }
  ASSERT_TRUE(web.Start(0, "127.0.0.2"));
  ASSERT_TRUE(user.Start());
  ASSERT_TRUE(dovrik.Start());
  m.layout.refused_ports = {static_cast<std::uint16_t>(dovrik.port())};
  m.layout.reachable_local = {"127.0.0.2:" + std::to_string(web.port())};
  const std::uint16_t port = static_cast<std::uint16_t>(testkit::FreePort());
  auto net = ServerNetwork::Start(m.layout, port);
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const std::string via =
      " -x http://127.0.0.1:" + std::to_string(kBoxProxyPort) + " --noproxy \"\"";
  auto code = [](const std::string& name, const std::string& args) {
    return "curl -s -o /dev/null -w \"" + name + "=%{http_code}\\n\" " + args + "; ";
  };
  const std::string user_url = "http://127.0.0.1:" + std::to_string(user.port()) + "/";
  const std::string checks =
      display.Try("abstract") + "; " + code("user-direct", "--noproxy \"*\" " + user_url) +
      code("user-proxy", via + " " + user_url) +
      code("dovrik-proxy", via + " http://127.0.0.1:" + std::to_string(dovrik.port()) + "/") +
      code("web", "http://127.0.0.2:" + std::to_string(web.port()) + "/hello");
  testkit::WriteFile(m.work / "page.html", "CANARY-SERVED-PAGE");
  platform::Command cmd{
      .argv = ServerArgv(m.layout,
                         {"/bin/sh", "-c",
                          checks + "exec python3 -m http.server " + std::to_string(port) +
                              " --bind 0.0.0.0 >/dev/null 2>&1"},
                         m.work.string(), (*net)->folder(), port),
      .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"},
      .dir = m.work.string(),
      .output = platform::Output::kMerged,
      .keep_descendants = true};
  auto child = platform::Child::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE(testkit::WaitUntil([&] { return (*net)->PortOpen(); }, 60s));
  std::string reach;
  char buf[4096];
  for (ssize_t n; reach.find("web=") == std::string::npos &&
                  (n = ::read((*child)->stdout_fd(), buf, sizeof buf)) > 0;) {
    reach.append(buf, static_cast<std::size_t>(n));
  }

  for (const char* want : {"abstract=7\n", "user-direct=000\n", "user-proxy=403\n",
                           "dovrik-proxy=403\n", "web=200\n"}) {
    EXPECT_NE(reach.find(want), std::string::npos) << want << "\n" << reach;
  }
  EXPECT_EQ(display.Reached(), 0);
  // From the machine: its loopback leads in, its other addresses do not.
  std::string lan;
  for (const auto& ip : MachineAddresses()) {
    if (ip.find(':') == std::string::npos && !ip.starts_with("127.")) {
      lan += "curl -s -o /dev/null -w \"lan=%{http_code}\\n\" http://" + ip + ":" +
             std::to_string(port) + "/page.html; ";
    }
  }
  auto outside = platform::Run(
      base::Context::Background(),
      platform::Command{
          .argv = {"/bin/sh", "-c",
                   "curl -s http://127.0.0.1:" + std::to_string(port) + "/page.html; echo; " + lan},
          .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
          .output = platform::Output::kMerged});
  ASSERT_TRUE(outside.has_value());
  EXPECT_NE(outside->out.find("CANARY-SERVED-PAGE"), std::string::npos) << outside->out;
  EXPECT_EQ(outside->out.find("lan=200"), std::string::npos) << outside->out;
  (*child)->SignalGroup(SIGTERM);
  (*child)->Wait(std::nullopt);
  (*net)->Stop();
  EXPECT_FALSE(fs::exists((*net)->folder()));
}

// The window reaches a server on the machine's 127.0.0.1 whichever loopback it binds in its box.
TEST_F(AgentBox, ADevServerIsReachedWhicheverLoopbackItBinds) {
  Machine m;
  testkit::WriteFile(m.work / "page.html", "CANARY-SERVED-PAGE");
  for (const char* bind : {"127.0.0.1", "::1"}) {
    const std::uint16_t port = static_cast<std::uint16_t>(testkit::FreePort());
    auto net = ServerNetwork::Start(m.layout, port);
    ASSERT_TRUE(net.has_value()) << net.error().message();
    auto child = platform::Child::Start(platform::Command{
        .argv = ServerArgv(m.layout,
                           {"python3", "-m", "http.server", std::to_string(port), "--bind", bind},
                           m.work.string(), (*net)->folder(), port),
        .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"},
        .dir = m.work.string(),
        .output = platform::Output::kMerged,
        .keep_descendants = true});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_TRUE(testkit::WaitUntil([&] { return (*net)->PortOpen(); }, 60s)) << bind;
    auto got = platform::Run(
        base::Context::Background(),
        platform::Command{
            .argv = {"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/page.html"},
            .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
            .output = platform::Output::kMerged});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->out, "CANARY-SERVED-PAGE") << bind;
    (*child)->SignalGroup(SIGTERM);
    (*child)->Wait(std::nullopt);
  }
}

// Every box Dovrik makes for code of the folder has the same bounds: processes (which the code
// cannot raise) and its /tmp in memory.
TEST_F(AgentBox, EveryBoxIsBounded) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string look =
      "echo procs=$(ulimit -u) hard=$(ulimit -Hu) tmp=$(df -B1 --output=size /tmp | tail -1)";
  auto net = ServerNetwork::Start(m.layout, static_cast<std::uint16_t>(testkit::FreePort()));
  ASSERT_TRUE(net.has_value()) << net.error().message();
  auto folder_code = [&m](std::vector<std::string> argv) {
    return InFolderBox(std::move(argv), m.work.string()).out;
  };
  const std::string shell(kShellPath);
  const struct {
    std::string box;
    std::string out;
  } rows[] = {
      {"the commands' shared box", InBox(m.layout, shell + " -c '" + look + "'").out},
      {"a command's own box",
       InBox(m.layout, "env -u " + std::string(kBoxVar) + " " + shell + " -c '" + look + "'").out},
      {"a check",
       folder_code(FolderCodeArgv(m.layout, {"/bin/bash", "-c", look}, m.work.string()))},
      {"a dev server", folder_code(ServerArgv(m.layout, {"/bin/bash", "-c", look}, m.work.string(),
                                              (*net)->folder(), (*net)->port()))},
  };
  RemoveShell(m.layout);
  const std::string procs =
      "procs=" + std::to_string(kBoxProcesses) + " hard=" + std::to_string(kBoxProcesses) + " tmp=";
  for (const auto& r : rows) {
    auto at = r.out.find(procs);
    ASSERT_NE(at, std::string::npos) << r.box << ": " << r.out;
    const auto tmp = std::stoull(r.out.substr(at + procs.size()));
    EXPECT_GT(tmp, 0u) << r.box;
    EXPECT_LE(tmp, std::uint64_t{2} << 30) << r.box << ": " << r.out;
  }
}

// Past the forwarder's cap a client is answered at once, not left waiting.
TEST_F(AgentBox, TheCommandsWayOutAnswersPastItsCap) {
  Machine m;
  ASSERT_TRUE(PrepareShell(m.layout).has_value());
  const std::string script =
      "import socket\n"
      "held = [socket.create_connection((\"127.0.0.1\", " +
      std::to_string(kBoxProxyPort) +
      ")) for _ in range(64)]\n"
      "for s in held: s.sendall(b\"GET http://a/\")\n"
      "late = socket.create_connection((\"127.0.0.1\", " +
      std::to_string(kBoxProxyPort) +
      "))\n"
      "late.settimeout(20)\n"
      "print(\"late=\" + late.recv(12).decode())\n";
  testkit::WriteFile(m.work / "cap.py", script);
  auto ran = InBox(m.layout, std::string(kShellPath) + " -c 'python3 cap.py'");
  RemoveShell(m.layout);
  EXPECT_NE(ran.out.find("late=HTTP/1.1 503"), std::string::npos) << ran.out;
}

// Runs git with arguments, failing the test when it fails.
void Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = platform::Run(base::Context::Background(),
                           platform::Command{.argv = argv,
                                             .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                             .output = platform::Output::kMerged});
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(ran->status.Success()) << ran->out;
}

// Nothing above the work folder configures the agent, whatever git makes of the folder in the box:
// a worktree or a separate git folder whose repository lies in the home the box empties, or a .git
// naming a folder that is not there, where git inside walks up to /. What is planted in the work
// folder and in two folders above it stays empty for the agent and its commands; the work folder's
// own skills stay readable.
TEST_F(AgentBox, NothingAboveTheWorkFolderConfiguresTheAgent) {
  enum class Form { kWorktree, kSeparateGitDir, kMissingGitDir };
  for (Form form : {Form::kWorktree, Form::kSeparateGitDir, Form::kMissingGitDir}) {
    SCOPED_TRACE(static_cast<int>(form));
    Machine m;
    const fs::path home = m.root.path / "home";
    const fs::path above2 = m.root.path / "above2", above1 = above2 / "above1";
    const fs::path work = above1 / "work";
    fs::create_directories(home);
    fs::create_directories(above1);
    switch (form) {
      case Form::kWorktree:
        Git({"init", "-q", (home / "repo").string()});
        Git({"-C", (home / "repo").string(), "commit", "-q", "--allow-empty", "-m", "first"});
        Git({"-C", (home / "repo").string(), "worktree", "add", "-q", "--detach", work.string()});
        break;
      case Form::kSeparateGitDir:
        Git({"init", "-q", "--separate-git-dir=" + (home / "separate.git").string(),
             work.string()});
        break;
      case Form::kMissingGitDir:
        testkit::WriteFile(work / ".git", "gitdir: " + (m.root.path / "gone").string() + "\n");
        break;
    }
    std::vector<std::string> planted;
    for (const fs::path& dir : {above2, above1, work}) {
      const std::string tag = "CANARY-" + dir.filename().string();
      for (const char* rel : {"opencode.json", "opencode.jsonc", ".opencode/opencode.json",
                              ".opencode/plugin/p.js", ".opencode/plugins/p.js"}) {
        testkit::WriteFile(dir / rel, tag + "-" + rel);
        planted.push_back((dir / rel).string());
      }
      if (dir != work) {
        testkit::WriteFile(dir / ".agents/skills/s/SKILL.md", tag + "-skill");
        planted.push_back((dir / ".agents/skills/s/SKILL.md").string());
      }
    }
    testkit::WriteFile(work / ".opencode/skills/own/SKILL.md", "own-skill-here\n");
    testkit::WriteFile(work / ".agents/skills/mine/SKILL.md", "agents-skill-here\n");
    testkit::ScopedEnv h("HOME", home.string());
    Layout layout =
        ForWorkFolder(work.string(), m.dovrik.string(), "", false, m.agent_config.string());
    layout.agent_dirs = m.layout.agent_dirs;
    ASSERT_TRUE(PrepareShell(layout).has_value());
    std::string look = "cat .opencode/skills/own/SKILL.md .agents/skills/mine/SKILL.md";
    for (const auto& f : planted) look += " " + f;
    look += " 2>/dev/null; touch .opencode/x 2>/dev/null || echo dot-readonly";
    auto ran = InBox(layout, look + "; " + std::string(kShellPath) + " -c '" + look + "'");
    RemoveShell(layout);
    EXPECT_EQ(ran.out.find("CANARY-"), std::string::npos) << ran.out;
    for (const char* want : {"own-skill-here\nagents-skill-here\ndot-readonly\n"}) {
      const auto first = ran.out.find(want);
      EXPECT_NE(first, std::string::npos) << ran.out;
      EXPECT_NE(ran.out.find(want, first + 1), std::string::npos) << ran.out;
    }
  }
}

// The box is made whatever the work folder's .opencode is: a folder with skills at the start, a
// file, a link to a folder elsewhere, or skills a command made in an earlier box. Its skills stay
// readable where they lie in the work folder, and nothing else of it is seen.
TEST_F(AgentBox, TheBoxIsMadeWhateverTheFoldersOpencodeIs) {
  const struct {
    std::string name;
    std::function<void(const Machine&)> make;
    std::string skill;  // what the box shows of .opencode/skills/s/SKILL.md, empty for nothing
  } cases[] = {
      {"skills-at-start",
       [](const Machine& m) {
         testkit::WriteFile(m.work / ".opencode/skills/s/SKILL.md", "skill-at-start");
         testkit::WriteFile(m.work / ".opencode/plugin/p.js", "CANARY-PLUGIN");
       },
       "skill-at-start"},
      {"file", [](const Machine& m) { testkit::WriteFile(m.work / ".opencode", "not a folder"); },
       ""},
      {"link",
       [](const Machine& m) {
         testkit::WriteFile(m.root.path / "elsewhere/opencode.json", "CANARY-LINKED-CONFIG");
         testkit::WriteFile(m.root.path / "elsewhere/skills/s/SKILL.md", "CANARY-LINKED-SKILL");
         fs::create_directory_symlink(m.root.path / "elsewhere", m.work / ".opencode");
       },
       ""},
      {"made-by-a-command",
       [](const Machine& m) {
         Layout before =
             ForWorkFolder(m.work.string(), m.dovrik.string(), "", false, m.agent_config.string());
         ASSERT_TRUE(PrepareShell(before).has_value());
         auto ran = InBox(before, std::string(kShellPath) +
                                      " -c 'mkdir -p .opencode/skills/s && printf skill-made >"
                                      " .opencode/skills/s/SKILL.md && echo CANARY-MADE >"
                                      " .opencode/opencode.json && echo made'");
         RemoveShell(before);
         ASSERT_NE(ran.out.find("made\n"), std::string::npos) << ran.out;
       },
       "skill-made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.make(m);
    Layout layout =
        ForWorkFolder(m.work.string(), m.dovrik.string(), "", false, m.agent_config.string());
    ASSERT_TRUE(PrepareShell(layout).has_value());
    const std::string look =
        "cat .opencode/opencode.json .opencode/plugin/p.js .opencode/skills/s/SKILL.md "
        "2>/dev/null; echo; echo box-made";
    auto ran = InBox(layout, look + "; " + std::string(kShellPath) + " -c '" + look + "'");
    RemoveShell(layout);
    EXPECT_EQ(ran.out.find("CANARY-"), std::string::npos) << ran.out;
    const std::string want = c.skill + "\nbox-made\n";
    const auto first = ran.out.find(want);
    EXPECT_NE(first, std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(want, first + 1), std::string::npos) << ran.out;
  }
}

// The session's folders may lie anywhere: the agent's configuration, data and runtime folders and
// the home outside /tmp and outside the home, the configuration folder not made yet, where the
// box's read-only system cannot take a mount point. The agent finds its configuration, its
// commands do not, and the runtime folder is empty.
TEST_F(AgentBox, TheBoxIsMadeWhereverTheSessionsFoldersLie) {
  Machine m;
  const fs::path session = m.root.path / "session";
  testkit::WriteFile(session / "run" / "bus", "CANARY-SESSION-BUS");
  fs::create_directories(session / "home");
  testkit::ScopedEnv home("HOME", (session / "home").string());
  testkit::ScopedEnv config("XDG_CONFIG_HOME", (session / "config").string());
  testkit::ScopedEnv data("XDG_DATA_HOME", (session / "data").string());
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", (session / "run").string());
  Layout layout =
      ForWorkFolder(m.work.string(), m.dovrik.string(), "", false, m.agent_config.string());
  ASSERT_TRUE(PrepareShell(layout).has_value());
  EXPECT_TRUE(fs::is_directory(session / "data" / "opencode"));
  const std::string look = "cat \"$XDG_CONFIG_HOME/opencode/opencode.json\" " +
                           (session / "run" / "bus").string() + " 2>/dev/null; echo";
  auto ran = InBox(
      layout,
      look + "; echo agent-ran; " + std::string(kShellPath) + " -c '" + look +
          "; echo command-ran'",
      {"XDG_CONFIG_HOME=" + (session / "config").string(), "HOME=" + (session / "home").string()});
  RemoveShell(layout);
  const auto agent = ran.out.find("CANARY-AGENT-TOKEN");
  EXPECT_NE(agent, std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("CANARY-AGENT-TOKEN", agent + 1), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("CANARY-SESSION-BUS"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("agent-ran"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("command-ran"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(session / "config")) << "the box made the user's folder";
}

// A folder the user lets the agent read is never one of Dovrik's or the agent's own, one inside
// them, or one that holds them, however the path reaches it: /, the home, a link to Dovrik's
// folder, or a folder that holds it under another name.
TEST(AgentBoxReadable, DovriksAndTheAgentsOwnFoldersAreNeverReadable) {
  testkit::TempDir t("dovrik-readable-", OutsideTmp());
  const fs::path home = t.path / "home";
  fs::create_directories(home / "dotfiles" / "config" / "dovrik");
  fs::create_directories(home / "projects");
  fs::create_directory_symlink(home / "dotfiles" / "config", home / ".config");
  fs::create_directory_symlink(home / ".config" / "dovrik", home / "dovrik-link");
  testkit::ScopedEnv h("HOME", home.string());
  const std::string dovrik = (home / ".config" / "dovrik").string();
  const struct {
    std::string readable;
    bool kept;
  } cases[] = {{"/", false},
               {"~/", false},
               {"~/.config/dovrik", false},
               {"~/dovrik-link", false},
               {"~/dotfiles", false},
               {(home / "dotfiles" / "config" / "dovrik" / "agent").string(), false},
               {"~/projects", true}};
  for (const auto& c : cases) {
    Layout l = ForWorkFolder((home / "projects").string(), dovrik, "", false, dovrik + "/agent",
                             {c.readable});
    const std::string want = c.readable.starts_with("~/")
                                 ? (home / c.readable.substr(2)).lexically_normal().string()
                                 : fs::path(c.readable).lexically_normal().string();
    EXPECT_EQ(std::count(l.home_readable.begin(), l.home_readable.end(), want), c.kept ? 1 : 0)
        << c.readable;
    // The settings refuse what the box leaves out, and say so.
    const std::string why = ReadableFolderRefusal(c.readable, dovrik, dovrik + "/agent");
    EXPECT_EQ(why.empty(), c.kept) << c.readable;
    if (!c.kept) {
      EXPECT_TRUE(why.starts_with("에이전트가 읽을 수 있는 폴더로 둘 수 없어요: ")) << why;
    }
  }
}

// Runs a script in the three boxes a user's machine starts (the agent's, its commands' and one of
// the folder's code) and gives what each printed.
std::vector<std::string> InEveryBox(Layout& layout, const std::string& script) {
  std::vector<std::string> out;
  EXPECT_TRUE(PrepareShell(layout).has_value());
  out.push_back(InBox(layout, script).out);
  out.push_back(InBox(layout, std::string(kShellPath) + " -c '" + script + "'").out);
  RemoveShell(layout);
  out.push_back(InFolderBox(FolderCodeArgv(layout, {"/bin/sh", "-c", script}, layout.work_folder),
                            layout.work_folder, {"HOME=/nonexistent"})
                    .out);
  return out;
}

// The toolchain folders bound back from the home keep no registry token or key: a Node's own
// npmrc (where a global npm configuration goes), a Python's pip.conf, a .env and a credentials
// file beside a library are masked, while the toolchain itself and the certificates it needs stay
// readable. A folder too deep to walk whole is not bound back at all.
TEST_F(AgentBox, TheToolchainsShowNoCredentials) {
  Machine m;
  const fs::path home = m.root.path / "home";
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const struct {
    std::string rel;
    std::string content;
    bool seen;
  } cases[] = {
      {".nvm/versions/node/v20.11.0/etc/npmrc", "//registry.example/:_authToken=CANARY-NPMRC\n",
       false},
      {".nvm/versions/node/v20.11.0/lib/node_modules/npm/index.js", "node-here", true},
      {".pyenv/versions/3.12.1/pip.conf", "[global]\nindex-url=https://u:CANARY-PIP@x/\n", false},
      {".pyenv/versions/3.12.1/lib/PIP.INI", "CANARY-PIP-INI", false},
      {".local/lib/.env", "TOKEN=CANARY-DOTENV\n", false},
      {".local/lib/python3.12/site-packages/app/credentials-prod.json", "CANARY-JSON", false},
      {".local/lib/python3.12/site-packages/app/.pypirc", "password=CANARY-PYPIRC", false},
      {".local/lib/python3.12/site-packages/app/deploy.pem",
       "-----BEGIN PRIVATE KEY-----\nCANARY-PEM\n", false},
      {".local/lib/python3.12/site-packages/certifi/cacert.pem", certificate, true},
      {".cargo/registry/.netrc", "machine x password CANARY-NETRC", false},
      {".local/bin/tool", "tool-here", true},
  };
  std::string look;
  for (const auto& c : cases) {
    testkit::WriteFile(home / c.rel, c.content);
    look += "cat " + (home / c.rel).string() + " 2>/dev/null; ";
  }
  fs::path deep = home / ".rbenv";
  for (int i = 0; i < ToolchainWalk{}.max_depth + 2; ++i) deep /= "d";
  testkit::WriteFile(deep / "readme", "CANARY-UNWALKED");
  look += "cat " + (deep / "readme").string() + " 2>/dev/null";
  Layout layout;
  {
    testkit::ScopedEnv h("HOME", home.string());
    layout = ForWorkFolder(m.work.string(), m.dovrik.string(), "", false, m.agent_config.string());
  }
  layout.agent_dirs = m.layout.agent_dirs;
  for (const std::string& out : InEveryBox(layout, look)) {
    EXPECT_EQ(out.find("CANARY"), std::string::npos) << out;
    for (const auto& c : cases) {
      if (c.seen) {
        EXPECT_NE(out.find(c.content), std::string::npos) << c.rel << "\n" << out;
      }
    }
  }
  // The walk is bounded by entries too; what it could not finish shows nothing it found.
  const ToolchainMasks cut = FindToolchainMasks(
      {(home / ".local").string(), (home / ".nvm").string()}, ToolchainWalk{.max_entries = 3});
  EXPECT_EQ(cut.unwalked.size(), 2u);
  EXPECT_TRUE(cut.files.empty());
}

// What the box shows of a repository's configuration: every URL without its user-info (section
// names too), no key that carries a credential (continuation lines included), the rest as it was.
TEST(AgentBoxGitConfig, CredentialsAreTakenOutAndTheRestKept) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"[remote \"origin\"]\n\turl = https://u:CANARY@git.example/r.git\n",
       "[remote \"origin\"]\n\turl = https://git.example/r.git\n"},
      {"\turl = https://CANARY@git.example/r.git\n\tpushurl = ssh://git@h/r\n",
       "\turl = https://git.example/r.git\n\tpushurl = ssh://h/r\n"},
      {"[http \"https://u:CANARY@h/\"]\n\textraHeader = AUTHORIZATION: basic CANARY\n",
       "[http \"https://h/\"]\n"},
      {"[http]\n\textraheader = \"Authorization: \\\n  bearer CANARY\"\n\tsslVerify = true\n",
       "[http]\n\tsslVerify = true\n"},
      {"[http] extraheader = CANARY\n[core]\n\tbare = false\n", "[http]\n[core]\n\tbare = false\n"},
      {"[custom]\n\tapiToken = CANARY\n\tpassword=CANARY\n", "[custom]\n"},
      {"[core]\n\trepositoryformatversion = 0\n# https://example.org/x\n",
       "[core]\n\trepositoryformatversion = 0\n# https://example.org/x\n"},
      {"[remote \"o\"]\n\turl = git@github.com:o/r.git\n",
       "[remote \"o\"]\n\turl = git@github.com:o/r.git\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanGitConfig(c.in), c.out) << c.in;
}

// A token in the work folder's repository configuration reaches no box, and git inside works on
// the repository as before but for writing its configuration; Dovrik's own git, on the host, still
// sees the configuration as it is.
TEST_F(AgentBox, TheRepositorysConfigurationShowsNoCredentials) {
  Machine m;
  Git({"init", "-q", m.work.string()});
  Git({"-C", m.work.string(), "remote", "add", "origin", "https://u:CANARY-URL@git.example/r.git"});
  Git({"-C", m.work.string(), "config", "http.https://git.example/.extraheader",
       "AUTHORIZATION: bearer CANARY-HEADER"});
  Git({"-C", m.work.string(), "add", "main.c"});
  Git({"-C", m.work.string(), "commit", "-q", "-m", "first"});
  Layout layout =
      ForWorkFolder(m.work.string(), m.dovrik.string(), "", false, m.agent_config.string());
  layout.agent_dirs = m.layout.agent_dirs;
  const std::string git = "git -c user.name=t -c user.email=t@example.com";
  const std::string script = git + " remote -v; grep -r . .git/config; " + "echo x >> main.c && " +
                             git + " status --short -uno && " + git + " commit -qam in-box && " +
                             git + " log --format=%s -1; " + git +
                             " config core.x y 2>/dev/null || echo config-readonly";
  for (const std::string& out : InEveryBox(layout, script)) {
    EXPECT_EQ(out.find("CANARY"), std::string::npos) << out;
    EXPECT_NE(out.find("origin\thttps://git.example/r.git (fetch)"), std::string::npos) << out;
    EXPECT_NE(out.find(" M main.c\nin-box\nconfig-readonly"), std::string::npos) << out;
  }
  auto host = testkit::ReadFile(m.work / ".git" / "config");
  EXPECT_NE(host.find("CANARY-URL"), std::string::npos);
  EXPECT_NE(host.find("CANARY-HEADER"), std::string::npos);
  Git({"-C", m.work.string(), "config", "core.fromhost", "true"});
}

}  // namespace
}  // namespace dovrik::agentbox
