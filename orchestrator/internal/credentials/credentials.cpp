#include "credentials/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/base64.h"
#include "base/owned_fd.h"

namespace dovrik::credentials {
namespace {

// Folders whose whole content is credentials, wherever they sit.
constexpr std::array<std::string_view, 4> kCredentialFolders = {".ssh", ".gnupg", ".aws", ".kube"};
// A folder followed by a name: the credential store inside an otherwise ordinary folder (a
// cluster's access file, a package registry's token, a command-line client's sign-in, the build
// tool's server passwords).
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCredentialPairs = {{
    {".docker", "config.json"},
    {".config", "gcloud"},
    {"kube", "config"},
    {".cargo", "credentials.toml"},
    {"gh", "hosts.yml"},
    {".m2", "settings.xml"},
    {".m2", "settings-security.xml"},
}};
// Files known by their whole name. The coding agent's configuration carries the code-lane token
// and the user's MCP secrets; a bare "credentials" is how several tools name their token file
// (.aws/credentials, .cargo/credentials, git's store under .config/git).
constexpr std::array<std::string_view, 22> kCredentialNames = {
    "auth.json",
    "credentials.json",
    "credentials",
    ".npmrc",
    ".netrc",
    "_netrc",
    ".pypirc",
    ".pgpass",
    ".yarnrc.yml",
    ".git-credentials",
    ".vault-token",
    "opencode.json",
    "opencode.jsonc",
    ".dockercfg",
    ".s3cfg",
    "kubeconfig",
    "kubeconfig.yaml",
    "application_default_credentials.json",
    "keystore.properties",
    "key.properties",
    ".keystore",
    "rclone.conf"};
// Private keys of ssh by their usual names, also copied with a suffix ("id_rsa.bak",
// "id_ed25519.old"); the public halves (".pub") are not secret.
constexpr std::array<std::string_view, 4> kKeyNames = {"id_rsa", "id_ed25519", "id_ecdsa",
                                                       "id_dsa"};
// Key files and key stores (Java's and Android's signing keys among them) by extension, and a
// cluster's access file named for its cluster ("prod.kubeconfig").
constexpr std::array<std::string_view, 8> kKeyExtensions = {
    ".pem", ".key", ".p12", ".pfx", ".ppk", ".jks", ".keystore", ".kubeconfig"};
// Terraform's state holds every secret the configuration touched, in the clear.
constexpr std::string_view kTfState = ".tfstate";

bool HasName(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool HasNamePair(const std::vector<std::string>& names, std::string_view dir,
                 std::string_view sub) {
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == dir && names[i + 1] == sub) return true;
  }
  return false;
}

bool IsKeyName(std::string_view name) {
  for (auto key : kKeyNames) {
    if (!name.starts_with(key)) continue;
    std::string_view rest = name.substr(key.size());
    if (rest.empty()) return true;
    // "id_rsa.bak", "id_ed25519-old", "id_ecdsa_sk"; not "id_rsa.pub" nor "id_dsa_helper.pub".
    if (rest[0] != '.' && rest[0] != '-' && rest[0] != '_') continue;
    return rest.find(".pub") == std::string_view::npos;
  }
  // "deploy_key", "ssh_host_rsa_key": a key file without an extension.
  std::string_view bare = name.starts_with('.') ? name.substr(1) : name;
  return bare.size() > 4 && bare.ends_with("_key") && bare.find('.') == std::string_view::npos;
}

bool IsEnvName(std::string_view name) {
  // ".env", ".env.production", ".envrc"; the example a project shares is a template.
  if (name.starts_with(".env")) return name != ".env.example";
  // "prod.env", "secrets.env".
  if (name.ends_with(".env")) return true;
  // "client-secret.env.local".
  return name.find(".env.") != std::string_view::npos &&
         name.find("secret") != std::string_view::npos;
}

// The line of text that starts at pos, at most max bytes of it.
std::string_view LineAt(std::string_view text, std::size_t pos, std::size_t max) {
  std::string_view line = text.substr(pos, max);
  return line.substr(0, line.find_first_of("\r\n"));
}

// "-----BEGIN … PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----",
// "-----BEGIN PGP PRIVATE KEY BLOCK-----": the label is short and on the same line.
bool HasPemPrivateKey(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (auto at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    if (LineAt(text, at, 80).find("PRIVATE KEY") != std::string_view::npos) return true;
  }
  return false;
}

bool IsBase64Char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/';
}

// Up to max base64 characters of text from pos on, across line breaks, cut to whole groups of four.
std::string Base64Run(std::string_view text, std::size_t pos, std::size_t max) {
  std::string run;
  for (std::size_t i = pos; i < text.size() && run.size() < max; ++i) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') continue;
    if (!IsBase64Char(ch)) break;
    run += ch;
  }
  run.resize(run.size() / 4 * 4);
  return run;
}

// A PEM block encoded once more as base64 ("base64 id_rsa > k.txt"), also when the encoded file
// had text before the block, which shifts the header to any place in base64's groups of three
// bytes. Whatever the shift, three of the header's five dashes fill one group, encoded "LS0t"; from
// there the rest decodes as up to two more dashes, "BEGIN " and the label. The base64 tools wrap
// lines at a multiple of four characters, so a group is never cut by a line break.
bool HasBase64PemPrivateKey(std::string_view text) {
  constexpr std::string_view kDashes64 = "LS0t";
  constexpr std::size_t kHead64 = 16;    // "---", two more dashes at most, "BEGIN "
  constexpr std::size_t kLabel64 = 116;  // 87 bytes decoded: the longest label line and more
  for (auto at = text.find(kDashes64); at != std::string_view::npos;
       at = text.find(kDashes64, at + kDashes64.size())) {
    // A short look first: a long line of dashes has a match every four characters.
    auto head = base::Base64DecodeStrict(Base64Run(text, at, kHead64));
    if (!head) continue;
    auto begin = head->find_first_not_of('-');
    if (begin == std::string::npos || begin > 5 ||
        !std::string_view(*head).substr(begin).starts_with("BEGIN ")) {
      continue;
    }
    auto plain = base::Base64DecodeStrict(Base64Run(text, at, kLabel64));
    if (plain && LineAt(*plain, begin, 80).find("PRIVATE KEY") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether the JSON member name ("\"d\"") stands somewhere as a member: followed by a colon.
bool HasJsonMember(std::string_view text, std::string_view member) {
  for (auto at = text.find(member); at != std::string_view::npos; at = text.find(member, at + 1)) {
    auto next = text.find_first_not_of(" \t\r\n", at + member.size());
    if (next != std::string_view::npos && text[next] == ':') return true;
  }
  return false;
}

// A YAML mapping key at the start of a line (after indentation or a list's "- ") whose value is a
// block ("private_key: |", "private_key: >-"): the key's lines follow. A plain value is left alone,
// since code declares fields the same way ("private_key: str = ''").
bool HasYamlKeyBlock(std::string_view text, std::string_view key) {
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t start = at;
    while (start > 0 &&
           (text[start - 1] == ' ' || text[start - 1] == '\t' || text[start - 1] == '-')) {
      --start;
    }
    if (start > 0 && text[start - 1] != '\n') continue;
    std::size_t colon = at + key.size();
    if (colon >= text.size() || text[colon] != ':') continue;
    auto value = text.find_first_not_of(" \t", colon + 1);
    if (value != std::string_view::npos && (text[value] == '|' || text[value] == '>')) return true;
  }
  return false;
}

// PuTTY's key file starts with its format line.
bool HasPuttyKey(std::string_view text) {
  constexpr std::string_view kPutty = "PuTTY-User-Key-File-";
  for (auto at = text.find(kPutty); at != std::string_view::npos; at = text.find(kPutty, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
}

std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> PathNames(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string name = LowerName(rel.substr(start, end - start));
    if (name == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!name.empty() && name != ".") {
      out.push_back(std::move(name));
    }
    start = end + 1;
  }
  return out;
}

bool CredentialName(std::string_view rel) {
  auto names = PathNames(rel);
  if (names.empty()) return false;
  for (auto f : kCredentialFolders) {
    if (HasName(names, f)) return true;
  }
  for (auto [dir, sub] : kCredentialPairs) {
    if (HasNamePair(names, dir, sub)) return true;
  }
  const std::string& name = names.back();
  if (std::find(kCredentialNames.begin(), kCredentialNames.end(), name) != kCredentialNames.end())
    return true;
  for (auto ext : kKeyExtensions) {
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  }
  if (name.ends_with(kTfState) || name.find(std::string(kTfState) + ".") != std::string::npos)
    return true;
  return IsKeyName(name) || IsEnvName(name);
}

bool CredentialContent(std::string_view text) {
  if (HasPemPrivateKey(text) || HasBase64PemPrivateKey(text) || HasPuttyKey(text)) return true;
  if (HasJsonMember(text, "\"private_key\"")) return true;
  // A JSON Web Key holds its private part in "d"; a public one has "kty" alone.
  if (HasJsonMember(text, "\"kty\"") && HasJsonMember(text, "\"d\"")) return true;
  return HasYamlKeyBlock(text, "private_key");
}

bool CredentialFileContentAt(int dir_fd, const char* name) {
  // O_NONBLOCK: a FIFO must not wait for a writer; it is no regular file and is left just below.
  base::OwnedFd fd(
      ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string head(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kCredentialScanMax),
                   '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.Get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return CredentialContent(head);
}

bool CredentialFileContent(const std::string& path) {
  return CredentialFileContentAt(AT_FDCWD, path.c_str());
}

bool CredentialFile(std::string_view rel, const std::string& abs) {
  return CredentialName(rel) || CredentialFileContent(abs);
}

std::vector<std::string> CredentialCommandPatterns() {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) { out.push_back("*" + std::string(name) + "*"); };
  for (auto f : kCredentialFolders) add(f);
  for (auto [dir, sub] : kCredentialPairs) add(std::string(dir) + "/" + std::string(sub));
  for (auto n : kCredentialNames) add(n);
  for (auto k : kKeyNames) add(k);
  for (auto e : kKeyExtensions) add(e);
  add("_key");
  add(kTfState);
  add(".env");
  add("secret*.env");
  return out;
}

bool CommandNamesCredential(std::string_view command) {
  // Words of the command as the shell would split them, near enough: quotes, redirections,
  // separators and assignments end a word ("--env-file=.env", "<.env", "$(cat .env)").
  constexpr std::string_view kBreaks = " \t\r\n;&|<>()`'\"=$,{}";
  std::size_t start = 0;
  while (start < command.size()) {
    auto end = command.find_first_of(kBreaks, start);
    if (end == std::string_view::npos) end = command.size();
    std::string_view word = command.substr(start, end - start);
    if (!word.empty() && CredentialName(word)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace dovrik::credentials
