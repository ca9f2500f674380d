#include "workspace/guard.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrik::workspace {
namespace {

constexpr char kAgent[] = "is where the coding agent loads its configuration and code from";
constexpr char kSkill[] = "is inside a skill folder and cannot be written; skills are changed";
constexpr char kGit[] = "is inside a .git folder";
constexpr char kControl[] = "is a control file of the app";

TEST(WriteRefusal, RefusesEveryPlaceTheAgentLoadsFrom) {
  const struct {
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
      {"AGENTS.md", ""},
  };
  for (const auto& c : cases) {
    std::string got = WriteRefusal(c.rel);
    if (c.why.empty()) {
      EXPECT_EQ(got, "") << c.rel;
    } else {
      EXPECT_EQ(got.rfind(c.rel + " ", 0), 0u) << c.rel << ": " << got;
      EXPECT_NE(got.find(c.why), std::string::npos) << c.rel << ": " << got;
    }
  }
}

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
      {".env.example", false},
      {"sub/opencode.json", false},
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
      EXPECT_EQ(got, c.rel + " may hold secrets and is not read into the chat") << c.rel;
    } else {
      EXPECT_EQ(got, "") << c.rel;
    }
  }
}

}  // namespace
}  // namespace dovrik::workspace
