// One orchestrator per data folder. Two on the same folder would each keep the history in memory
// and write it over the other's, losing one side's messages; the window's single-instance guard
// does not cover a second start from elsewhere (a terminal, a second session of the same user).
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace dovrik::platform {

// Held for as long as it lives; the lock goes with the process at the latest, also after kill -9.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// The file whose lock stands for the folder's.
inline constexpr char kFolderLockName[] = "orchestrator.lock";

// The lock file itself cannot be used (left owned by another user, mode 000, a folder or a link in
// its place, a read-only disk): no other server holds the folder, so the program may still serve
// what needs no writing. Carried by LockDataFolder's error, whose text says it to the user.
struct LockFileUnusable {
  std::filesystem::path file;
  int err = 0;
};

// Takes the data folder's lock without waiting. Held by another process, the error says so in
// Korean (naming the folder); a lock file that cannot be used is an error carrying
// LockFileUnusable, told in Korean with the file, the cause and what mends it.
base::Result<std::unique_ptr<FolderLock>> LockDataFolder(const std::filesystem::path& dir);

}  // namespace dovrik::platform
