/*
 * Replaces an installed folder with a new version and keeps the old one until the new one is
 * confirmed or rolled back. An install takes a lock, unpacks into a staging folder beside the
 * installed one, checks the executables and exchanges the two folders. The old version then sits
 * at `previous`, and that folder's existence is the only record that a trial is running.
 * Confirming deletes it; rolling back exchanges it in again first.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/owned_fd.h"
#include "updater/archive.h"

namespace dovrik::ui::update {

namespace fs = std::filesystem;

namespace {

base::Error InstallError(std::string_view what) { return base::Errorf("설치 실패: {}", what); }
base::Error InstallErrno(std::string_view what) {
  return base::Errorf("설치 실패: {}: {}", what, std::strerror(errno));
}

// Serialises installs (the probe and the page may both try); released when it goes.
struct InstallLock {
  base::OwnedFd fd;
  // Does not wait: a lock held elsewhere is an error at once. The file stays on disk afterwards;
  // only the flock on the open descriptor counts, not the file's existence.
  static base::Result<InstallLock> Take(const fs::path& path) {
    InstallLock l;
    l.fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!l.fd.Valid()) return base::Fail(InstallErrno("잠금 파일을 열 수 없습니다"));
    if (::flock(l.fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      return base::Fail(InstallError("다른 설치가 진행 중입니다"));
    }
    return l;
  }
};

// Makes renames inside `dir` durable. Best effort: failures are not reported.
void SyncDir(const fs::path& dir) {
  base::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

// lstat, so a link does not count even if it leads to an executable.
bool IsExecutableFile(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100) != 0;
}

// Call only with the install lock held, or it would delete the staging folder of an install in
// progress.
void RemoveStaging(const InstallPaths& paths) {
  std::error_code ec;
  for (fs::directory_iterator it(paths.root.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(paths.staging_prefix)) fs::remove_all(it->path(), ec);
  }
}

}  // namespace

// For "/opt/app/deps/ui" the root is "/opt/app" and `previous` is "/opt/.app.previous". Everything
// sits beside the root because rename cannot cross file systems.
InstallPaths PathsFor(const fs::path& exe) {
  InstallPaths p;
  p.exe = exe;
  p.root = exe.parent_path();
  if (p.root.filename() == "deps") p.root = p.root.parent_path();
  const std::string name = p.root.filename().string();
  const fs::path parent = p.root.parent_path();
  p.previous = parent / ("." + name + ".previous");
  p.lock = parent / ("." + name + ".install-lock");
  p.staging_prefix = "." + name + ".update-";
  return p;
}

base::Result<InstallPaths> RunningPaths() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("실행 파일 위치를 알 수 없습니다: {}", ec.message()));
  return PathsFor(exe);
}

base::Status InstallArchive(const InstallPaths& paths, const fs::path& archive) {
  auto lock = InstallLock::Take(paths.lock);
  if (!lock) return base::Fail(lock.error());
  RemoveStaging(paths);

  // mkdtemp needs the trailing XXXXXX and overwrites it in place, hence a mutable string.
  std::string tmpl = (paths.root.parent_path() / (paths.staging_prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(InstallErrno("임시 폴더를 만들 수 없습니다"));
  const fs::path staging = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  if (auto s = UnpackConfined(archive, staging); !s) {
    cleanup();
    return base::Fail(base::Error::Wrap("설치 실패", s.error()));
  }
  // The package must mirror the installed layout: "deps/ui" requires "deps/orchestrator" next to
  // it.
  const fs::path rel_exe = paths.exe.lexically_relative(paths.root);
  const fs::path rel_orch = rel_exe.parent_path() / "orchestrator";
  for (const fs::path& rel : {rel_exe, rel_orch}) {
    if (!IsExecutableFile(staging / rel)) {
      cleanup();
      return base::Fail(InstallError("패키지에 " + rel.string() + " 실행 파일이 없습니다"));
    }
  }
  struct stat root_st;
  // mkdtemp creates the folder as 0700; without this, other users would lose access to the
  // installed folder after the swap.
  if (::stat(paths.root.c_str(), &root_st) == 0) ::chmod(staging.c_str(), root_st.st_mode & 07777);

  // The running version has started, so a version kept from before it is no longer needed.
  std::error_code ec;
  fs::remove_all(paths.previous, ec);
  // The exchange is atomic, so the root path exists at every moment. Afterwards the staging path
  // names the old version.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, paths.root.c_str(), RENAME_EXCHANGE) != 0) {
    // Built before cleanup(), which may change errno.
    auto err = InstallErrno("새 버전으로 바꿀 수 없습니다");
    cleanup();
    return base::Fail(err);
  }
  // From here the installed folder holds the new version; the old one waits at `previous`.
  if (::rename(staging.c_str(), paths.previous.c_str()) != 0) {
    // No cleanup() here: the staging path now holds the old version.
    auto err = InstallErrno("이전 버전을 보관할 수 없습니다");
    SyncDir(paths.root.parent_path());
    return base::Fail(err);
  }
  SyncDir(paths.root.parent_path());
  return base::Ok();
}

bool OnTrial(const InstallPaths& paths) {
  struct stat st;
  return ::lstat(paths.previous.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ConfirmStarted(const InstallPaths& paths) {
  if (!OnTrial(paths)) return;
  // If another process holds the lock, the old version is simply left in place.
  auto lock = InstallLock::Take(paths.lock);
  if (!lock) return;
  std::error_code ec;
  fs::remove_all(paths.previous, ec);
  SyncDir(paths.root.parent_path());
}

base::Status RollBack(const InstallPaths& paths) {
  if (!OnTrial(paths)) return base::Fail(base::Error("되돌리기 실패: 이전 버전이 없습니다"));
  auto lock = InstallLock::Take(paths.lock);
  if (!lock) return base::Fail(lock.error());
  // After the exchange `previous` holds the rejected version, which is then deleted; that also
  // ends the trial.
  if (::renameat2(AT_FDCWD, paths.previous.c_str(), AT_FDCWD, paths.root.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return base::Fail(base::Errorf("되돌리기 실패: {}", std::strerror(errno)));
  }
  std::error_code ec;
  fs::remove_all(paths.previous, ec);
  SyncDir(paths.root.parent_path());
  return base::Ok();
}

void SweepStaging(const InstallPaths& paths) {
  // Without the lock nothing is removed, since the staging folder may be in use.
  auto lock = InstallLock::Take(paths.lock);
  if (lock) RemoveStaging(paths);
}

}  // namespace dovrik::ui::update
