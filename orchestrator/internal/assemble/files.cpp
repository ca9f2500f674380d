// Workers belong to other providers: every file they reach goes through a folder handle that
// resolves beneath itself and refuses links on the way, so a link planted after a check still
// cannot lead outside.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "assemble/internal.h"
#include "base/utf8.h"
#include "workspace/guard.h"

namespace dovrik::assemble {

namespace {

constexpr char kNotRelative[] = "작업 폴더 안의 정확한 상대 경로가 필요합니다";
constexpr char kOutOfScope[] =
    "자격증명·앱 설정·Git 내부 파일은 참여 모델의 범위에 포함되지 않습니다";
constexpr char kSymlink[] = "심볼릭 링크는 참여 모델의 파일 작업에서 허용되지 않습니다";

// Workers neither read nor write what the chat may not read or write; the app's own folder for
// the work plan is out of their reach too.
bool outOfScope(std::string_view path, const std::vector<std::string_view>& parts) {
  // A path refused for either reading or writing is out of scope for both.
  if (!workspace::ReadRefusal(path).empty() || !workspace::WriteRefusal(path).empty()) return true;
  // Matches at any depth and in any letter case, so a/.Dovrik/b is refused too.
  return std::any_of(parts.begin(), parts.end(),
                     [](std::string_view p) { return base::EqualFoldASCII(p, ".dovrik"); });
}

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// The kernel enforces the rules while it resolves the path, leaving no gap between check and open.
// Absolute paths, climbs above dirfd and links in any component all fail.
int openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode when nothing is to be created.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

// Splits a/b/c.txt into a/b and c.txt; a bare name gets "." as its parent, which opens the folder
// itself.
std::pair<std::string, std::string> splitParent(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

std::string BoundedCut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[k] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back, so a
  // three-byte character starting at 11999 is left out whole when n is 12000.
  std::size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return std::string(s.substr(0, k)) + "\n[내용 일부 생략]";
}

// Checks the form of the path first, then its scope, and returns it unchanged. Nothing is looked
// up on disk, so links are left to Folder.
Result<std::string> AssemblePath(std::string_view path, bool root_ok) {
  if (root_ok && (path.empty() || path == ".")) return std::string(".");
  // The explicit length of 5 keeps the NUL in the set; a plain literal would end before it.
  bool bad = path.empty() || !base::ValidUTF8(path) || path.front() == '/' || path.back() == '/' ||
             path.find_first_of(std::string_view("\\:*?\0", 5)) != std::string_view::npos;
  std::vector<std::string_view> parts;
  if (!bad) {
    std::size_t start = 0;
    while (true) {
      auto slash = path.find('/', start);
      std::string_view c =
          path.substr(start, slash == std::string_view::npos ? slash : slash - start);
      // An empty component comes from a doubled slash, as in a//b.
      if (c.empty() || c == "." || c == "..") bad = true;
      parts.push_back(c);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (bad) return base::Fail(base::Error(kNotRelative));
  if (outOfScope(path, parts)) return base::Fail(base::Error(kOutOfScope));
  return std::string(path);
}

// SHA-256 of the exact bytes as 64 lowercase hex digits, so any change to the content gives a
// different version.
std::string FileVersion(std::string_view content) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Folder> Folder::Open(const std::string& path) {
  // O_NOFOLLOW covers only the last component here; links earlier in the folder's own path are
  // followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(sysError("open " + path, errno));
  return Folder(base::OwnedFd(fd));
}

Result<base::OwnedFd> Folder::OpenAt(const std::string& rel, int flags, mode_t mode) const {
  int fd = openBeneath(fd_.Get(), rel, flags, mode);
  if (fd < 0) {
    int err = errno;
    // ELOOP reports a link met on the way, EXDEV a path that would leave the folder; both get the
    // same message.
    if (err == ELOOP || err == EXDEV) return base::Fail(base::Error(kSymlink));
    // Carries the errno as a typed value, which AssembleRead needs to tell a missing file from
    // other failures.
    return base::Fail(base::Error::Typed(err, std::strerror(err)));
  }
  return base::OwnedFd(fd);
}

// Checks each prefix in turn: a, a/b, then a/b/c. It is an early check with a clear message;
// OpenAt still refuses links that appear afterwards.
Status Folder::NoSymlink(const std::string& rel) const {
  if (rel == ".") return base::Ok();
  std::size_t end = 0;
  while (true) {
    end = rel.find('/', end);
    std::string prefix = rel.substr(0, end);
    struct stat st {};
    if (::fstatat(fd_.Get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing exists from this point down, so no link can follow. This lets paths of files yet
      // to be created pass.
      if (errno == ENOENT || errno == ENOTDIR) return base::Ok();
      return base::Fail(sysError(prefix, errno));
    }
    if (S_ISLNK(st.st_mode)) return base::Fail(base::Error(kSymlink));
    if (end == std::string::npos) return base::Ok();
    ++end;
  }
}

// Creates every folder above the last component: for a/b/c.txt it makes a, then a/b. Folders made
// before a failure stay.
Status Folder::MakeParents(const std::string& rel, mode_t mode) const {
  std::size_t end = 0;
  while ((end = rel.find('/', end)) != std::string::npos) {
    std::string dir = rel.substr(0, end);
    ++end;
    auto [parent, name] = splitParent(dir);
    // Each parent is opened afresh through OpenAt, so a link swapped in since the last step is
    // refused.
    auto pfd = OpenAt(parent, O_PATH | O_DIRECTORY);
    if (!pfd) return base::Fail(pfd.error());
    // An existing entry is accepted without checking its kind; if it is not a folder, the next
    // open beneath it fails.
    if (::mkdirat(pfd->Get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(sysError("mkdir " + dir, errno));
    }
  }
  return base::Ok();
}

Status Folder::Rename(const std::string& from, const std::string& to) const {
  auto [fp, fn] = splitParent(from);
  auto [tp, tn] = splitParent(to);
  auto fd_from = OpenAt(fp, O_PATH | O_DIRECTORY);
  if (!fd_from) return base::Fail(fd_from.error());
  auto fd_to = OpenAt(tp, O_PATH | O_DIRECTORY);
  if (!fd_to) return base::Fail(fd_to.error());
  // Acts on names inside two already opened parents, so swapping a folder for a link cannot
  // redirect it. An existing target file is replaced.
  if (::renameat(fd_from->Get(), fn.c_str(), fd_to->Get(), tn.c_str()) != 0) {
    return base::Fail(sysError("rename " + to, errno));
  }
  return base::Ok();
}

// Best effort: failures are not reported. Folders are not removed, and a link is removed itself,
// not its target.
void Folder::Remove(const std::string& rel) const {
  auto [parent, name] = splitParent(rel);
  auto pfd = OpenAt(parent, O_PATH | O_DIRECTORY);
  if (pfd) ::unlinkat(pfd->Get(), name.c_str(), 0);
}

bool StartupPlace(const Folder& folder, const std::string& rel) {
  char buf[4096];
  // Asks the kernel where the open folder is now, which stays right even if it was moved after
  // opening. True means the place is refused.
  std::string link = "/proc/self/fd/" + std::to_string(folder.fd());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // A folder whose place cannot be told is not written to.
  if (n <= 0) return true;
  // readlink adds no terminating NUL, so the length comes from its result.
  std::string abs(buf, static_cast<std::size_t>(n));
  return !workspace::StartupRefusal(abs + "/" + rel).empty();
}

Result<FileRead> AssembleRead(const Folder& folder, const std::string& rel) {
  if (auto st = folder.NoSymlink(rel); !st) return base::Fail(st.error());
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type can be
  // checked.
  auto fd = folder.OpenAt(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    const int* err = fd.error().As<int>();
    // A missing file is a valid result, marked by its version, not an error.
    if (err != nullptr && *err == ENOENT) return FileRead{"", kMissing, 0644};
    return base::Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(sysError(rel, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("일반 파일만 읽을 수 있습니다"));
  if (st.st_size > static_cast<off_t>(kFileMax)) {
    return base::Fail(base::Errorf(
        "파일이 {}바이트를 초과합니다. 큰 파일 작업은 리더에게 넘겨 주세요", kFileMax));
  }
  std::string content;
  char buf[8192];
  // The file may grow after the size check, so the loop stops by itself once the limit is passed,
  // at most one buffer beyond it.
  while (content.size() <= kFileMax) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError(rel, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (content.size() > kFileMax || !base::ValidUTF8(content) ||
      content.find('\0') != std::string::npos) {
    return base::Fail(base::Error("크기 제한 이내의 UTF-8 텍스트 파일만 지원합니다"));
  }
  // A file that holds a key is out of scope whatever its name: no worker sees a line of it.
  if (credentials::CredentialContent(content)) return base::Fail(base::Error(kOutOfScope));
  FileRead out;
  // Hashed before the content is moved away.
  out.version = FileVersion(content);
  out.content = std::move(content);
  // Permission bits only, without the file type or the setuid, setgid and sticky bits.
  out.mode = st.st_mode & 0777;
  return out;
}

}  // namespace dovrik::assemble
