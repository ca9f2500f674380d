// Whole-file writes that never leave a half-written file behind, and private folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace dovrik::base {

// Writes data to a temporary beside path (O_EXCL|O_NOFOLLOW), syncs it, sets mode and renames it
// over path. The folder must exist.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents; the last component gets mode.
Status EnsureDir(const std::filesystem::path& dir, mode_t mode);

// Reads a whole file of at most max_bytes; larger files are an error.
Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace dovrik::base
