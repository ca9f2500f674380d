/*
 * Finds the configuration file of the repository a folder lies in, and writes a copy of such a
 * file without its credentials. The path RepositoryConfigFile answers with has the form
 * WriteGitConfigView takes; that one reads the file, passes the text through CleanGitConfig and
 * stores the result. The functions share no state, and the two that deal with files answer "" when
 * they have no path to give.
 */
#include "agentbox/git_config_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "base/file.h"

#include <fmt/format.h>

namespace dovrik::agentbox {

namespace fs = std::filesystem;

namespace {

// Past this a file is no repository's configuration as git writes it.
constexpr std::size_t kMaxConfig = std::size_t{1} << 20;

// Git's key names ignore case, so "extraHeader" must match too. The unsigned char matters: tolower
// is undefined for a negative char.
std::string LowerKey(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The line with the user-info of every URL in it taken out: "https://u:t@host/r" gives
// "https://host/r".
std::string WithoutUserinfo(std::string_view line) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t sep = line.find("://"); sep != std::string_view::npos;
       sep = line.find("://", sep + 3)) {
    const std::size_t start = sep + 3;
    // The authority ends at the first of these, so an @ in the path or query is left alone.
    const std::size_t end = line.find_first_of("/?#\"' \t\r", start);
    const std::string_view authority =
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last @ counts, so a password that holds one goes whole: "u:p@s@host" leaves "host".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(line.substr(done, start - done));
    done = start + at + 1;
  }
  out.append(line.substr(done));
  return out;
}

// Whether a key (lower-cased, without its section) carries a credential.
bool CarriesCredential(std::string_view key) {
  if (key == "extraheader") return true;
  for (std::string_view word : {"password", "passwd", "token", "secret", "authorization"}) {
    // A word anywhere in the key is enough: "oauthtoken" is dropped for "token".
    if (key.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string CleanGitConfig(std::string_view text) {
  std::string out;
  bool dropping = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without the npos case nl + 1 would wrap to 0, and a last line with no newline would be read
    // forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::string_view t = TrimBlank(line);
    const bool continues = !t.empty() && t.back() == '\\';
    // The lines a dropped value continues on go too: after "token = ab\" the next line, "cd", is
    // still part of the secret.
    if (dropping) {
      dropping = continues;
      continue;
    }
    // A key line is "name = value" or a bare "name"; a section header may carry one after it
    // ("[remote \"o\"] url = …").
    std::string_view key_part = t;
    const bool header = t.starts_with('[');
    if (header) {
      const std::size_t close = t.find(']');
      key_part = close == std::string_view::npos ? "" : t.substr(close + 1);
    } else if (t.starts_with('#') || t.starts_with(';')) {
      key_part = "";
    }
    const std::string key = LowerKey(TrimBlank(key_part.substr(0, key_part.find('='))));
    if (!key.empty() && CarriesCredential(key)) {
      dropping = continues;
      if (!header) continue;
      // The header stays so that the keys below keep their section: "[http] extraHeader = x"
      // leaves "[http]".
      out += WithoutUserinfo(line.substr(0, line.find(']') + 1));
    } else {
      out += WithoutUserinfo(line);
    }
    out += '\n';
  }
  return out;
}

namespace {

// The first line of a file git writes beside a repository's folders, trimmed.
std::string GitFileFirstLine(const fs::path& file) {
  auto text = base::ReadFileLimited(file, 4096);
  if (!text) return "";
  return std::string(TrimBlank(std::string_view(*text).substr(0, text->find('\n'))));
}

}  // namespace

std::string RepositoryConfigFile(const std::string& work_folder) {
  std::error_code ec;
  for (fs::path dir = fs::path(work_folder).lexically_normal(); !dir.empty();
       dir = dir.parent_path()) {
    const fs::path dot = dir / ".git";
    if (fs::is_directory(dot, ec)) return (dot / "config").string();
    if (fs::is_regular_file(dot, ec)) {
      const std::string line = GitFileFirstLine(dot);
      // A .git file of another form ends the search; the folders above are not tried.
      if (!line.starts_with("gitdir:")) return "";
      fs::path git_dir(std::string(TrimBlank(std::string_view(line).substr(7))));
      if (git_dir.is_relative()) git_dir = dir / git_dir;
      // A linked worktree keeps its configuration with the repository it shares.
      if (const std::string common = GitFileFirstLine(git_dir / "commondir"); !common.empty()) {
        // With "../.." in /r/.git/worktrees/w this leads to /r/.git once the path is normalized
        // below.
        git_dir = fs::path(common).is_relative() ? git_dir / common : fs::path(common);
      }
      return (git_dir / "config").lexically_normal().string();
    }
    // The root is its own parent, so an absolute path would loop forever without this; a relative
    // one ends by becoming empty.
    if (dir == dir.root_path()) break;
  }
  return "";
}

std::string WriteGitConfigView(const std::string& config, const std::string& folder) {
  auto text = base::ReadFileLimited(config, kMaxConfig);
  if (!text || folder.empty() || !base::EnsureDir(folder, 0700)) return "";
  // The name comes from a hash of the config's path, so a later call for the same file in this run
  // writes to the same view.
  const fs::path view =
      fs::path(folder) / fmt::format("git-config-{:016x}", std::hash<std::string>{}(config));
  if (!base::WriteFileAtomic(view, CleanGitConfig(*text), 0400)) return "";
  return view.string();
}

}  // namespace dovrik::agentbox
