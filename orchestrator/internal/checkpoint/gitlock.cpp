/*
 * Finds the lock files git leaves in a repository and unlinks those that no running process seems
 * to be using, judged by what /proc shows. ClearStaleLocks lists the candidates with GitLockFiles
 * and hands each to ClearStaleLock, which notes the file's identity, asks LiveGitIn for a possible
 * holder, compares the identity again and only then unlinks. The first look must come before the
 * process walk, or a lock replaced during the walk would go unnoticed.
 */
#include "checkpoint/gitlock.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "platform/proctree.h"

namespace dovrik::checkpoint {

namespace {

// The links under /proc name resolved paths, so paths must be resolved too before they are
// compared as text. The weak form accepts a path whose last parts do not exist; on an error the
// path is used as given.
std::string canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : c.string();
}

// readlink cuts a long target silently, so a result that fills the whole buffer is treated like a
// failure and gives an empty string.
std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, n) : std::string();
}

// Matches whole path components: "/w/repo" contains "/w/repo/src" but not "/w/repo2", where the
// character after the root is '2'. Equality is tested first, so the index is in range.
bool inside(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

bool isGitProgram(pid_t pid) {
  auto comm = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/comm", 64);
  if (!comm) return false;
  std::string_view name = base::TrimSpace(*comm);
  return name == "git" || name.starts_with("git-");
}

// A process whose fd folder cannot be opened, for example because it has just exited, counts as
// not holding the lock.
bool holdsOpen(pid_t pid, const std::string& lock) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (linkTarget(dir + "/" + e->d_name) == lock) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// A file system may give a freed inode number to a new file, so size and modification time are
// compared as well.
struct Seen {
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Seen& o) const {
    return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<Seen> look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Seen{st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace

std::optional<pid_t> LiveGitIn(const std::string& lock, const std::string& work_tree,
                               const std::string& git_dir) {
  // Only when a lock is there, so the walk over the processes is rare.
  const std::string tree = canonical(work_tree), gdir = canonical(git_dir), held = canonical(lock);
  for (pid_t pid : platform::OwnProcesses()) {
    if (isGitProgram(pid)) {
      std::string cwd = linkTarget("/proc/" + std::to_string(pid) + "/cwd");
      if (inside(cwd, tree) || inside(cwd, gdir)) return pid;
    }
    if (holdsOpen(pid, held)) return pid;
  }
  return std::nullopt;
}

base::Status ClearStaleLock(const std::string& lock, const std::string& work_tree,
                            const std::string& git_dir) {
  auto before = look(lock);
  if (!before) return base::Ok();
  auto busy = [&](const std::string& who) {
    return base::Fail(base::Errorf(
        "작업 폴더의 git 잠금 파일 {} 을 지금 {} 이 쓰고 있어서 그대로 두었어요. 그 git 명령이 "
        "끝난 뒤 다시 해 주세요",
        lock, who));
  };
  if (auto pid = LiveGitIn(lock, work_tree, git_dir)) {
    return busy(fmt::format("실행 중인 git (pid {})", *pid));
  }
  // A git that started meanwhile may have made the lock anew: only the file we looked at goes.
  if (look(lock) != before) return busy("방금 시작한 git");
  // ENOENT means the lock vanished by itself, which is the wanted result.
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Errorf("checkpoint: remove stale lock {}: {}", lock, std::strerror(errno)));
  }
  logging::Printf("checkpoint: 끝난 git 이 남긴 잠금 파일을 지웠다: {}", lock);
  return base::Ok();
}

std::vector<std::string> GitLockFiles(const std::string& git_dir, const std::string& common_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    struct stat st;
    // With one shared folder HEAD.lock is offered twice, hence the duplicate check.
    if (::lstat(path.c_str(), &st) == 0 && std::ranges::find(out, path) == out.end())
      out.push_back(path);
  };
  add(git_dir + "/index.lock");
  add(git_dir + "/HEAD.lock");
  add(common_dir + "/HEAD.lock");
  add(common_dir + "/packed-refs.lock");
  // The refs folder holds a file per branch and tag; the walk is bounded so that a repository
  // with a vast number of loose refs costs at most this many looks.
  constexpr int kMaxRefEntries = 20000;
  int seen = 0;
  for (const std::string& dir : {git_dir, common_dir}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir + "/refs", fs::directory_options::none, ec), end;
    // The count runs on across both folders, so the bound is for the two walks together. A missing
    // refs folder sets ec and skips the loop.
    for (; !ec && it != end && seen < kMaxRefEntries; it.increment(ec), ++seen) {
      const auto& path = it->path();
      if (path.extension() == ".lock" && !it->is_directory(ec)) add(path.string());
    }
    if (git_dir == common_dir) break;
  }
  return out;
}

base::Status ClearStaleLocks(const std::string& work_tree, const std::string& git_dir,
                             const std::string& common_dir) {
  for (const auto& lock : GitLockFiles(git_dir, common_dir)) {
    // Locks removed before the failing one stay removed.
    if (auto s = ClearStaleLock(lock, work_tree, git_dir); !s) return s;
  }
  return base::Ok();
}

}  // namespace dovrik::checkpoint
