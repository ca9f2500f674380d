#include "agentbox/toolchain_masks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <new>

#include "credentials/credentials.h"

namespace dovrik::agentbox {
namespace {

std::string LowerName(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class ToolchainFolderWalk {
 public:
  ToolchainFolderWalk(const ToolchainWalk& bounds, ToolchainMasks& out)
      : bounds_(bounds), out_(out) {}

  // Whether the folder was walked whole.
  bool Run(const std::string& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    entries_ = 0;
    root_len_ = root.size();
    const bool whole = Folder(fd, root, 0);
    ::close(fd);
    return whole;
  }

 private:
  bool Folder(int fd, const std::string& path, int depth) {
    if (depth > bounds_.max_depth) return false;
    constexpr std::size_t kBuffer = 32768;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kBuffer]);
    if (!buf) return false;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf.get(), kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      for (long at = 0; at < n;) {
        auto* e = reinterpret_cast<struct dirent64*>(buf.get() + at);
        at += e->d_reclen;
        if (!Entry(fd, path, e->d_name, e->d_type, depth)) return false;
      }
    }
  }

  bool Entry(int fd, const std::string& path, const char* name, unsigned char type, int depth) {
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return true;
    if (++entries_ > bounds_.max_entries) return false;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const std::string full = path + "/" + name;
    if (type == DT_DIR) {
      const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A folder this user cannot open, nobody in the box can either.
      if (sub < 0) return errno == EACCES || errno == ENOENT;
      const bool whole = Folder(sub, full, depth + 1);
      ::close(sub);
      return whole;
    }
    // A link is not masked: its name shows nothing of where it leads, and what it leads to is
    // judged where it lies, if the box shows it.
    if (type != DT_REG || !ToolchainCredentialName(full.substr(root_len_ + 1))) return true;
    if (LowerName(name).ends_with(".pem") && !credentials::CredentialFileContentAt(fd, name)) {
      return true;
    }
    out_.files.push_back(full);
    return true;
  }

  const ToolchainWalk& bounds_;
  ToolchainMasks& out_;
  std::size_t entries_ = 0, root_len_ = 0;
};

}  // namespace

bool ToolchainCredentialName(const std::string& rel) {
  const std::string lower = LowerName(rel.substr(rel.find_last_of('/') + 1));
  for (const char* own : {"npmrc", "pip.conf", "pip.ini"}) {
    if (lower == own) return true;
  }
  return lower.starts_with("credentials") || credentials::CredentialName(rel);
}

ToolchainMasks FindToolchainMasks(const std::vector<std::string>& folders,
                                  const ToolchainWalk& walk) {
  ToolchainMasks out;
  for (const auto& f : folders) {
    const std::size_t before = out.files.size();
    if (ToolchainFolderWalk(walk, out).Run(f)) continue;
    out.files.resize(before);
    out.unwalked.push_back(f);
  }
  return out;
}

}  // namespace dovrik::agentbox
