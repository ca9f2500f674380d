#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace dovrik::platform {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<FolderLock>> LockDataFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path path = dir / kFolderLockName;
  // The file holds nothing: only its lock counts, so it is never written.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Error(
        fmt::format("lock data folder: open {}: {}", path.string(), std::strerror(errno))));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Fail(base::Error(fmt::format(
          "다른 도브릭 서버가 이미 이 데이터 폴더({})를 쓰고 있어 시작하지 않아요 — 둘이 같은 "
          "대화 기록에 쓰면 한쪽의 메시지를 잃어요. 먼저 뜬 서버(도브릭 창)를 닫은 뒤 다시 "
          "시작해 주세요.",
          dir.string())));
    }
    return base::Fail(base::Error(
        fmt::format("lock data folder: flock {}: {}", path.string(), std::strerror(err))));
  }
  return std::make_unique<FolderLock>(fd);
}

}  // namespace dovrik::platform
