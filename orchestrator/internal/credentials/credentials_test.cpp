#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::credentials {
namespace {

TEST(CredentialContent, FindsPrivateKeysWhereverTheyStart) {
  const struct {
    std::string name;
    std::string text;
    bool found;
  } cases[] = {
      {"openssh key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", true},
      {"rsa key after a comment", "# deploy\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n", true},
      {"pkcs8 key", "-----BEGIN PRIVATE KEY-----\r\nMIIE\r\n", true},
      {"encrypted key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"pgp key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"service account",
       R"({"type": "service_account", "private_key_id": "ab12", "private_key": "x"})", true},
      {"member with spaces before the colon", "{\n  \"private_key\"\n    :\t\"x\"}", true},
      {"certificate only", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false},
      {"public key", "-----BEGIN PUBLIC KEY-----\nMIIB\n", false},
      {"key named on another line", "-----BEGIN CERTIFICATE-----\nMIIB\nsee PRIVATE KEY handling\n",
       false},
      {"only the key id", R"({"private_key_id": "ab12", "client_email": "a@b"})", false},
      {"the word in a string", R"({"note": "\"private_key\" goes here"})", false},
      {"code naming the member", "const field = \"private_key\";\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialContent(c.text), c.found) << c.name;
  }
}

TEST(CredentialContent, AFileIsJudgedByItsHeadOnly) {
  testkit::TempDir dir;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n";
  const struct {
    std::string name;
    std::string content;
    bool found;
  } cases[] = {
      {"key", key, true},
      {"key at the end of the head", std::string(kCredentialHeadMax - key.size(), 'a') + key, true},
      {"key past the head", std::string(kCredentialHeadMax, 'a') + key, false},
      {"plain", "hello\n", false},
  };
  for (const auto& c : cases) {
    testkit::WriteFile(dir.path / c.name, c.content);
    EXPECT_EQ(CredentialFileContent((dir.path / c.name).string()), c.found) << c.name;
  }
  EXPECT_FALSE(CredentialFileContent((dir.path / "missing").string()));
}

TEST(CommandNamesCredential, NamesAFileOfTheListInAnyWord) {
  const struct {
    std::string command;
    bool names;
  } cases[] = {
      {"cat .env", true},
      {"cat config/id_ed25519", true},
      {"head -c 100 ~/.ssh/id_rsa", true},
      {"docker run --env-file=.env.local app", true},
      {"source <(cat secrets.env)", true},
      {"cp \"keys/deploy_key\" /tmp", true},
      {"echo $HOME/.aws/credentials", true},
      {"terraform show terraform.tfstate", true},
      {"cat sub/opencode.json", true},
      {"cat .env.example", false},
      {"ls -la", false},
      {"npm test", false},
      {"cat id_rsa.pub", false},
      {"git status", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandNamesCredential(c.command), c.names) << c.command;
  }
}

// The agent's rules match a whole command against each pattern, "*" standing for any text.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (GlobMatch(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && GlobMatch(pattern.substr(1), text.substr(1));
}

TEST(CredentialCommandPatterns, EveryCommandThatNamesACredentialMatchesOne) {
  const auto patterns = CredentialCommandPatterns();
  for (std::string command :
       {"cat .env", "cat config/id_ed25519", "cat ~/.ssh/config", "cat deploy_key",
        "less .aws/credentials", "cat .config/gcloud/credentials.db", "cat secrets.env",
        "cat .vault-token", "cat terraform.tfstate", "cat server.pem", "cat .git-credentials",
        "cat gcp/credentials.json", "cat sub/opencode.json", "cat .npmrc", "ls .gnupg"}) {
    ASSERT_TRUE(CommandNamesCredential(command)) << command;
    bool matched = false;
    for (const auto& p : patterns) matched = matched || GlobMatch(p, command);
    EXPECT_TRUE(matched) << command;
  }
  for (const auto& p : patterns) {
    EXPECT_TRUE(p.starts_with("*") && p.ends_with("*")) << p;
    EXPECT_FALSE(GlobMatch(p, "npm test")) << p;
  }
}

}  // namespace
}  // namespace dovrik::credentials
