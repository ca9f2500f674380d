/*
 * Walks a folder tree depth first through open directory handles and reports the regular files
 * that count as credentials, by relative name or by content. Run opens the root, Folder reads a
 * directory's entries, and Entry either goes back into Folder for a subfolder or judges a file and
 * calls the caller's report. path_ and rel_ are shared by all levels and grow and shrink with the
 * walk. why_ is both the result and the stop signal: once it is set, the loops at each level end
 * and its text is the answer.
 */
#include "agentbox/credential_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "credentials/credentials.h"

namespace dovrik::agentbox {
namespace {

std::int64_t ChangedNs(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The later of a file's change and modification times: a rename or a link sets the one, a write
// the other.
std::int64_t LastChangeNs(int dir_fd, const char* name, std::uint64_t* size) {
  struct statx sx {};
  // An empty name asks about dir_fd itself, which is how Folder gets the times of the folder it
  // has open.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_MTIME | STATX_CTIME | STATX_SIZE, &sx) != 0) return -1;
  if (size != nullptr) *size = sx.stx_size;
  return std::max(ChangedNs(sx.stx_mtime), ChangedNs(sx.stx_ctime));
}

class CredentialWalk {
 public:
  CredentialWalk(const CredentialScan& scan, const CredentialFound& found,
                 const CredentialFolder& folder)
      : scan_(scan), found_(found), folder_(folder) {}

  std::string Run(const std::string& root, const std::string& root_rel) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Unreadable(AT_FDCWD, root.c_str(), root);
    path_ = root;
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    rel_ = root_rel;
    Folder(fd);
    ::close(fd);
    return why_;
  }

 private:
  // A folder that cannot be opened is no gap when the commands cannot open it either: its owner
  // is someone else. One of this user's could be made readable by a command (chmod), and a lack
  // of handles or memory is this walk's own.
  std::string Unreadable(int dir_fd, const char* name, const std::string& path) {
    // errno is taken first, since fstatat below may overwrite it; callers must come here straight
    // from the failed open.
    const int err = errno;
    // The entry went away or turned into something else, such as a link, after it was listed, so
    // there is no folder left to look into.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return "";
    struct stat st {};
    if ((err == EACCES || err == EPERM) && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_uid != ::geteuid()) {
      return "";
    }
    return path + ": " + std::strerror(err);
  }

  // Each level keeps its handle and its buffer until its whole subtree is done, so the depth of
  // the tree decides how many are held at once.
  void Folder(int fd) {
    if (folder_ && !folder_(fd, rel_)) {
      why_ = path_ + ": not followed";
      return;
    }
    // A folder's own times move when entries are added, renamed or removed. Only then are its
    // files considered for judging by content; its subfolders are entered either way and go by
    // their own times.
    const bool changed =
        scan_.content_since_ns == 0 || LastChangeNs(fd, "", nullptr) >= scan_.content_since_ns;
    // On the heap: a deep tree would otherwise take a buffer of stack per level.
    constexpr std::size_t kBuffer = 32768;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kBuffer]);
    if (!buf) {
      why_ = path_ + ": out of memory";
      return;
    }
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf.get(), kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why_ = path_ + ": " + std::strerror(errno);
        return;
      }
      if (n == 0) return;
      for (long at = 0; at < n && why_.empty();) {
        // The records vary in length, so d_reclen and not the struct's size leads to the next one.
        auto* e = reinterpret_cast<struct dirent64*>(buf.get() + at);
        at += e->d_reclen;
        Entry(fd, e->d_name, e->d_type, changed);
      }
      if (!why_.empty()) return;
    }
  }

  void Entry(int fd, const char* name, unsigned char type, bool folder_changed) {
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;
    // Some file systems do not report a type. Whatever is neither a folder nor a regular file
    // becomes DT_LNK here, which the next check skips.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) return;
    // The lengths are kept so that both paths can be cut back at the end, leaving them as the
    // caller's loop had them.
    const std::size_t path_len = path_.size(), rel_len = rel_.size();
    path_ += '/';
    path_ += name;
    if (!rel_.empty()) rel_ += '/';
    rel_ += name;
    if (type == DT_DIR) {
      // Only a folder of this name is passed over; a regular file called .git is judged like
      // others.
      if (std::strcmp(name, ".git") != 0) {
        int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          Folder(sub);
          ::close(sub);
        } else {
          why_ = Unreadable(fd, name, path_);
        }
      }
    } else if (credentials::CredentialName(rel_) || JudgedByContent(fd, name, folder_changed)) {
      if (!found_(fd, name, path_)) why_ = path_ + ": not masked";
    }
    path_.resize(path_len);
    rel_.resize(rel_len);
  }

  bool JudgedByContent(int fd, const char* name, bool folder_changed) {
    if (!folder_changed || content_read_ >= scan_.max_content_bytes) return false;
    std::uint64_t size = 0;
    const std::int64_t changed = LastChangeNs(fd, name, &size);
    if (changed < scan_.content_since_ns) return false;
    // The budget is charged by the file's size, capped per file. As it is checked before the
    // charge, the total can pass the limit by less than one file's cap.
    content_read_ += std::min<std::uint64_t>(size, credentials::kCredentialScanMax);
    return credentials::CredentialFileContentAt(fd, name);
  }

  const CredentialScan& scan_;
  const CredentialFound& found_;
  const CredentialFolder& folder_;
  std::string path_, rel_, why_;
  std::size_t content_read_ = 0;
};

}  // namespace

std::string ScanCredentialFiles(const std::string& root, const CredentialScan& scan,
                                const CredentialFound& found, const std::string& root_rel,
                                const CredentialFolder& folder) {
  return CredentialWalk(scan, found, folder).Run(root, root_rel);
}

}  // namespace dovrik::agentbox
