#include "logging/log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "redact/redact.h"

namespace dovrik::logging {
namespace {

// As in live tool output: shorter texts would mask ordinary words.
constexpr std::size_t kMinSecret = 8;

std::string ErrnoText(int err) { return std::strerror(err); }

// Writes all of data; false on the first failure other than an interruption.
bool WriteAll(int fd, std::string_view data, std::size_t* written = nullptr) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) *written = done;
  return true;
}

// The process-wide logger. Its lock makes each line reach standard error and the file whole and in
// the same order; the rotator's own lock nests inside it.
struct Logger {
  std::mutex mu;
  std::shared_ptr<Rotator> rotator;
  std::string path;                  // for Tail; empty until an Install succeeds
  std::vector<std::string> secrets;  // prepared for redact::Redact
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace

std::string RedactURLUserinfo(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  std::size_t from = 0;
  for (;;) {
    std::size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = start;
    std::size_t at = std::string_view::npos;
    while (end < text.size()) {
      char c = text[end];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
          c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        break;
      }
      if (c == '@') at = end;
      ++end;
    }
    if (at != std::string_view::npos) {
      out.append(text.substr(done, start - done));
      out.append("(redacted)");
      done = at;
    }
    from = end > start ? end : start;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (message.find("://") != std::string_view::npos) {
    line.append(RedactURLUserinfo(message));
  } else {
    line.append(message);
  }
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void SetSecrets(const std::vector<std::string>& secrets) {
  auto prepared = redact::PrepareSecrets(secrets, kMinSecret, /*trim=*/true);
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.secrets = std::move(prepared);
}

void Print(std::string_view message) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  std::string line = FormatLine(redact::RedactKept(message, l.secrets));
  // A closed or broken standard error must not cost the file its lines.
  (void)WriteAll(STDERR_FILENO, line);
  if (l.rotator) (void)l.rotator->Write(line);
}

// --- Rotator -------------------------------------------------------------------------------

base::Result<std::shared_ptr<Rotator>> Rotator::Open(std::string path, int64_t limit, int keep) {
  std::shared_ptr<Rotator> r(new Rotator(std::move(path), limit, keep < 1 ? 1 : keep));
  if (auto st = r->OpenFile(); !st) return base::Fail(st.error());
  return r;
}

Rotator::~Rotator() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Rotator::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path_, ErrnoText(errno)));
  struct stat st {};
  int64_t size = 0;
  if (::fstat(fd, &st) == 0) {
    size = static_cast<int64_t>(st.st_size);
    // The log is private even when an older file was created with a wider mode.
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  }
  fd_ = fd;
  size_ = size;
  return {};
}

base::Status Rotator::Rotate() {
  (void)::unlink(Old(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n) (void)::rename(Old(n).c_str(), Old(n + 1).c_str());
  if (::rename(path_.c_str(), Old(1).c_str()) != 0 && errno != ENOENT) {
    // The current file stays open and keeps receiving lines.
    return base::Fail(base::Errorf("rename {} {}: {}", path_, Old(1), ErrnoText(errno)));
  }
  int old_fd = fd_;
  int64_t old_size = size_;
  if (auto st = OpenFile(); !st) {
    // Put the file back so that the next attempt does not shift the old files again, and go on
    // writing into it.
    (void)::rename(Old(1).c_str(), path_.c_str());
    fd_ = old_fd;
    size_ = old_size;
    return st;
  }
  ::close(old_fd);
  return {};
}

base::Result<std::size_t> Rotator::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return line.size();
  if (size_ + static_cast<int64_t>(line.size()) > limit_) {
    if (auto st = Rotate(); !st) {
      // Not through the log: that would come straight back here.
      std::string msg = fmt::format("logging: 회전 실패(계속 기록): {}\n", st.error().message());
      (void)WriteAll(STDERR_FILENO, msg);
    }
  }
  std::size_t written = 0;
  bool ok = WriteAll(fd_, line, &written);
  int err = errno;
  size_ += static_cast<int64_t>(written);
  if (!ok) return base::Fail(base::Errorf("write {}: {}", path_, ErrnoText(err)));
  return written;
}

base::Status Rotator::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path_, ErrnoText(errno)));
  return {};
}

// --- Install and Tail ----------------------------------------------------------------------

base::Result<Installed> Install(const std::string& config_dir) {
  std::signal(SIGPIPE, SIG_IGN);
  if (config_dir.empty()) return base::Fail(base::Error("사용자 설정 디렉터리를 찾지 못했다"));
  std::filesystem::path dir = std::filesystem::path(config_dir) / "logs";
  // Logging starts first, so it is usually the one creating the (private) configuration folder.
  auto st = base::EnsureDir(config_dir, 0700);
  if (st) st = base::EnsureDir(dir, 0700);
  if (!st) {
    return base::Fail(base::Wrapf(st.error(), "로그 디렉터리를 만들지 못했다"));
  }
  std::string path = (dir / "orchestrator.log").string();
  auto rotator = Rotator::Open(path);
  if (!rotator) return base::Fail(base::Wrapf(rotator.error(), "로그 파일을 열지 못했다"));

  std::shared_ptr<Rotator> previous;
  {
    Logger& l = TheLogger();
    std::lock_guard lock(l.mu);
    previous = std::exchange(l.rotator, *rotator);
    l.path = path;
  }
  if (previous) (void)previous->Close();

  std::shared_ptr<Rotator> installed = *rotator;
  return Installed{[installed] { return installed->Close(); }, path};
}

base::Result<std::string> TailFile(const std::string& path, int64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("stat {}: {}", path, ErrnoText(err)));
  }
  int64_t size = static_cast<int64_t>(st.st_size);
  if (max_bytes < 0) max_bytes = 0;
  int64_t start = max_bytes < size ? size - max_bytes : 0;
  std::string text(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                        static_cast<off_t>(start + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;  // the file shrank (rotation): keep what was read
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (start != 0) {
    // The window began inside a line; the text starts with the next whole one.
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

std::string Path() {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  return l.path;
}

base::Result<std::string> Tail(int64_t max_bytes) {
  std::string path = Path();
  if (path.empty()) return base::Fail(base::Error("로그 파일이 없다"));
  return TailFile(path, max_bytes);
}

}  // namespace dovrik::logging
