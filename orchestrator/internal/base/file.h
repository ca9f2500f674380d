// Whole-file writes that never leave a half-written file behind, and private folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace dovrik::base {

// Writes data to a temporary beside path (O_EXCL|O_NOFOLLOW), syncs it, sets mode and renames it
// over path. The folder must exist.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents; the last component gets mode (set through an
// opened descriptor, and only when it is ours). A symbolic link or anything but a folder at dir
// is refused: nothing outside is created or changed through it.
Status EnsureDir(const std::filesystem::path& dir, mode_t mode);

// Opens path (flags plus close-on-exec) and gives the descriptor only when it is a regular file,
// checked on the descriptor itself; a FIFO or device is refused without waiting on it.
Result<int> OpenRegular(const std::filesystem::path& path, int flags);

// What a bounded read gave: at most the bytes asked for, and whether the file went on past them.
struct BoundedRead {
  std::string bytes;
  bool more = false;
};
// Reads an open descriptor from where it stands until its end or until max_bytes were read; one
// byte more is asked for to tell whether the file goes on. EINTR is retried; path names the file
// in a read error. The descriptor stays open.
Result<BoundedRead> ReadBounded(int fd, std::size_t max_bytes, const std::filesystem::path& path);

// Reads a whole regular file of at most max_bytes; larger files and special files are an error.
Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::size_t max_bytes);

// Moves a file that cannot be used out of the way for the user to look at, as
// "<path>.<tag>-<UTC time>" (with "-2", "-3"… when that name is taken), never over an earlier
// copy; gives the new name.
Result<std::string> SetAside(const std::filesystem::path& path, std::string_view tag);

// The name of a temporary left by an interrupted WriteFileAtomic ("<name>.tmp-<12 hex>").
bool IsAtomicTemp(std::string_view name);
// Removes such temporaries (plain files of ours only) directly inside dir; gives how many. With
// `of`, only the temporaries of the files it accepts (by name) are removed: in a folder shared with
// other writers, theirs may be in the middle of a write.
int SweepAtomicTemps(const std::filesystem::path& dir,
                     const std::function<bool(std::string_view)>& of = nullptr);

}  // namespace dovrik::base
