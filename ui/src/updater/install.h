// Putting a verified package in place: unpacked into a staging folder beside the installed one and
// swapped in with one atomic exchange, so that the installed folder always holds a whole version.
// The old version is kept beside it until the new one has started, and comes back when it does
// not.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace dovrik::ui::update {

struct InstallPaths {
  std::filesystem::path root;      // the installed folder
  std::filesystem::path exe;       // the shell inside it
  std::filesystem::path previous;  // the version before the last install, while on trial
  std::filesystem::path lock;      // held by whoever installs
  std::string staging_prefix;      // names of staging folders beside root
};

// For a shell at `exe`: its folder is the installed one, or the folder above when the shell sits
// in a folder named "deps".
InstallPaths PathsFor(const std::filesystem::path& exe);
// The same for the running shell.
base::Result<InstallPaths> RunningPaths();

// Unpacks `archive` (its signature already verified) beside the installed folder, checks that it
// holds the shell and the orchestrator, and swaps it in.
base::Status InstallArchive(const InstallPaths& paths, const std::filesystem::path& archive);

// True while a newly installed version has not yet confirmed that it starts.
bool OnTrial(const InstallPaths& paths);
// The new version started: the kept old one goes.
void ConfirmStarted(const InstallPaths& paths);
// The new version did not start: the kept old one is swapped back in and the new one removed.
base::Status RollBack(const InstallPaths& paths);
// Removes what an interrupted install left beside the installed folder, unless an install runs.
void SweepStaging(const InstallPaths& paths);

}  // namespace dovrik::ui::update
