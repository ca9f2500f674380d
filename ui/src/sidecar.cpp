/*
 * Starts the orchestrator as a child process, echoes its output line by line with a prefix, and
 * reports how it ended. Start forks and leaves three detached threads: one reader for stdout, one
 * for stderr, and a waiter that reaps the child. They share one State with the Child handle, so it
 * outlives a handle dropped early. The exit line follows the output when both pipes drain in time,
 * and on_exit runs last. SidecarState holds the current Child behind a lock of its own, so that
 * one caller at a time can put, take or kill it.
 */
#include "sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/localapi.h"
#include "base/utf8.h"

namespace dovrik::ui {

namespace {

constexpr std::string_view kPrefix = "[orchestrator] ";
// A line longer than this is echoed in pieces: the child's output is not ours to trust.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string ErrnoText(int e) { return std::strerror(e); }

// Resetting to -1 makes a second call harmless, so clean-up can run over descriptors that are
// already closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Line ends are stripped and one is put back, so "ready\r\n" becomes "[orchestrator] ready\n", and
// a piece without a newline still ends its line.
std::string EchoLine(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return std::string(kPrefix) + base::ToValidUTF8(raw) + "\n";
}

std::string StreamErrorLine(std::string_view error) {
  return std::string(kPrefix) + "stream error: " + std::string(error) + "\n";
}

std::string ExitLine(const ExitStatus& status) {
  if (status.signal)
    return std::string(kPrefix) + "ended by signal " + std::to_string(*status.signal) + "\n";
  if (status.code)
    return std::string(kPrefix) + "exited with code " + std::to_string(*status.code) + "\n";
  return std::string(kPrefix) + "ended\n";
}

// An executable in a deps directory looks one level up: /t/debug/deps/x gives
// /t/debug/orchestrator, and so does /t/debug/x.
std::string OrchestratorPathFor(std::string_view exe) {
  std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  if (dir.filename() == "deps") dir = dir.parent_path();
  return (dir / "orchestrator").string();
}

base::Result<std::string> OrchestratorPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("locate executable: {}", ec.message()));
  return OrchestratorPathFor(exe.string());
}

std::string TakenAddressIn(std::string_view line) {
  constexpr std::string_view kListen = "listen tcp ";
  constexpr std::string_view kTaken = ": bind: address already in use";
  std::size_t end = line.find(kTaken);
  if (end == std::string_view::npos) return {};
  // Searching backwards from the end marker picks the nearest "listen tcp ", should the line hold
  // several.
  std::size_t begin = line.rfind(kListen, end);
  if (begin == std::string_view::npos) return {};
  begin += kListen.size();
  std::string_view addr = line.substr(begin, end - begin);
  // The length limit and the character list keep arbitrary child output from passing as an
  // address.
  if (addr.empty() || addr.size() > 64) return {};
  for (char c : addr) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return {};
  }
  return std::string(addr);
}

std::string FailureCauseIn(std::string_view line) {
  std::size_t at = line.find(base::kCauseLinePrefix);
  if (at == std::string_view::npos) return {};
  std::string_view cause = base::TrimSpace(line.substr(at + base::kCauseLinePrefix.size()));
  // The cut comes before the UTF-8 repair, so a character split by the cut is repaired too.
  if (cause.size() > kMaxCauseBytes) cause = base::CutBytes(cause, kMaxCauseBytes);
  return base::ToValidUTF8(cause);
}

// Copies of the sink share the mutex, so lines from the two readers and the waiter don't mix even
// when a write is partial. A write error drops the rest of the line.
EchoSink StderrSink() {
  auto mu = std::make_shared<std::mutex>();
  return [mu](const std::string& line) {
    std::lock_guard lock(*mu);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

struct Child::State {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::mutex write_mu;  // guards the write end of stdin; a blocked write never holds up a kill
  std::mutex mu;        // guards reaped, reported and readers
  std::condition_variable cv;
  bool reaped = false;    // after this the pid may belong to someone else: never signal it
  bool reported = false;  // the exit line has been echoed
  int readers = 0;        // output pipes not yet read to their end
  EchoSink sink;
  ExitFn on_exit;
};

namespace {

// How long the exit line waits for the child's last output lines: a process the child started
// may hold the pipes open long after it ended.
constexpr auto kDrainWait = std::chrono::seconds(1);

// Owns fd and closes it at the end. Bytes after the last newline stay in pending until a later
// read completes the line or the stream ends.
void ReadLines(int fd, const EchoSink& sink) {
  std::string pending;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sink(StreamErrorLine(ErrnoText(errno)));
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      sink(EchoLine(std::string_view(pending).substr(start, nl + 1 - start)));
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kMaxLine) {
      sink(EchoLine(base::CutBytes(pending, kMaxLine)));
      pending.erase(0, base::CutBytes(pending, kMaxLine).size());
    }
  }
  if (!pending.empty()) sink(EchoLine(pending));
  ::close(fd);
}

void WaitExit(const std::shared_ptr<Child::State>& st) {
  // Wait without reaping first, so a kill racing with the exit never reaches a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    // The lock covers both the reaping and the flag, so Signal sees either a pid still held by the
    // zombie or reaped set. The wait below releases it, letting the readers count down.
    std::unique_lock lock(st->mu);
    while (::waitpid(st->pid, &status, 0) < 0 && errno == EINTR) {
    }
    st->reaped = true;
    // The exit line comes after the child's last lines.
    st->cv.wait_for(lock, kDrainWait, [&] { return st->readers == 0; });
  }
  ExitStatus es;
  if (WIFEXITED(status)) es.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) es.signal = WTERMSIG(status);
  st->sink(ExitLine(es));
  {
    // Set after the exit line is echoed, so whoever waits in WaitReaped returns with that line
    // already out. on_exit may still be running then.
    std::lock_guard lock(st->mu);
    st->reported = true;
  }
  st->cv.notify_all();
  if (st->on_exit) st->on_exit(es);
}

void ReadAll(int fd, const std::shared_ptr<Child::State>& st) {
  ReadLines(fd, st->sink);
  {
    std::lock_guard lock(st->mu);
    --st->readers;
  }
  st->cv.notify_all();
}

}  // namespace

// Linux ties the parent-death signal to the thread that forked, so call this from a thread that
// lives as long as the child should.
base::Result<std::unique_ptr<Child>> Child::Start(const std::string& path, EchoSink sink,
                                                  ExitFn on_exit) {
  // The -1 values let close_all run when a later pipe2 fails.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0 ||
      ::pipe2(report, O_CLOEXEC) < 0) {
    // Saved first, since close may change errno.
    int e = errno;
    close_all();
    return base::Fail(base::Error(ErrnoText(e)));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return base::Fail(base::Error(ErrnoText(e)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(err[1], STDERR_FILENO) < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // The shell ignores SIGPIPE; the child starts with the usual dispositions and no mask.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends: the readers, and the read of report
  // below, see end of file once every write end is closed.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(report[1]);
  int child_errno = 0;
  ssize_t got;
  // A successful exec closes the close-on-exec report pipe, so the read returns 0. A full int
  // means that setup or exec failed, and it carries the errno.
  while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  CloseFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    // The failed child is reaped here because no waiter thread exists yet.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return base::Fail(base::Errorf("{}: {}", path, ErrnoText(child_errno)));
  }

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->stdin_fd = in[1];
  st->sink = std::move(sink);
  st->on_exit = std::move(on_exit);
  // Set before the threads start, as each reader takes one off when its pipe ends.
  st->readers = 2;
  std::thread([fd = out[0], st] { ReadAll(fd, st); }).detach();
  std::thread([fd = err[0], st] { ReadAll(fd, st); }).detach();
  std::thread([st] { WaitExit(st); }).detach();
  return std::unique_ptr<Child>(new Child(st));
}

// Closing stdin gives the child end of file but sends no signal; the detached threads carry on
// with the shared State. A Write in progress holds this up.
Child::~Child() {
  std::lock_guard lock(state_->write_mu);
  CloseFd(state_->stdin_fd);
}

pid_t Child::pid() const { return state_->pid; }

// Blocks while the pipe is full. On an error, part of the bytes may already have been delivered.
base::Status Child::Write(std::string_view bytes) {
  std::lock_guard lock(state_->write_mu);
  while (!bytes.empty()) {
    ssize_t n = ::write(state_->stdin_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error(ErrnoText(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

void Child::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(state_->pid, sig);
}

void Child::Kill() { Signal(SIGKILL); }

// The grace period includes the drain wait. With a grace of 500 ms, a child that exits at once but
// leaves its pipes held open times out here; Kill then does nothing, as it is reaped, and the 2 s
// wait outlasts the 1 s drain.
void Child::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (WaitReaped(grace)) return;
  Kill();
  WaitReaped(std::chrono::seconds(2));
}

bool Child::WaitReaped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->reported; });
}

bool Child::Reaped() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

// A child already held is destroyed, which closes its stdin without killing it.
void SidecarState::Put(std::unique_ptr<Child> child) {
  std::lock_guard lock(mu_);
  child_ = std::move(child);
}

// Returns the child so that the caller can wait for its end without holding the lock; null when
// there is none.
std::unique_ptr<Child> SidecarState::TakeAndKill() {
  std::lock_guard lock(mu_);
  std::unique_ptr<Child> child = std::move(child_);
  if (child) child->Kill();
  return child;
}

std::unique_ptr<Child> SidecarState::Take() {
  std::lock_guard lock(mu_);
  return std::move(child_);
}

// Tests reaped, not reported, so the exit line may still be on its way. A running child stays in
// place.
std::unique_ptr<Child> SidecarState::TakeIfEnded() {
  std::lock_guard lock(mu_);
  if (!child_ || !child_->Reaped()) return nullptr;
  return std::move(child_);
}

}  // namespace dovrik::ui
