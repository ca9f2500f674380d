// The per-user configuration folder, and moving folders of the former product names into it.
#pragma once

#include <string>

namespace dovrik::platform {

// "$XDG_CONFIG_HOME/dovrik" (or "~/.config/dovrik"); empty when neither base can be found.
// Every call first moves an older folder into place when the new one does not exist yet.
std::string UserConfigDir();

// Renames old to new_dir when new_dir does not exist and old does; failures are ignored.
void MigrateLegacyDir(const std::string& old, const std::string& new_dir);

}  // namespace dovrik::platform
