// The work folder of an engine build: the folder the user chose, or the default one when the chosen
// folder cannot be used, created, made a git repository and given the coding agent's configuration.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/opencode_config.h"
#include "config/settings.h"

namespace dovrik::workspace {

// A chosen folder that could not be opened, and why (shown to the user).
struct SkippedWorkspace {
  std::string dir;
  std::string reason;

  bool operator==(const SkippedWorkspace&) const = default;
};

inline constexpr std::string_view kReasonMissing =
    "폴더가 지금 없어요 (지워졌거나 옮겨졌거나, 그 디스크가 연결돼 있지 않아요)";
inline constexpr std::string_view kReasonUnreadable = "폴더를 읽을 수 없어요: ";
inline constexpr std::string_view kReasonNotFolder = "폴더가 아니에요";
inline constexpr std::string_view kReasonRelative =
    "작업 폴더는 / 로 시작하는 전체 경로로 골라 주세요";
inline constexpr std::string_view kReasonControl =
    "폴더 이름에 줄바꿈 같은 제어 문자가 있어 작업 폴더로 쓸 수 없어요";

// Why dir cannot be a work folder, in the user's words; empty when it can. Refused before anything
// is created or written there: a relative path, a name with a control character, the file
// system's root, the system's own folders (not /usr/local/src or a drive under /run/media/<user>),
// a folder inside a .git folder, the home folder, the program's own settings and data folders with
// everything in them and every folder that holds them, the home's folders of settings, programs,
// start-up files and keys (.config, .local, bin, .ssh, .gnupg, .cargo, go/bin, .bashrc.d, .vim,
// .oh-my-zsh, ..., and the XDG configuration and data folders) with everything in them, and an
// existing folder another user owns.
// Judged as written and with its links followed.
std::string WorkFolderRefusal(std::string_view dir);

// Why dir must not be seen read-only in the coding agent's box, beside what it is shown of its own
// (what a local tool server the user set up reads); empty when it may. Refused: a relative path, a
// name with a control character, the file system's root and every folder that holds the home,
// the program's own settings and data folders with everything in them and every folder that holds
// them, the home's folders of settings, programs and keys (as for WorkFolderRefusal) and every
// folder that holds one, and the session's runtime folder. Judged as written and with its links
// followed.
std::string ReadableFolderRefusal(std::string_view dir);

// WorkFolderRefusal, then whether the chosen folder is there and is a folder
// (kReasonMissing, kReasonUnreadable…, kReasonNotFolder): the judgement of a folder the user
// picks, made before anything is saved or rebuilt.
std::string ChosenFolderRefusal(std::string_view dir);

// ~/Dovrik/workspace (an older ~/Quillmoor is renamed first); "" without a home folder.
std::string DefaultWorkspace();

struct OpenedWorkspace {
  std::string dir;  // "" when even the default folder failed
  std::optional<SkippedWorkspace> skipped;
  std::optional<base::Error> error;  // the default folder's failure
};

// Opens the chosen folder (settings.repo_dir) or, when it cannot be used, the default folder.
OpenedWorkspace OpenWorkspace(const config::Settings& settings,
                              const config::OpenCodeConfigInput& agent);

// Creates the folder (repo_dir, else the default), runs git init when git exists and the folder
// has no .git, takes out of its opencode.json what earlier versions wrote there, and writes the
// coding agent's configuration into agent.config_home (when set), not into the folder.
base::Result<std::string> EnsureWorkspace(const config::Settings& settings,
                                          const config::OpenCodeConfigInput& agent);

}  // namespace dovrik::workspace
