// Helpers shared by the files of the skills module (scan, library and import); not for other
// modules.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/format.h"

namespace dovrik::skills {

class Library;

// The kind of error readSkillFile gives when a folder has no SKILL.md of its own: missing,
// not to be looked up, a folder, or anything but a regular file (a link is never followed).
const base::Error& ErrNoSkillFile();

// The parsed SKILL.md of dir; refuses files over 512 KiB before reading them.
base::Result<Doc> readSkillFile(const std::filesystem::path& dir);

// "op path: reason", the reason in our lower-case style.
base::Error SysError(std::string_view op, const std::filesystem::path& path, int err);

// An error whose text is shown to the user as it stands.
inline base::Error Msg(std::string_view text) { return base::Error(std::string(text)); }

// One folder entry; type is a DT_* value, never DT_UNKNOWN.
struct DirEntry {
  std::string name;
  unsigned char type;
};
// The entries of dir sorted by name bytes, without "." and "..". follow_dir opens dir even
// when it is a link; false refuses a linked dir.
base::Result<std::vector<DirEntry>> ReadDirSorted(const std::filesystem::path& dir,
                                                  bool follow_dir);

bool validFolder(std::string_view name);

// Go's path.Clean for a relative, "/"-separated path ("." when nothing is left).
std::string CleanRel(std::string_view p);

// A relative path confined to a skill folder.
struct Confined {
  std::filesystem::path full;  // the skill folder joined with clean
  std::string clean;           // lexically cleaned, "/" separated
};
base::Result<Confined> confine(const std::filesystem::path& skill_dir, std::string_view rel);

// An unused folder name in the library: stem, then stem-2 … stem-999.
base::Result<std::string> freeFolder(const Library& lib, std::string_view stem);

// Whole-file writes never truncate in place: a temporary (O_EXCL|O_NOFOLLOW) is renamed over path.
base::Status writeAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Copies a regular file (never through a link) to dst with mode (0644 unless given), replacing
// dst. Fails with too_large when the source holds more than max_bytes. Returns the bytes copied.
base::Result<std::int64_t> copyFile(const std::filesystem::path& src,
                                    const std::filesystem::path& dst, std::int64_t max_bytes,
                                    std::string_view too_large, mode_t mode = 0644);

struct Copied {
  int files = 0;
  std::int64_t bytes = 0;
};
// Copies a folder tree: no dotfiles, no node_modules, no links or special files, folders up to
// six levels deep, at most 500 files and 20 MiB counted as copied. Files copied before a limit
// stay. Files keep their mode bits, without write for group and others and with read and write
// for the owner.
base::Result<Copied> copyTree(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace dovrik::skills
