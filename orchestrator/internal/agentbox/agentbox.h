// The box the coding agent runs in. Its commands are written by a model, so the agent and every
// command it runs live in a bubblewrap sandbox: the work folder writable, the rest of the system
// read-only, a private /tmp, a process namespace of its own, Dovrik's folders absent and the
// credential files of the work folder masked (opening one answers "Permission denied"), those
// that come while it runs as well, for every process of the box at once. The agent's commands go
// one level deeper:
// they run in a sandbox below the agent's, made when the agent starts and shared by them, that sees
// neither the agent's processes nor its password nor its data folders, so no command can answer a
// permission question or change the agent's configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentbox/credential_scan.h"
#include "base/error.h"
#include "base/owned_fd.h"

namespace dovrik::agentbox {

class EgressProxy;

// Where the agent finds the shell that boxes each of its commands. The name keeps the agent
// speaking bash to it.
inline constexpr std::string_view kShellPath = "/tmp/.dovrik/bin/bash";

// What the agent writes into each folder it takes configuration from when the folder has none;
// its configuration folders are read-only in the box, so they are given it beforehand.
inline constexpr std::string_view kAgentFolderGitignore =
    "node_modules\npackage.json\npackage-lock.json\nbun.lock\n.gitignore";
inline constexpr std::string_view kStandInFolderName = "empty";

// The code task's answer when the sandbox cannot be made and the user has not let the agent run
// without it.
inline constexpr std::string_view kUnavailableText =
    "코딩 에이전트를 가둘 샌드박스(bubblewrap)를 이 컴퓨터에서 만들 수 없어 에이전트를 띄우지 "
    "않았어요 — bubblewrap 패키지를 설치하고 사용자 네임스페이스를 허용한 뒤 앱을 다시 시작하거나, "
    "설정 > 일반에서 샌드박스 없이 실행을 허용해 주세요";

// What a box of the folder's code answers, without running it, when the work folder's credential
// files cannot be kept masked in it.
inline constexpr std::string_view kNoMasksText =
    "작업 폴더의 자격 증명 파일을 가릴 수 없어 실행하지 않았어요";

struct Layout {
  std::string work_folder;
  // Dovrik's own folders (settings, keys, history, logs): absent inside.
  std::vector<std::string> hidden_dirs;
  // Single files masked (opening one answers "Permission denied"): Dovrik's outside those folders
  // (the start folder's .env), and the credential files of the toolchain folders bound back from
  // the home (see toolchain_masks.h).
  std::vector<std::string> hidden_files;
  // The configuration of the repository the work folder lies in (git_config), shown as the copy
  // without its credentials (git_config_view, see git_config_view.h), read-only; as an empty file
  // when no copy could be made.
  std::string git_config;
  std::string git_config_view;
  // The agent's own data, state and cache folders: writable for the agent, absent for its
  // commands.
  std::vector<std::string> agent_dirs;
  // The agent's configuration as Dovrik writes it (<config home>/opencode, in Dovrik's folder),
  // and where the agent looks for its configuration (AgentConfigDir): the one is seen at the
  // other, read-only for the agent and absent for its commands, since it carries the agent's
  // token.
  std::string agent_config_home;
  std::string agent_config_dir;
  // Folders the agent would take configuration from that are not Dovrik's (~/.opencode, the
  // .opencode folders of the work folder and of those above it up to its repository's top):
  // empty and read-only inside.
  std::vector<std::string> emptied_dirs;
  // What stays of them, read-only: the skill folders Dovrik's own configuration names.
  std::vector<std::string> kept_in_emptied;
  // Configuration files the agent would read there (opencode.json, opencode.jsonc): masked for
  // the agent and its commands, whatever the user's credential setting.
  std::vector<std::string> emptied_files;
  // Credential files in the work folder when the agent starts: masked for the agent and its
  // commands.
  std::vector<std::string> masked_files;
  // Whether the user lets the agent use the work folder's credential files. Unless so, each of
  // the agent's commands masks the credential files present when it starts, however and whenever
  // they came (a .env saved again, a key added): those of masked_files may since be other files.
  bool credentials_visible = false;
  // When masked_files was taken (nanoseconds since the epoch): a command judges by content the
  // files changed since then; 0 judges every file.
  std::int64_t masks_taken_ns = 0;
  // The user's home: empty inside but for the folders bound into it (the work folder, the
  // agent's) and home_readable, read-only.
  std::string home;
  std::vector<std::string> home_readable;
  // What the user set up to run beside the agent and the box would otherwise not show (a local
  // tool server's program or script, what a wrapper that is the agent's program runs): host folders
  // seen read-only at their own paths, over the private /tmp and the emptied home (see beside.h).
  struct ReadOnlyFolder {
    std::string host;
    std::string at;

    bool operator==(const ReadOnlyFolder&) const = default;
  };
  std::vector<ReadOnlyFolder> beside;
  // A private host folder (see PrepareShell) that holds the command shell.
  std::string shell_dir;
  // Held while the folder is in use, so that a later start knows a folder nobody holds is left
  // over from a process that was killed before it could remove it.
  std::shared_ptr<const base::OwnedFd> shell_lock;
  // Ports of the machine the commands' web proxy refuses whatever the user lists: Dovrik's own
  // (its API and relay) and the agent's server's.
  std::vector<std::uint16_t> refused_ports;
  // "host:port" pairs of the user's own machine the box's code may reach through the proxy (see
  // LocalReach); the rest of the machine is refused.
  std::vector<std::string> reachable_local;
  // The commands' web proxy (see egress_proxy.h), listening in the shell folder while it exists.
  std::shared_ptr<EgressProxy> proxy;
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

// The command line that runs argv, code of the work folder that Dovrik starts itself (a check, a
// skill's script), in dir inside a box with the agent's rules: the system read-only, the work
// folder writable, a private /tmp of bounded size, a process namespace of its own with at most
// kBoxProcesses processes, a network namespace with nothing but its own loopback (no socket of the
// host, the display's or the session bus's, is reachable), Dovrik's folders and the agent's absent,
// the work folder's credential files (as layout lists them, and those that come while it runs)
// masked, and none of the variables that lead out of the box.
std::vector<std::string> FolderCodeArgv(const Layout& layout, const std::vector<std::string>& argv,
                                        const std::string& dir);

// The same box for a dev server (see ServerNetwork): its web traffic leaves through the proxy and
// its port is reached through the door, both in server_dir, which the box sees read-only.
std::vector<std::string> ServerArgv(const Layout& layout, const std::vector<std::string>& argv,
                                    const std::string& dir, const std::string& server_dir,
                                    std::uint16_t port);

// Writes the command shell and its box's command line into a fresh private folder and records it
// in layout.shell_dir, and starts the commands' web proxy there (layout.proxy); the folder is the
// caller's to remove (RemoveShell, which stops the proxy) when the agent has ended.
// Folders of this user's earlier processes that ended without removing theirs are removed first.
base::Status PrepareShell(Layout& layout);
void RemoveShell(const Layout& layout);

// The layout for an agent working in work_folder: Dovrik's configuration folder (config_dir) and
// the start folder's .env (start_dir) hidden, the agent's folders writable, its configuration
// home (agent_config_home) read-only, the work folder's credential files masked unless the user
// lets the agent use them, and of the home only the toolchain folders (ToolchainFolders, their
// credential files masked) and the folders the user lets the agent read (readable, absolute or
// under the home), read-only. The repository's configuration is shown without its credentials,
// from a copy written into config_dir.
Layout ForWorkFolder(const std::string& work_folder, const std::string& config_dir,
                     const std::string& start_dir, bool credentials_visible,
                     const std::string& agent_config_home,
                     const std::vector<std::string>& readable = {});

// Why the folder the user would let the agent read (absolute or "~/…") cannot be one, in the
// user's words; empty when it can. Refused, as its links lead: one of Dovrik's or the agent's own
// folders (config_dir, agent_config_home, the agent's configuration and data folders), one inside
// them, and one that holds them (/, the home, a folder a link leads through to them). The box
// leaves refused folders out; the settings refuse to save them.
std::string ReadableFolderRefusal(const std::string& folder, const std::string& config_dir,
                                  const std::string& agent_config_home);

// The folders under the home that builds read: language managers' toolchains and package caches,
// by their names relative to the home.
std::span<const std::string_view> ToolchainFolders();

// The agent's data, state and cache folders as it names them for the current environment
// ($XDG_* or their defaults). Its configuration is Dovrik's (agent_config_home), not the user's.
std::vector<std::string> AgentDirs();
// Where the agent looks for its configuration in the current environment:
// $XDG_CONFIG_HOME/opencode or ~/.config/opencode.
std::string AgentConfigDir();

// Credential files in the work folder, by name and by content (within scan's bounds), not
// following links and not entering .git; absolute paths. Every entry is looked at, however many;
// what a walk cut short left out, each command's own masks find.
std::vector<std::string> CredentialFiles(const std::string& work_folder,
                                         const CredentialScan& scan = {});

}  // namespace dovrik::agentbox
