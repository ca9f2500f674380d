// What a model may not touch in the work folder, whichever tool it uses: the places the coding
// agent loads code and configuration from may not be written, and files that hold credentials may
// not be read. Every model-driven writer and reader asks here, so there is one list.
#pragma once

#include <string>
#include <string_view>

#include "credentials/credentials.h"
#include "workspace/confine.h"

namespace dovrik::workspace {

// Why a model may not write rel, a path relative to the work folder; empty when it may. Refused:
// anything inside a .git folder, the app's control files, every place the coding agent loads
// instructions, configuration, plugins, commands, agents, tools or skills from, at any depth
// (agent_files.h), its global configuration, shell and other start-up files (.bashrc, .zshenv,
// .gitconfig, .vimrc, .pam_environment, ...), .ssh, .gnupg, .local/bin, Python's start-up files in
// the user's site-packages (*.pth, usercustomize, sitecustomize), and the folders of .config and
// .local/share that start programs or hold the app's, git's and the agent's own settings.
// Names compare without regard to case and "\" separates like "/": a case-insensitive disk or
// another system's path reaches the same file.
std::string WriteRefusal(std::string_view rel);
// The same for a confined path, judged both where its links lead and as it was asked: a link may
// lead into a refused place, and a refused place may itself be a link to an ordinary one. Its
// absolute place is judged too (StartupRefusal), whatever the work folder is.
std::string WriteRefusal(const Confined& c);

// Why a model may not write the absolute path abs; empty when it may: it lies in the app's own
// configuration or data folder, the coding agent's global configuration or data, or the home
// folder's ssh, gnupg, .local/bin, autostart, systemd, environment.d, fish, plasma-workspace, git,
// applications or dbus-1 folders, its .pam_environment, or its programs and start-up folders of
// cargo, go, bash, vim and oh-my-zsh (.cargo/bin, go/bin, .bashrc.d, .vim/plugin,
// .oh-my-zsh/custom), as the environment (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME) places them.
std::string StartupRefusal(std::string_view abs);

// Why a model may not read rel (read, search, list or embed it); empty when it may: git's folder,
// the app's control files and every credential file by name (credentials/credentials.h).
std::string ReadRefusal(std::string_view rel);

// Why a model may not see the file rel whose first bytes (at least kCredentialScanMax of them, or
// all it has) are head: it holds a private key. Empty when it may. Every reader asks this besides
// ReadRefusal, and shows nothing of a refused file.
std::string ContentRefusal(std::string_view rel, std::string_view head);

}  // namespace dovrik::workspace
