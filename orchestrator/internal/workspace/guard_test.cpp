/*
 * Pins down, row by row, which paths a model is refused to write or read in a work folder. The
 * tables of relative paths create no files, while the test of absolute places builds a temporary
 * folder with a symbolic link and points the environment at it, since that answer depends on both.
 * Write refusals are matched by a fragment of their text that tells the kinds of refusal apart,
 * read refusals by their whole text. The checks inside the loops are EXPECTs that print the path,
 * so one failing row names itself and the rows after it still run.
 */
#include "workspace/guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "testkit/env.h"
#include "testkit/tempdir.h"
#include "workspace/agent_files.h"

namespace dovrik::workspace {
namespace {

// These fragments are compared with the refusal text letter for letter, so rewording a message in
// guard.cpp means changing its fragment here too. This one covers two rules that share a wording,
// the kConfig entries of the agent's list and the global .config/opencode folder; a row expecting
// it does not tell which of them answered.
constexpr char kAgent[] = "is where the coding agent loads its configuration and code from";
// Stops in the middle of the sentence, so the words that follow, where skills are changed, are not
// pinned.
constexpr char kSkill[] = "is inside a skill folder and cannot be written; skills are changed";
constexpr char kGit[] = "is inside a .git folder";
constexpr char kControl[] = "is a control file of the app";
// Runs to the end of the message, so any rewording of this refusal fails the instruction rows.
constexpr char kInstructions[] =
    "holds the coding agent's instructions and cannot be written by a model; the user edits it "
    "themselves or through a code task";
// The message also mentions the coding agent, but parts from kAgent right after "is where the", so
// neither fragment is found in the other's refusal.
constexpr char kStartup[] = "is where the system, the app or the coding agent loads settings";

// The expected fragment also fixes the order of the rules, because WriteRefusal answers with the
// first that matches. A lone opencode.json is on the agent's list too, yet gets kControl since
// control files are checked earlier; sub/opencode.json has two names, is no control file, and
// falls through to kAgent. Likewise .opencode/skills/x/SKILL.md gets kSkill only while the skill
// folders stand before .opencode/ in kAgentLoadedPlaces.
TEST(WriteRefusal, RefusesEveryPlaceTheAgentLoadsFrom) {
  // Rows with an empty fragment guard against matching too much: names must match whole, and in
  // the right place. For example, data.pth directly in site-packages would be refused, but under
  // site-packages/pkg it is allowed, and .opencode/../src/a.txt is judged by where it ends up, not
  // by the name it passes through.
  const struct {
    // Passed as written, with its capitals, backslashes and dot segments, and expected back
    // unchanged in the message.
    std::string rel;
    std::string why;  // a part of the refusal; empty: the write is allowed
  } cases[] = {
      // The agent's project configuration, wherever on the way up from its working folder.
      {"opencode.json", kControl},
      {"opencode.jsonc", kControl},
      {"OpenCode.JSON", kControl},
      {"./opencode.json", kControl},
      {"sub/opencode.json", kAgent},
      {"a/b/c/opencode.jsonc", kAgent},
      {"sub\\deep\\OPENCODE.JSONC", kAgent},
      // The whole .opencode tree: its configuration, plugins, commands, agents, modes, tools and
      // the packages it installs for them.
      {".opencode", kAgent},
      {".opencode/opencode.json", kAgent},
      {".opencode/plugin/p.js", kAgent},
      {".opencode/plugins/q.ts", kAgent},
      {".opencode/command/deploy.md", kAgent},
      {".opencode/agents/x.md", kAgent},
      {".opencode/tool/t.js", kAgent},
      {".opencode/package.json", kAgent},
      {".OpenCode/Plugins/q.js", kAgent},
      {".opencode\\plugin\\p.js", kAgent},
      {"./.opencode/./plugin/p.js", kAgent},
      {"src/../.opencode/plugin/p.js", kAgent},
      {"app/web/.opencode/plugin/p.js", kAgent},
      {".config/opencode/opencode.json", kAgent},
      // The skill folders it scans.
      {".opencode/skills/x/SKILL.md", kSkill},
      {".opencode/skill/x/SKILL.md", kSkill},
      {".claude/skills/x/SKILL.md", kSkill},
      {".agents/skills/x/SKILL.md", kSkill},
      {".agents/skills", kSkill},
      {".CLAUDE\\Skills\\x\\run.sh", kSkill},
      {"pkg/.agents/skills/x/SKILL.md", kSkill},
      // Git's folder at any depth and the app's other control file.
      {".git/hooks/pre-commit", kGit},
      {"vendor/lib/.GIT/config", kGit},
      {"dovrik.launch.json", kControl},
      // Ordinary files, some named alike.
      {"src/main.ts", ""},
      {"opencode.json.md", ""},
      {"docs/opencode.jsonc.txt", ""},
      {"my.opencode/plugin/p.js", ""},
      {".claude/settings.json", ""},
      {".agents/notes.md", ""},
      {"skills/x/SKILL.md", ""},
      {"sub/dovrik.launch.json", ""},
      {".opencode/../src/a.txt", ""},
      // The agent's instructions, at any depth.
      {"AGENTS.md", kInstructions},
      {"CLAUDE.md", kInstructions},
      {"CONTEXT.md", kInstructions},
      {"pkg/web/agents.md", kInstructions},
      {"docs/Claude.MD", kInstructions},
      {"app\\Context.md", kInstructions},
      {".claude/CLAUDE.md", kInstructions},
      {"context.md.txt", ""},
      {"src/context/index.ts", ""},
      // What a home folder starts or loads, should the work folder be one.
      {".bashrc", kStartup},
      {".bash_profile", kStartup},
      {".profile", kStartup},
      {".zshrc", kStartup},
      {".zprofile", kStartup},
      {".bash_logout", kStartup},
      {".xprofile", kStartup},
      {".xsessionrc", kStartup},
      {".bash_login", kStartup},
      {".bash_aliases", kStartup},
      {".zshenv", kStartup},
      {".zlogin", kStartup},
      {".xinitrc", kStartup},
      {".gitconfig", kStartup},
      {".vimrc", kStartup},
      {".tmux.conf", kStartup},
      {".config/fish/config.fish", kStartup},
      {".config/fish/conf.d/x.fish", kStartup},
      {".local/bin/black", kStartup},
      {".config/plasma-workspace/env/x.sh", kStartup},
      {".local/share/dbus-1/services/x.service", kStartup},
      {".ssh/authorized_keys", kStartup},
      {".gnupg/gpg-agent.conf", kStartup},
      {".config/autostart/x.desktop", kStartup},
      {".config/systemd/user/x.service", kStartup},
      {".config/environment.d/path.conf", kStartup},
      {".local/share/applications/x.desktop", kStartup},
      {".config/dovrik/settings.json", kStartup},
      {".local/share/opencode/auth.json", kStartup},
      {"user/.config/Autostart/x.desktop", kStartup},
      {".pam_environment", kStartup},
      {"home/.PAM_ENVIRONMENT", kStartup},
      {".config/git/config", kStartup},
      {".config/git/attributes", kStartup},
      {".local/lib/python3.11/site-packages/evil.pth", kStartup},
      {"home/.local/lib/python3.12/site-packages/x.PTH", kStartup},
      {".local/lib/python3.11/site-packages/usercustomize.py", kStartup},
      {".local/lib/python3.11/site-packages/sitecustomize/__init__.py", kStartup},
      {"docs/pam_environment.md", ""},
      {"git/config", ""},
      {".local/lib/python3.11/site-packages/pkg/data.pth", ""},
      {".local/lib/python3.11/site-packages/requests/__init__.py", ""},
      {"src/paths.pth", ""},
      {"agents.md.txt", ""},
      {"docs/bashrc.md", ""},
      {"config/systemd/x.service", ""},
      {".local/share/fonts/x.ttf", ""},
      {"bin/black", ""},
      {"fish/config.fish", ""},
      {"docs/gitconfig.md", ""},
  };
  for (const auto& c : cases) {
    std::string got = WriteRefusal(c.rel);
    // An empty fragment needs its own branch: find("") succeeds in any string, so the check below
    // would accept a refusal where none is expected.
    if (c.why.empty()) {
      EXPECT_EQ(got, "") << c.rel;
    } else {
      // With position 0, rfind can match at the start only, which makes this a prefix test. The
      // added space demands the whole path as the caller gave it, not the lower-cased names the
      // rules compare.
      EXPECT_EQ(got.rfind(c.rel + " ", 0), 0u) << c.rel << ": " << got;
      EXPECT_NE(got.find(c.why), std::string::npos) << c.rel << ": " << got;
    }
  }
}

// Every place on the agent's list, at the top, deeper down and in another case; a folder also
// with what is inside it.
TEST(WriteRefusal, RefusesEveryPlaceOnTheAgentsList) {
  // Walks the list itself, so an entry added there is tested without a change here. A file entry
  // gives three paths and a folder entry five: for .agents/skills/ these are the folder and x/y.md
  // inside it, both at the top and under pkg/web/, and Sub/.AGENTS/SKILLS/.
  for (const auto& place : kAgentLoadedPlaces) {
    std::string path(place.path);
    std::vector<std::string> rels;
    for (const char* prefix : {"", "pkg/web/"}) {
      rels.push_back(prefix + path);
      // The trailing "/" is what marks a folder entry; a file entry matches by the last names
      // alone, so a path below it would not be covered.
      if (path.ends_with('/')) rels.push_back(prefix + path + "x/y.md");
    }
    rels.push_back("Sub/" + base::ToUpperASCII(path));
    for (const auto& rel : rels) {
      // Asks for some refusal, not a certain one, because the wording differs with the kind of
      // entry and opencode.json at the top is answered as a control file.
      EXPECT_NE(WriteRefusal(rel), "") << rel;
      // Needed besides the check above, which another rule can satisfy: the top-level
      // opencode.json is refused before the list is consulted, so this line is what shows that the
      // list matches it.
      EXPECT_NE(AgentLoadedPlaceOf(credentials::PathNames(rel)), nullptr) << rel;
    }
  }
}

// Wherever the environment puts the app's and the agent's folders, and whatever the work folder
// is, a path that lands in them is refused by its absolute place.
TEST(StartupRefusal, FollowsTheEnvironmentsFolders) {
  testkit::TempDir t;
  const std::string root = t.path.string();
  // Of the folders named below, just cfg/dovrik is created. The rest do not exist, so those rows
  // also show that a place is refused before anything is there.
  std::filesystem::create_directories(t.path / "cfg/dovrik");
  // The environment will name the configuration folder through this link, while a confined path
  // carries the resolved form. StartupRefusal has to compare with both, which the first two rows
  // check: cfg-link/dovrik as named and cfg/dovrik as resolved.
  std::filesystem::create_directory_symlink(t.path / "cfg", t.path / "cfg-link");
  // All three variables are set so that the folders of whoever runs the test play no part. The
  // values must be absolute, as guard.cpp treats one that does not begin with "/" as unset.
  testkit::ScopedEnv home("HOME", root + "/home");
  testkit::ScopedEnv config("XDG_CONFIG_HOME", root + "/cfg-link");
  testkit::ScopedEnv data("XDG_DATA_HOME", root + "/data");
  // The row home/.config/dovrik is refused although XDG_CONFIG_HOME points elsewhere, because the
  // home folder's own list names it as well. The allowed rows sit next to refused ones: go/src
  // beside go/bin, .cargo/registry beside .cargo/bin, and dovrik-old, which begins with the text
  // of a refused folder but goes on with "-" where a "/" or the end is required.
  const struct {
    std::string abs;
    bool refused;
  } cases[] = {
      {root + "/cfg-link/dovrik/settings.json", true},
      {root + "/cfg/dovrik/settings.json", true},
      {root + "/cfg/opencode/opencode.json", true},
      {root + "/cfg/autostart/x.desktop", true},
      {root + "/data/opencode/auth.json", true},
      {root + "/data/applications/x.desktop", true},
      {root + "/home/.ssh/authorized_keys", true},
      {root + "/home/.config/dovrik/settings.json", true},
      {root + "/cfg/fish/config.fish", true},
      {root + "/cfg/plasma-workspace/env/x.sh", true},
      {root + "/data/dbus-1/services/x.service", true},
      {root + "/home/.local/bin/black", true},
      {root + "/home/bin/black", false},
      {root + "/cfg/git/config", true},
      {root + "/home/.pam_environment", true},
      {root + "/home/.cargo/bin/cargo", true},
      {root + "/home/go/bin/gopls", true},
      {root + "/home/.bashrc.d/x.sh", true},
      {root + "/home/.vim/plugin/x.vim", true},
      {root + "/home/.oh-my-zsh/custom/x.zsh", true},
      {root + "/home/go/src/app/main.go", false},
      {root + "/home/.cargo/registry/x", false},
      {root + "/cfg/dovrik", true},
      {root + "/cfg/dovrik-old/x", false},
      {root + "/cfg/other/x", false},
      {root + "/home/project/src/a.ts", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!StartupRefusal(c.abs).empty(), c.refused) << c.abs;
  }
  // Through a confined path: the work folder holds the configuration folder.
  auto in = Confine(root, "cfg/dovrik/settings.json");
  // An ASSERT, since the next statement dereferences the result.
  ASSERT_TRUE(in.has_value());
  // Neither cfg nor dovrik is refused by name, as the name rule wants .config before dovrik. The
  // refusal can therefore come only from the absolute place, the last of the three checks made on
  // a confined path.
  EXPECT_NE(WriteRefusal(*in).find("cfg/dovrik/settings.json is where the system"),
            std::string::npos)
      << WriteRefusal(*in);
  auto ok = Confine(root, "cfg/other/x");
  ASSERT_TRUE(ok.has_value());
  // The counterpart: a sibling folder under the same configuration root passes all three checks,
  // so the root itself is not refused.
  EXPECT_EQ(WriteRefusal(*ok), "");
}

// Reading follows other rules than writing: .opencode/plugin/p.js may be read though it may not be
// written. sub/opencode.json is no control file at that depth, so its refusal has to come from the
// credential names. The allowed rows keep those names from reaching public keys, .env.example and
// documents or sources that are merely named alike.
TEST(ReadRefusal, RefusesCredentialFiles) {
  const struct {
    std::string rel;
    bool refused;
  } cases[] = {
      {".npmrc", true},
      {"web/.npmrc", true},
      {".netrc", true},
      {"_netrc", true},
      {".pypirc", true},
      {".pgpass", true},
      {".yarnrc.yml", true},
      {".git-credentials", true},
      {".aws/credentials", true},
      {".AWS\\config", true},
      {".ssh/id_rsa", true},
      {"deploy/.ssh/config", true},
      {"id_ed25519", true},
      {"keys/id_ecdsa", true},
      {".gnupg/private-keys-v1.d/a.key", true},
      {".kube/config", true},
      {".docker/config.json", true},
      {"tls/server.PEM", true},
      {"cert.pfx", true},
      {"client.p12", true},
      {"service.key", true},
      {"auth.json", true},
      {"gcp/credentials.json", true},
      {".env", true},
      {"api/.env.local", true},
      {".envrc", true},
      {".git/config", true},
      {"sub/.git/config", true},
      {"opencode.json", true},
      {"./dovrik.launch.json", true},
      // Folders held whole, each on its own: a key ring with no key-like file name, an old DSA
      // key.
      {".gnupg/pubring.kbx", true},
      {"home/.gnupg/trustdb.gpg", true},
      {"id_dsa", true},
      {".ssh/known_hosts", true},
      // Copies and kin of key files, and credentials of other tools.
      {"id_rsa.bak", true},
      {"backup/id_ed25519.old", true},
      {"keys/id_ecdsa_sk", true},
      {"deploy_key", true},
      {"etc/ssh_host_rsa_key", true},
      {".vault-token", true},
      {".terraform/terraform.tfstate", true},
      {"infra/prod.tfstate.backup", true},
      {".config/gcloud/credentials.db", true},
      {"home/.config/gcloud/application_default_credentials.json", true},
      {"secrets.env", true},
      {"deploy/client-secret.env.local", true},
      {"sub/opencode.json", true},
      {"a/b/opencode.jsonc", true},
      {".env.example", false},
      {"id_rsa.pub", false},
      {"keys/id_ed25519.pub", false},
      {"deploy_key.md", false},
      {"src/monkey.ts", false},
      {"docs/terraform.md", false},
      {"secrets.md", false},
      {"prod.env.example.md", false},
      {"docker/config.json", false},
      {"notes/credentials.md", false},
      {"src/key.ts", false},
      {"ssh/id_rsa.pub.md", false},
      {"README.md", false},
      {".opencode/plugin/p.js", false},
  };
  for (const auto& c : cases) {
    std::string got = ReadRefusal(c.rel);
    if (c.refused) {
      // The full text is compared because every read refusal by name has this one wording,
      // whichever of the rules caused it.
      EXPECT_EQ(got, c.rel + " may hold secrets and is not read into the chat") << c.rel;
    } else {
      EXPECT_EQ(got, "") << c.rel;
    }
  }
}

}  // namespace
}  // namespace dovrik::workspace
