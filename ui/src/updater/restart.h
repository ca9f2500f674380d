// Restarting into a newly installed version without losing the old one: the new shell is started
// in place, watched by a copy of the old one, and when it does not confirm that it started, the
// old version is swapped back and started instead.
#pragma once

#include <optional>

#include "updater/install.h"

namespace dovrik::ui::update {

// In the shell that was installed over itself, after its event loop ended: starts the watcher,
// then replaces this process with the installed shell. Returns only when that could not start.
void RestartIntoInstalled(const InstallPaths& paths, char* argv0);

// At the very start of every shell: when this process is a watcher, watches and gives the exit
// code (or does not return, starting the old version again). nullopt for a normal start.
std::optional<int> RunWatcherIfAsked();

// At the very start of every shell: takes the confirmation channel out of the environment, so
// that no child inherits it.
void TakeConfirmChannel();
// The shell started (window built, orchestrator started): tells the watcher and lets the kept old
// version go.
void ConfirmStart(const InstallPaths& paths);

}  // namespace dovrik::ui::update
