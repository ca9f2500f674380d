// What the box shows of the work folder's repository configuration: the same file with the
// credentials git keeps there taken out (a token in a remote's URL, "https://u:TOKEN@host/…", and
// headers such as http.<url>.extraheader), so that `git remote -v` or a grep in a command shows
// none of them while git inside keeps working on the repository.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::agentbox {

// The repository configuration text without user-info in its URLs (section names included) and
// without the keys that carry a credential (extraheader, and any key naming a password, token or
// secret), continuation lines of a dropped key included.
std::string CleanGitConfig(std::string_view text);

// The configuration file of the repository the work folder lies in, as git finds it: the first
// .git from the work folder up (a folder, or a file naming one; a linked worktree's shared
// configuration through its commondir). Empty when there is none.
std::string RepositoryConfigFile(const std::string& work_folder);

// Writes the cleaned copy of config into folder (made private when missing) under a name of its
// own and gives its path; empty when config could not be read whole (larger than git configs are)
// or the copy not written, and then the box shows an empty configuration instead.
std::string WriteGitConfigView(const std::string& config, const std::string& folder);

}  // namespace dovrik::agentbox
