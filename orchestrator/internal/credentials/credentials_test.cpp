#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::credentials {
namespace {

// base64 as the base64 tool writes it: lines of 76.
std::string Wrap76(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 76) out += s.substr(i, 76) + "\n";
  return out;
}

// Every row of the list by an example, so that a row dropped or narrowed fails here, and what
// only looks alike.
TEST(CredentialName, HoldsEveryRowOfTheList) {
  const struct {
    std::string rel;
    bool credential;
  } cases[] = {
      // Folders held whole.
      {".ssh/known_hosts", true},
      {"home/.gnupg/trustdb.gpg", true},
      {".aws/config", true},
      {".kube/config", true},
      // A credential store inside an ordinary folder.
      {".docker/config.json", true},
      {".config/gcloud/credentials.db", true},
      {"docker/config.json", false},
      {"gcloud/credentials.db", false},
      {"deploy/kube/config", true},
      {"home/.cargo/credentials.toml", true},
      {".config/gh/hosts.yml", true},
      {"gh/hosts.yml", true},
      {".m2/settings.xml", true},
      {"home/.m2/settings-security.xml", true},
      {"kube/config.md", false},
      {".cargo/config.toml", false},
      {"credentials.toml", false},
      {"hosts.yml", false},
      {"ansible/hosts.yml", false},
      {"settings.xml", false},
      {"m2/settings.xml", false},
      // Whole names, at any depth and in any case.
      {"auth.json", true},
      {"gcp/credentials.json", true},
      {"web/.npmrc", true},
      {".netrc", true},
      {"_netrc", true},
      {".pypirc", true},
      {".pgpass", true},
      {".yarnrc.yml", true},
      {".git-credentials", true},
      {".vault-token", true},
      {"sub/opencode.json", true},
      {"opencode.jsonc", true},
      {".dockercfg", true},
      {"home/.S3CFG", true},
      {"s3cfg.md", false},
      {"dockercfg.txt", false},
      // Clusters', clouds', signing and sync tools' credential files, and the bare token file
      // several tools write.
      {"kubeconfig", true},
      {"ops/kubeconfig.yaml", true},
      {"gcloud/application_default_credentials.json", true},
      {"android/keystore.properties", true},
      {"android/key.properties", true},
      {".keystore", true},
      {"rclone/rclone.conf", true},
      {"credentials", true},
      {".cargo/credentials", true},
      {".config/git/credentials", true},
      {"kubeconfig.md", false},
      {"docs/credentials/README.md", false},
      {"src/credentials.ts", false},
      {"keystore.ts", false},
      {"rclone.conf.md", false},
      // ssh keys by name, with a suffix, and without the public halves.
      {"id_rsa", true},
      {"backup/id_ed25519.old", true},
      {"keys/id_ecdsa_sk", true},
      {"id_dsa-2019", true},
      {"id_rsa.pub", false},
      {"id_dsa_helper.pub", false},
      {"id_rsa_test.py.pub", false},
      {"deploy_key", true},
      {"etc/.ssh_host_rsa_key", true},
      {"deploy_key.md", false},
      {"_key", false},
      // Key files by extension.
      {"tls/server.PEM", true},
      {"service.key", true},
      {"client.p12", true},
      {"cert.pfx", true},
      {"putty/deploy.ppk", true},
      {"app/release.keystore", true},
      {"android/app/upload.jks", true},
      {"debug.KEYSTORE", true},
      {"clusters/prod.kubeconfig", true},
      {".pem", false},
      {".jks", false},
      {"src/jks.ts", false},
      {"src/key.ts", false},
      // Terraform's state and its backups.
      {"terraform.tfstate", true},
      {"infra/prod.tfstate.backup", true},
      {"docs/tfstate.md", false},
      // Environment files.
      {".env", true},
      {"api/.env.local", true},
      {".env.production", true},
      {".envrc", true},
      {"prod.env", true},
      {"deploy/staging.ENV", true},
      {"deploy/client-secret.env.local", true},
      {".env.example", false},
      {"prod.env.example", false},
      {"environment.ts", false},
      {"src/env.ts", false},
      {"README.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialName(c.rel), c.credential) << c.rel;
  }
}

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
      // A key encoded once more, whole or wrapped as base64 wraps it, and on a later line.
      {"base64 of a key", base::Base64Encode("-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n"), true},
      {"wrapped base64 of a key after text",
       "key:\n" + Wrap76(base::Base64Encode("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n")),
       true},
      {"base64 of a certificate", base::Base64Encode("-----BEGIN CERTIFICATE-----\nMIIB\n"), false},
      {"base64 of a public key", base::Base64Encode("-----BEGIN PUBLIC KEY-----\nMIIB\n"), false},
      {"base64 of a certificate after text",
       base::Base64Encode("# ca\n-----BEGIN CERTIFICATE-----\nMIIB\n"), false},
      {"base64 of dashes", Wrap76(base::Base64Encode(std::string(300, '-') + "\nBEGIN ")), false},
      // YAML holding a key as a block, at the top or nested.
      {"yaml block", "name: deploy\nprivate_key: |\n  b3BlbnNzaC1rZXktdjEAAAAA\n", true},
      {"yaml folded nested", "svc:\n  - private_key: >-\n      MIIEvQIBADANBg\n", true},
      {"yaml plain value", "private_key: ${DEPLOY_KEY}\n", false},
      {"python field", "class C:\n    private_key: str = ''\n", false},
      {"yaml key inside a word", "my_private_key: |\n  x\n", false},
      // PuTTY's own format.
      {"putty key", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      {"putty named in prose", "convert the PuTTY-User-Key-File-2 header\n", false},
      // JSON Web Keys: the private part is "d".
      {"private jwk", R"({"kty":"EC","crv":"P-256","x":"f8","y":"x_","d":"jp"})", true},
      {"jwk set with a private key",
       "{\"keys\": [{\"kty\": \"RSA\", \"n\": \"0v\", \"e\": \"AQAB\", \"d\" : \"X4\"}]}", true},
      {"public jwk", R"({"kty":"EC","crv":"P-256","x":"f8","y":"x_"})", false},
      {"a d member without a key type", R"({"a":1,"d":2})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialContent(c.text), c.found) << c.name;
  }
}

// A key file with text before its header ("# deploy key", a blank line, a Windows line end),
// copied as base64: the header may then start at any byte of base64's groups of three, and, as
// the base64 tools wrap, on any line of the copy.
TEST(CredentialContent, FindsABase64CopyWhateverCameBeforeTheHeader) {
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
  const struct {
    std::string name;
    std::string before;
  } cases[] = {
      {"nothing", ""},
      {"a blank line", "\n"},
      {"a windows blank line", "\r\n"},
      {"a comment", "# deploy key\n"},
      {"a comment of another length", "# deploy key for ci\n"},
      {"past the first wrapped line, shifted by one", std::string(54, '#') + "\n"},
      {"past the first wrapped line, shifted by two", std::string(55, '#') + "\n"},
      {"past the first wrapped line, unshifted", std::string(56, '#') + "\n"},
  };
  for (const auto& c : cases) {
    const std::string copy = base::Base64Encode(c.before + key);
    EXPECT_TRUE(CredentialContent(copy)) << c.name;
    EXPECT_TRUE(CredentialContent(Wrap76(copy))) << c.name << ", wrapped";
    EXPECT_TRUE(CredentialContent("backup\n" + Wrap76(copy))) << c.name << ", after a line";
  }
}

TEST(CredentialContent, AFileIsSearchedUpToTheScanBound) {
  testkit::TempDir dir;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n";
  const struct {
    std::string name;
    std::string content;
    bool found;
  } cases[] = {
      {"key", key, true},
      {"key after 70 KB of text", std::string(70 << 10, 'a') + "\n" + key, true},
      {"base64 copy of a key after a comment", base::Base64Encode("# ci\n" + key), true},
      {"key at the end of the bound", std::string(kCredentialScanMax - key.size(), 'a') + key,
       true},
      {"key past the bound", std::string(kCredentialScanMax, 'a') + key, false},
      {"plain", "hello\n", false},
  };
  for (const auto& c : cases) {
    testkit::WriteFile(dir.path / c.name, c.content);
    EXPECT_EQ(CredentialFileContent((dir.path / c.name).string()), c.found) << c.name;
  }
  EXPECT_FALSE(CredentialFileContent((dir.path / "missing").string()));
}

// By name or by content; a link is judged by its own name only, never by what it points at.
TEST(CredentialFile, ByNameOrByContent) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.path / "notes.txt", "see the wiki\n");
  testkit::WriteFile(dir.path / "k.txt", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n");
  testkit::WriteFile(dir.path / ".ssh" / "config", "Host x\n");
  testkit::WriteFile(dir.path / "prod.env", "A=1\n");
  std::filesystem::create_symlink(dir.path / "k.txt", dir.path / "link.txt");
  const struct {
    std::string rel;
    bool credential;
  } cases[] = {
      {"notes.txt", false}, {"k.txt", true},     {".ssh", true},         {".ssh/config", true},
      {"prod.env", true},   {"link.txt", false}, {"missing.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialFile(c.rel, (dir.path / c.rel).string()), c.credential) << c.rel;
  }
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
      {"kubectl --kubeconfig kubeconfig get pods", true},
      {"cat ~/.cargo/credentials.toml", true},
      {"cat ~/.config/gh/hosts.yml", true},
      {"cat ~/.config/rclone/rclone.conf", true},
      {"cat ~/.m2/settings.xml", true},
      {"keytool -list -keystore app/upload.jks", true},
      {"cat android/keystore.properties", true},
      {"cat ~/.config/gcloud/application_default_credentials.json", true},
      {"cat credentials", true},
      {"cat .env.example", false},
      {"cat settings.xml", false},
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
  for (std::string command : {"cat .env",
                              "cat config/id_ed25519",
                              "cat ~/.ssh/config",
                              "cat deploy_key",
                              "less .aws/credentials",
                              "cat .config/gcloud/credentials.db",
                              "cat secrets.env",
                              "cat .vault-token",
                              "cat terraform.tfstate",
                              "cat server.pem",
                              "cat .git-credentials",
                              "cat gcp/credentials.json",
                              "cat sub/opencode.json",
                              "cat .npmrc",
                              "ls .gnupg",
                              "cat prod.env",
                              "cat deploy.ppk",
                              "cat ~/.dockercfg",
                              "cat .s3cfg",
                              "cat kubeconfig",
                              "cat deploy/kube/config",
                              "cat application_default_credentials.json",
                              "base64 release.keystore",
                              "cat upload.jks",
                              "cat keystore.properties",
                              "cat .cargo/credentials.toml",
                              "cat .cargo/credentials",
                              "cat gh/hosts.yml",
                              "cat rclone.conf",
                              "cat .m2/settings.xml",
                              "cat credentials",
                              "cat prod.kubeconfig"}) {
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
