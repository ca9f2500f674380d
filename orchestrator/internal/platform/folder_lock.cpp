/*
 * Takes an exclusive flock on a file in the data folder and hands its descriptor to a FolderLock,
 * whose lifetime is then the lock's. Failures split in two: a lock held elsewhere gives a plain
 * error, while a file that cannot be opened or locked gives one typed as LockFileUnusable. Callers
 * can tell the two apart by that type.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/syscause.h"

namespace dovrik::platform {
namespace {

// What mends each cause, in the words of the notice.
std::string_view LockFileCure(int err) {
  switch (err) {
    case EROFS:
      return "디스크가 오류로 읽기 전용이 되었다면 디스크를 점검하고 다시 연결(또는 재부팅)한 뒤";
    case EISDIR:
    case ELOOP:
      return "그 자리의 폴더나 링크를 다른 곳으로 옮기거나 지운 뒤";
    default:
      return "그 파일을 지우거나(관리자 권한으로 한 번 실행해 남은 파일이면 sudo rm 으로) 내 "
             "계정이 읽고 쓸 수 있게 고친 뒤";
  }
}

base::Error LockFileError(const std::filesystem::path& path, int err) {
  std::string_view cause = base::SysCauseText(err);
  return base::Error::Typed(
      LockFileUnusable{.file = path, .err = err},
      fmt::format("데이터 폴더의 잠금 파일({})을 쓸 수 없어 대화 기록을 열지 않았어요({}; 시스템: "
                  "{}). 기록 파일은 건드리지 않았어요. {} 앱을 다시 시작해 주세요.",
                  path.string(), cause.empty() ? "알 수 없는 까닭" : cause, std::strerror(err),
                  LockFileCure(err)));
}

}  // namespace

// Closing the descriptor lets the flock go; the file itself stays on disk for the next start.
FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<FolderLock>> LockDataFolder(const std::filesystem::path& dir) {
  // Not looked at afterwards: a folder that could not be made shows up as the failure of open
  // below.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path path = dir / kFolderLockName;
  // The file holds nothing: only its lock counts, so it is never written.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(LockFileError(path, errno));
  // The lock belongs to this one open of the file, so a second call within the same process is
  // refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Fail(base::Error(fmt::format(
          "다른 도브릭 서버가 이미 이 데이터 폴더({})를 쓰고 있어 시작하지 않아요 — 둘이 같은 "
          "대화 기록에 쓰면 한쪽의 메시지를 잃어요. 먼저 뜬 서버(도브릭 창)를 닫은 뒤 다시 "
          "시작해 주세요.",
          dir.string())));
    }
    return base::Fail(LockFileError(path, err));
  }
  return std::make_unique<FolderLock>(fd);
}

}  // namespace dovrik::platform
