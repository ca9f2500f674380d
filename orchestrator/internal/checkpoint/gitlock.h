// git's lock files in the work folder's repository. A git killed in the middle of a write (a
// crash of the app takes its git runs with it) leaves its lock behind, and every later git that
// writes the index then refuses to run until someone removes the file by hand.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dovrik::checkpoint {

// A live process of this user that may be working in the repository: a git program whose current
// folder is inside the work tree or the git folder, or any program that holds lock open.
std::optional<pid_t> LiveGitIn(const std::string& lock, const std::string& work_tree,
                               const std::string& git_dir);

// Removes lock when it is there and no live git may be holding it. A lock a live git may hold
// stays, and the error says who holds it and what to do.
base::Status ClearStaleLock(const std::string& lock, const std::string& work_tree,
                            const std::string& git_dir);

// The lock files a killed git can leave in a repository that our checkpoints write to: the index,
// HEAD, packed-refs and any ref (git_dir is the work tree's own, common_dir the shared one of
// linked work trees; they are the same folder otherwise).
std::vector<std::string> GitLockFiles(const std::string& git_dir, const std::string& common_dir);

// ClearStaleLock for each of GitLockFiles; the first lock a live git holds stops the clearing.
base::Status ClearStaleLocks(const std::string& work_tree, const std::string& git_dir,
                             const std::string& common_dir);

}  // namespace dovrik::checkpoint
