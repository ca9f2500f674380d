#include "agentbox/agentbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agentbox/shell_names.h"
#include "base/base64.h"
#include "base/context.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::agentbox {
namespace {

namespace fs = std::filesystem;

// A work folder with secrets in it, Dovrik's folder beside it and the agent's data folder, as a
// user's machine has them.
struct Machine {
  testkit::TempDir root;
  fs::path work = root.path / "work";
  fs::path dovrik = root.path / "config" / "dovrik";
  fs::path agent_data = root.path / "data" / "opencode";
  Layout layout;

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
    testkit::WriteFile(work / "opencode.json", "{\"token\":\"CANARY-AGENT-TOKEN\"}");
    layout.work_folder = work.string();
    layout.hidden_dirs = {dovrik.string()};
    layout.agent_dirs = {agent_data.string()};
    layout.masked_files = CredentialFiles(work.string());
    layout.agent_only_files = AgentOnlyFiles(work.string());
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
platform::RunResult InBox(const Layout& layout, const std::string& script) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                  "OPENCODE_SERVER_PASSWORD=CANARY-PASSWORD"};
  platform::Command cmd{.argv = AgentArgv(layout, {"/bin/sh", "-c", script}),
                        .env = env,
                        .dir = layout.work_folder,
                        .output = platform::Output::kMerged};
  auto ran = platform::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(ran.has_value());
  return ran ? *ran : platform::RunResult{};
}

class AgentBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = Available(); !st) GTEST_SKIP() << "no sandbox here: " << st.error().message();
  }
};

TEST_F(AgentBox, CredentialFilesAreFoundByNameAndByContentButNotTheAgentsOwn) {
  Machine m;
  std::vector<std::string> want = {(m.work / ".env").string(), (m.work / "notes.txt").string(),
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
                          " cat opencode.json");
  RemoveShell(m.layout);
  for (const char* secret :
       {"CANARY-ENV", "CANARY-RSA", "CANARY-PEM", "DOVRIK-KEY", "CANARY-HOST-ENV"}) {
    EXPECT_EQ(ran.out.find(secret), std::string::npos) << secret << "\n" << ran.out;
  }
  EXPECT_NE(ran.out.find("readonly"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("int main"), std::string::npos) << ran.out;
  // The agent reads its own configuration; its commands do not (below).
  EXPECT_NE(ran.out.find("CANARY-AGENT-TOKEN"), std::string::npos) << ran.out;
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
      (m.agent_data / "opencode.db").string() +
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
      "$(stat -L -c %i /proc/$$/ns/pid)";
  std::string script;
  for (const std::string& address : {own, std::string("1:2:3:4"), std::string("nonsense")}) {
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

// A folder left by a process that was killed is removed by the next start; one in use, one made
// a moment ago and folders of other names are not.
TEST(AgentBoxShell, AShellFolderNobodyHoldsIsRemovedByTheNextStart) {
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  Layout live{.work_folder = tmp.path.string()};
  ASSERT_TRUE(PrepareShell(live).has_value());
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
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
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    testkit::WriteFile(c.folder / "bash", "program");
    if (c.aged) fs::last_write_time(c.folder, hour_ago);
  }
  Layout next{.work_folder = tmp.path.string()};
  ASSERT_TRUE(PrepareShell(next).has_value());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.folder / "bash"), c.kept) << c.folder;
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

}  // namespace
}  // namespace dovrik::agentbox
