// The launch file in which the coding agent declares the dev servers it wants the app to run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::devserver {

inline constexpr std::string_view kLaunchFileName = "dovrik.launch.json";

// `LaunchSpec`: one declared server.
struct LaunchSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::int64_t port = 0;
  std::string cwd;
  std::map<std::string, std::string> env;
};

// `LaunchFile`.
struct LaunchFile {
  std::string version;
  std::vector<LaunchSpec> servers;
  // The entry names in file order.
  std::vector<std::string> names() const;
};

// The launch file is missing; compared by identity.
extern const base::Error ErrNoLaunchFile;

// `LoadLaunchFile`: errors "no workspace configured", ErrNoLaunchFile, the read error, and
// "dovrik.launch.json 형식이 올바르지 않습니다: %w".
base::Result<LaunchFile> LoadLaunchFile(std::string_view work_folder);

// The example file the agent is shown when the file or an entry is missing.
std::string LaunchTemplate();

}  // namespace dovrik::devserver
