#include "workspace/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.h"

namespace dovrik::workspace {
namespace {

// The names of rel, lower-cased, with "." and empty names dropped and ".." taking the name before
// it away: "./A\\b/../C" gives {"a", "c"}.
std::vector<std::string> Names(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string name = base::ToLowerASCII(rel.substr(start, end - start));
    if (name == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!name.empty() && name != ".") {
      out.push_back(std::move(name));
    }
    start = end + 1;
  }
  return out;
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether dir is followed directly by sub somewhere in names ("x/.claude/skills/y").
bool HasPair(const std::vector<std::string>& names, std::string_view dir, std::string_view sub) {
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == dir && names[i + 1] == sub) return true;
  }
  return false;
}

// The app's own files at the top of the work folder: the coding agent's configuration (its token,
// MCP headers and environment values) and the dev-server launch file.
bool IsControlFile(const std::vector<std::string>& names) {
  static constexpr std::array<std::string_view, 3> kControl = {"opencode.json", "opencode.jsonc",
                                                               "dovrik.launch.json"};
  return names.size() == 1 &&
         std::find(kControl.begin(), kControl.end(), names[0]) != kControl.end();
}

// The agent reads opencode.json(c) in every folder from the one it works in up to the repository's
// top, and loads configuration, plugins, commands, agents, modes, tools and skills from every
// .opencode folder on that way; the home folder's .config/opencode is its global one.
bool IsAgentConfig(const std::vector<std::string>& names) {
  if (Has(names, ".opencode") || HasPair(names, ".config", "opencode")) return true;
  return !names.empty() && (names.back() == "opencode.json" || names.back() == "opencode.jsonc");
}

// The skill folders the agent scans: its own under .opencode, and skills/**/SKILL.md under
// .claude and .agents, found from its working folder up to the repository's top.
bool IsSkillFolder(const std::vector<std::string>& names) {
  return HasPair(names, ".claude", "skills") || HasPair(names, ".agents", "skills") ||
         HasPair(names, ".opencode", "skills") || HasPair(names, ".opencode", "skill");
}

bool IsEnvFile(std::string_view name) { return name.starts_with(".env") && name != ".env.example"; }

bool IsCredentialFile(const std::vector<std::string>& names) {
  static constexpr std::array<std::string_view, 4> kFolders = {".ssh", ".gnupg", ".aws", ".kube"};
  for (auto f : kFolders) {
    if (Has(names, f)) return true;
  }
  if (HasPair(names, ".docker", "config.json")) return true;
  if (names.empty()) return false;
  const std::string& name = names.back();
  static constexpr std::array<std::string_view, 13> kNames = {
      "id_rsa",      "id_ed25519",       "id_ecdsa",        "id_dsa",  "auth.json",
      ".npmrc",      ".netrc",           "_netrc",          ".pypirc", ".pgpass",
      ".yarnrc.yml", ".git-credentials", "credentials.json"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  static constexpr std::array<std::string_view, 4> kExtensions = {".pem", ".key", ".p12", ".pfx"};
  for (auto ext : kExtensions) {
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  }
  return IsEnvFile(name);
}

}  // namespace

std::string WriteRefusal(std::string_view rel) {
  auto names = Names(rel);
  if (Has(names, ".git"))
    return fmt::format("{} is inside a .git folder and cannot be written", rel);
  if (IsControlFile(names)) {
    return fmt::format("{} is a control file of the app and cannot be written", rel);
  }
  if (IsSkillFolder(names)) {
    return fmt::format(
        "{} is inside a skill folder and cannot be written; skills are changed through the "
        "settings",
        rel);
  }
  if (IsAgentConfig(names)) {
    return fmt::format(
        "{} is where the coding agent loads its configuration and code from and cannot be "
        "written",
        rel);
  }
  return {};
}

std::string WriteRefusal(const Confined& c) {
  if (auto why = WriteRefusal(c.rel); !why.empty()) return why;
  return WriteRefusal(c.asked);
}

std::string ReadRefusal(std::string_view rel) {
  auto names = Names(rel);
  if (Has(names, ".git") || IsControlFile(names) || IsCredentialFile(names)) {
    return fmt::format("{} may hold secrets and is not read into the chat", rel);
  }
  return {};
}

}  // namespace dovrik::workspace
