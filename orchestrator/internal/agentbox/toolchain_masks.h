// The credential files inside the toolchain folders the box binds back from the home: a registry
// token that `npm config set --global` leaves in a Node's own npmrc, a Python's pip.conf, a .env
// beside a tool. They are found by name, not content: the folders can hold hundreds of thousands
// of files, so the walk is bounded, and a folder whose walk is cut is not bound back at all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovrik::agentbox {

struct ToolchainWalk {
  // Entries looked at per folder, and how deep.
  std::size_t max_entries = 200000;
  int max_depth = 24;
};

struct ToolchainMasks {
  // Credential files found, absolute paths: masked in every box.
  std::vector<std::string> files;
  // Folders whose walk was cut (too many entries, too deep, unreadable): not bound back, since
  // what was not looked at may hold a token.
  std::vector<std::string> unwalked;
};

// Whether the file at rel (relative to a toolchain folder) holds credentials by its name: the work
// folder's rules, and the global and per-installation forms package managers use (npmrc,
// pip.conf, pip.ini, credentials*), in any case. A .pem there is most often a bundle of
// certificates the toolchain needs (certifi's cacert.pem): it is judged by its content.
bool ToolchainCredentialName(const std::string& rel);

// Walks each existing folder of folders (not following links) for the files above.
ToolchainMasks FindToolchainMasks(const std::vector<std::string>& folders,
                                  const ToolchainWalk& walk = {});

}  // namespace dovrik::agentbox
