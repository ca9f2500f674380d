#include "workspace/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"
#include "credentials/credentials.h"
#include "workspace/agent_files.h"

namespace dovrik::workspace {
namespace {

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

// The agent's global configuration folder, met when the work folder holds the home folder.
bool IsAgentGlobalConfig(const std::vector<std::string>& names) {
  return HasPair(names, ".config", "opencode");
}

// Python runs the lines of every .pth file in the user's site-packages that start with "import",
// and imports usercustomize and sitecustomize from there, at the start of every Python program.
bool IsPythonStartupFile(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i + 4 < names.size(); ++i) {
    if (names[i] != ".local" || names[i + 1] != "lib" || !names[i + 2].starts_with("python") ||
        names[i + 3] != "site-packages") {
      continue;
    }
    std::string_view entry = names[i + 4];
    if (entry.ends_with(".pth") && i + 5 == names.size()) return true;
    for (std::string_view module :
         {"usercustomize", "usercustomize.py", "sitecustomize", "sitecustomize.py"}) {
      if (entry == module) return true;
    }
  }
  return false;
}

// What runs or is loaded at the next log-in, shell or start of a program, and the app's and the
// agent's own settings and data: harmless in a project, but a home folder (or a folder above it)
// may be the work folder.
bool IsStartupPlace(const std::vector<std::string>& names) {
  // Read by shells, the X session, git, the editor and the terminal multiplexer at their start; a
  // git configuration names programs git runs.
  // PAM's environment file sets variables for every log-in.
  static constexpr std::array<std::string_view, 17> kShellFiles = {
      ".bashrc",    ".bash_profile",   ".bash_login", ".bash_aliases", ".profile",
      ".zshrc",     ".zprofile",       ".zshenv",     ".zlogin",       ".bash_logout",
      ".xprofile",  ".xsessionrc",     ".xinitrc",    ".gitconfig",    ".vimrc",
      ".tmux.conf", ".pam_environment"};
  if (!names.empty() &&
      std::find(kShellFiles.begin(), kShellFiles.end(), names.back()) != kShellFiles.end()) {
    return true;
  }
  if (Has(names, ".ssh") || Has(names, ".gnupg")) return true;
  // fish runs config.fish, conf.d and functions; Plasma sources env/ at log-in; git reads its
  // configuration (which names programs it runs) from .config/git as from .gitconfig.
  static constexpr std::array<std::string_view, 7> kConfigFolders = {
      "autostart", "systemd", "environment.d", "dovrik", "fish", "plasma-workspace", "git"};
  for (auto sub : kConfigFolders) {
    if (HasPair(names, ".config", sub)) return true;
  }
  // The user's programs, found first on the search path.
  if (HasPair(names, ".local", "bin")) return true;
  if (IsPythonStartupFile(names)) return true;
  // D-Bus starts the services its folder names on first call.
  for (std::size_t i = 0; i + 2 < names.size(); ++i) {
    if (names[i] == ".local" && names[i + 1] == "share" &&
        (names[i + 2] == "applications" || names[i + 2] == "opencode" || names[i + 2] == "dovrik" ||
         names[i + 2] == "dbus-1")) {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kAgentConfigWhy =
    "{} is where the coding agent loads its configuration and code from and cannot be written";

constexpr std::string_view kStartupWhy =
    "{} is where the system, the app or the coding agent loads settings or programs from and "
    "cannot be written";

std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

// The same places as absolute folders, where the environment puts them: the app's configuration
// and data, the agent's global configuration and data, and the home folder's start-up places.
std::vector<std::string> StartupFolders() {
  std::vector<std::string> out;
  std::string home = EnvPath("HOME");
  std::string config = EnvPath("XDG_CONFIG_HOME");
  std::string data = EnvPath("XDG_DATA_HOME");
  if (config.empty() && !home.empty()) config = home + "/.config";
  if (data.empty() && !home.empty()) data = home + "/.local/share";
  for (const char* sub : {"dovrik", "opencode", "autostart", "systemd", "environment.d", "fish",
                          "plasma-workspace", "git"}) {
    if (!config.empty()) out.push_back(config + "/" + sub);
  }
  for (const char* sub : {"dovrik", "opencode", "applications", "dbus-1"}) {
    if (!data.empty()) out.push_back(data + "/" + sub);
  }
  if (!home.empty()) {
    // With the programs of the language tools and what shells and the editor load at their
    // start: a work folder may hold them (~/go holds go/bin).
    for (const char* sub : {".ssh", ".gnupg", ".local/bin", ".config/dovrik", ".config/opencode",
                            ".local/share/opencode", ".pam_environment", ".cargo/bin", "go/bin",
                            ".bashrc.d", ".vim/plugin", ".oh-my-zsh/custom"}) {
      out.push_back(home + "/" + sub);
    }
  }
  return out;
}

bool InsideFolder(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

std::string StartupRefusal(std::string_view abs) {
  for (const auto& dir : StartupFolders()) {
    std::vector<std::string> forms = {dir};
    if (auto resolved = resolveDeepest(dir); resolved && *resolved != dir) {
      forms.push_back(*resolved);
    }
    for (const auto& f : forms) {
      if (InsideFolder(abs, f)) return fmt::format(kStartupWhy, abs);
    }
  }
  return {};
}

std::string WriteRefusal(std::string_view rel) {
  auto names = credentials::PathNames(rel);
  if (Has(names, ".git"))
    return fmt::format("{} is inside a .git folder and cannot be written", rel);
  if (IsControlFile(names)) {
    return fmt::format("{} is a control file of the app and cannot be written", rel);
  }
  if (const auto* place = AgentLoadedPlaceOf(names)) {
    switch (place->kind) {
      case AgentLoad::kSkills:
        return fmt::format(
            "{} is inside a skill folder and cannot be written; skills are changed through the "
            "settings",
            rel);
      case AgentLoad::kConfig:
        break;
      case AgentLoad::kInstructions:
        return fmt::format(
            "{} holds the coding agent's instructions and cannot be written by a model; the user "
            "edits it themselves or through a code task",
            rel);
    }
    return fmt::format(kAgentConfigWhy, rel);
  }
  if (IsAgentGlobalConfig(names)) return fmt::format(kAgentConfigWhy, rel);
  if (IsStartupPlace(names)) return fmt::format(kStartupWhy, rel);
  return {};
}

std::string WriteRefusal(const Confined& c) {
  if (auto why = WriteRefusal(c.rel); !why.empty()) return why;
  if (auto why = WriteRefusal(c.asked); !why.empty()) return why;
  if (!StartupRefusal(c.abs).empty()) return fmt::format(kStartupWhy, c.rel);
  return {};
}

std::string ReadRefusal(std::string_view rel) {
  auto names = credentials::PathNames(rel);
  if (Has(names, ".git") || IsControlFile(names) || credentials::CredentialName(rel)) {
    return fmt::format("{} may hold secrets and is not read into the chat", rel);
  }
  return {};
}

std::string ContentRefusal(std::string_view rel, std::string_view head) {
  if (!credentials::CredentialContent(head)) return {};
  return fmt::format("{} holds a private key and is not read into the chat", rel);
}

}  // namespace dovrik::workspace
