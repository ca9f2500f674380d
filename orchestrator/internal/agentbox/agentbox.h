// The box the coding agent runs in. Its commands are written by a model, so the agent and every
// command it runs live in a bubblewrap sandbox: the work folder writable, the rest of the system
// read-only, a private /tmp, a process namespace of its own, Dovrik's folders absent and the
// credential files of the work folder read as empty. The agent's commands go one level deeper:
// they run in a sandbox below the agent's, made when the agent starts and shared by them, that sees
// neither the agent's processes nor its password nor its data folders, so no command can answer a
// permission question or change the agent's configuration.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owned_fd.h"

namespace dovrik::agentbox {

// Where the agent finds the shell that boxes each of its commands. The name keeps the agent
// speaking bash to it.
inline constexpr std::string_view kShellPath = "/tmp/.dovrik/bin/bash";

// The code task's answer when the sandbox cannot be made and the user has not let the agent run
// without it.
inline constexpr std::string_view kUnavailableText =
    "코딩 에이전트를 가둘 샌드박스(bubblewrap)를 이 컴퓨터에서 만들 수 없어 에이전트를 띄우지 "
    "않았어요 — bubblewrap 패키지를 설치하고 사용자 네임스페이스를 허용한 뒤 앱을 다시 시작하거나, "
    "설정 > 일반에서 샌드박스 없이 실행을 허용해 주세요";

struct Layout {
  std::string work_folder;
  // Dovrik's own folders (settings, keys, history, logs): absent inside.
  std::vector<std::string> hidden_dirs;
  // Single files of Dovrik's outside those folders (the start folder's .env): read as empty.
  std::vector<std::string> hidden_files;
  // The agent's own data, configuration and cache folders: writable for the agent, absent for
  // its commands.
  std::vector<std::string> agent_dirs;
  // Credential files in the work folder: read as empty by the agent and its commands.
  std::vector<std::string> masked_files;
  // Files the agent itself must read but its commands must not (its configuration in the work
  // folder, which carries its token): read as empty by the commands only.
  std::vector<std::string> agent_only_files;
  // A private host folder (see PrepareShell) that holds the command shell.
  std::string shell_dir;
  // Held while the folder is in use, so that a later start knows a folder nobody holds is left
  // over from a process that was killed before it could remove it.
  std::shared_ptr<const base::OwnedFd> shell_lock;
};

// Whether the sandbox can be made here; the reason when not ("bwrap not found", the sandbox's own
// error). Asked once per process: the answer does not change while it runs.
base::Status Available();

// The command line that runs argv inside the agent's sandbox.
std::vector<std::string> AgentArgv(const Layout& layout, const std::vector<std::string>& argv);

// The command line of the box the agent's commands run in, as the agent's box sees it: the same
// system and work folder, no agent data folders, the agent's own files masked, and a process
// namespace of its own. The command shell makes it once when the agent starts and each command
// joins it; a command that cannot join gets a box of its own made with it.
std::vector<std::string> CommandBoxArgv(const Layout& layout);

// Writes the command shell and its box's command line into a fresh private folder and records it
// in layout.shell_dir; the folder is the caller's to remove (RemoveShell) when the agent has ended.
// Folders of this user's earlier processes that ended without removing theirs are removed first.
base::Status PrepareShell(Layout& layout);
void RemoveShell(const Layout& layout);

// The layout for an agent working in work_folder: Dovrik's configuration folder (config_dir) and
// the start folder's .env (start_dir) hidden, the agent's folders writable, and the work folder's
// credential files masked unless the user lets the agent use them.
Layout ForWorkFolder(const std::string& work_folder, const std::string& config_dir,
                     const std::string& start_dir, bool credentials_visible);

// The agent's folders as it names them for the current environment ($XDG_* or their defaults).
std::vector<std::string> AgentDirs();

struct ScanLimits {
  std::size_t max_entries = 50'000;
  // Content is judged only within this many bytes read in all; names are judged always.
  std::size_t max_content_bytes = std::size_t{256} << 20;
};

// Credential files in the work folder, by name and by content, not following links and not
// entering .git; absolute paths. The agent's own configuration files are left out (see
// AgentOnlyFiles).
std::vector<std::string> CredentialFiles(const std::string& work_folder, ScanLimits limits = {});

// The agent's configuration files in the work folder that exist now.
std::vector<std::string> AgentOnlyFiles(const std::string& work_folder);

}  // namespace dovrik::agentbox
