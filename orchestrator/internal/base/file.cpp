/*
 * Writes, reads, renames and cleans up files through POSIX calls, and reports failures as error
 * values that name the path. A write goes to a randomly named temporary that replaces the target
 * in one rename; if the process dies before that, SweepAtomicTemps can find the leftover by its
 * name. Reads go through OpenRegular, which judges the open descriptor, and then ReadBounded,
 * which limits the bytes kept. EnsureDir hands the folder to TightenDir, which checks again
 * through a descriptor because the path may have changed in between.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/id.h"

namespace dovrik::base {
namespace {

// The error number comes in as an argument because cleanup calls made before the message is built
// may overwrite errno.
Error ErrnoError(std::string_view what, const std::filesystem::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = path;
  // The temporary sits in the target's own folder because rename cannot cross file systems.
  tmp += ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("create", tmp, errno));
  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(what, path, err));
  };
  std::size_t off = 0;
  // One write may accept only part of the data, so off advances by what was taken and the rest is
  // offered again.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  // The contents must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete data.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path, err));
  }
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so failing to open or sync the folder does not turn the
  // write into an error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// Sets mode on an existing folder through a descriptor that cannot be a link, only when it is
// ours; a link or a non-folder in its place is refused.
Status TightenDir(const std::filesystem::path& dir, mode_t mode) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP)
      return Fail(Error(fmt::format("{}: a symbolic link, not a folder", dir.string())));
    if (err == ENOTDIR) return Fail(Error(fmt::format("{}: not a folder", dir.string())));
    return Fail(ErrnoError("open", dir, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
    (void)::fchmod(fd, mode);
  }
  ::close(fd);
  return {};
}

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Status EnsureDir(const std::filesystem::path& dir, mode_t mode) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report the folder behind it.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Fail(Error(fmt::format("{}: a symbolic link, not a folder", dir.string())));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error(fmt::format("{}: not a folder", dir.string())));
    return TightenDir(dir, mode);
  }
  if (errno != ENOENT) return Fail(ErrnoError("stat", dir, errno));
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
      return Fail(Error(fmt::format("mkdir {}: {}", dir.parent_path().string(), ec.message())));
  }
  // EEXIST means something appeared at this path after the lstat, so TightenDir decides whether it
  // is acceptable.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(ErrnoError("mkdir", dir, errno));
  // The umask can remove bits from the mode given to mkdir, so a folder just created needs this
  // step too.
  return TightenDir(dir, mode);
}

Result<int> OpenRegular(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(fmt::format("open {}: not a regular file", path.string())));
  }
  int fl = ::fcntl(fd, F_GETFL);
  // Only the open needed O_NONBLOCK, so the caller gets a descriptor without it and must close it.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<BoundedRead> ReadBounded(int fd, std::size_t max_bytes, const std::filesystem::path& path) {
  BoundedRead out;
  char buf[65536];
  // With max_bytes 4 and input "abcde", up to 5 bytes are requested; holding 5 means the file goes
  // on, so the result is cut to "abcd" with more set. With "abcd" the extra request meets the end
  // and more stays false.
  while (out.bytes.size() <= max_bytes) {
    // Never more than one byte past the limit: a huge file costs no more than a small one.
    std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (out.bytes.size() > max_bytes) {
    out.bytes.resize(max_bytes);
    out.more = true;
  }
  return out;
}

Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = OpenRegular(path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  int fd = *opened;
  auto too_large = [&] {
    ::close(fd);
    return Fail(
        Error(fmt::format("read {}: file is larger than {} bytes", path.string(), max_bytes)));
  };
  struct stat st {};
  // The size check avoids reading a file already known to be too big. The file can still grow
  // afterwards, so the bounded read checks again.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large();
  }
  auto read = ReadBounded(fd, max_bytes, path);
  if (read && read->more) return too_large();
  ::close(fd);
  if (!read) return Fail(read.error());
  return std::move(read->bytes);
}

Result<std::string> SetAside(const std::filesystem::path& path, std::string_view tag) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string stem = fmt::format("{}.{}-{}", path.string(), tag, stamp);
  // The first try uses the plain stem and later ones add "-2" up to "-100".
  for (int i = 0; i < 100; ++i) {
    std::string target = i == 0 ? stem : stem + "-" + std::to_string(i + 1);
    // RENAME_NOREPLACE makes the check for a taken name and the move one step, so two processes
    // cannot overwrite each other's copy.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno != EEXIST) {
      return Fail(Errorf("set aside {}: {}", path.string(), std::strerror(errno)));
    }
  }
  return Fail(Errorf("set aside {}: too many earlier copies", path.string()));
}

bool IsAtomicTemp(std::string_view name) {
  // Searching from the right takes the last marker when the file's own name contains ".tmp-" too.
  // The 5 is the marker's length, and at > 0 demands a name in front of it.
  std::size_t at = name.rfind(".tmp-");
  return at != std::string_view::npos && at > 0 && name.size() - at - 5 == 12 &&
         IsHex(name.substr(at + 5));
}

int SweepAtomicTemps(const std::filesystem::path& dir,
                     const std::function<bool(std::string_view)>& of) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsAtomicTemp(name)) continue;
    // The filter sees the target's name: "order.json.tmp-0123456789ab" is offered as "order.json".
    if (of && !of(std::string_view(name).substr(0, name.rfind(".tmp-")))) continue;
    struct stat st {};
    // Only plain files we would have made; a link or a folder by that name is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace dovrik::base
