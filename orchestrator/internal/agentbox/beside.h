// What the user set up in Dovrik's settings to run beside the coding agent (a local tool server,
// a wrapper script that is the agent's program) may live where the box shows nothing: under its
// private /tmp, or in the home outside the toolchain folders. The folders such a command line
// names are shown in the box read-only, at their own paths, with their credential files masked;
// a folder the caller refuses (Dovrik's own, the home's key stores, the home as a whole) stays
// out of sight.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentbox/agentbox.h"

namespace dovrik::agentbox {

// The folders a command line names, as host paths (~/ taken from home), each as written and by
// its real path when that differs: the program's folder (found on the search path when named
// bare; a virtualenv's whole folder for its interpreter), the folder of each absolute or ~/ path
// an argument names that exists (a folder itself when it is one, also as the value of
// --name=/path), and, when the program is a script, the folders of the existing absolute paths
// its text names, which is what it may run. Bounded: a long command line or script is read only
// so far.
std::vector<std::string> FoldersNamedBy(const std::vector<std::string>& argv,
                                        const std::string& home);

// Why a folder must not be seen in the box ("" when it may), judged as written.
using FolderRefusal = std::function<std::string(std::string_view)>;

// A folder left out, and why.
struct LeftOut {
  std::string folder;
  std::string reason;
};

// Shows in layout's box the folders the command lines name that it would not show (under /tmp or
// the home, outside the work folder and the folders of the home it shows already), read-only, at
// most a bounded number; the credential files in them are masked unless the user lets the agent
// use them. A folder that refusal refuses, as written or by its real path, is left out and
// returned.
std::vector<LeftOut> ShowBeside(Layout& layout,
                                const std::vector<std::vector<std::string>>& commands,
                                const FolderRefusal& refusal);

}  // namespace dovrik::agentbox
