#include "platform/keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace dovrik::platform {

namespace {

// Everything below runs in a child forked from a threaded process that never execs: no
// allocation, no locks, no stdio; only system calls and work on the stack.

struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

long parseDecimal(const char* s, const char* end, const char** stop) {
  long v = 0;
  while (s < end && *s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  *stop = s;
  return v;
}

// The parent of the process /proc/<name>; 0 when it cannot be read.
pid_t parentOf(int proc, const char* name) {
  char path[32];
  std::size_t n = 0;
  while (name[n] != '\0' && n < 20) {
    path[n] = name[n];
    ++n;
  }
  const char tail[] = "/stat";
  for (std::size_t i = 0; i < sizeof tail; ++i) path[n + i] = tail[i];
  int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // pid (comm) state ppid ...: comm is at most 16 bytes, so this prefix holds the ppid, and the
  // last ')' in it closes comm.
  char buf[128];
  ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (got <= 0) return 0;
  const char* end = buf + got;
  const char* close = nullptr;
  for (const char* p = buf; p < end; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close + 4 >= end) return 0;
  const char* stop = nullptr;
  long ppid = parseDecimal(close + 4, end, &stop);  // ") S " then the ppid
  return stop == close + 4 ? 0 : static_cast<pid_t>(ppid);
}

// SIGKILL to every child of self, the adopted ones too.
void killChildren(pid_t self) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->reclen;
      if (d->name[0] < '1' || d->name[0] > '9') continue;
      const char* stop = nullptr;
      const char* name = d->name;
      long pid = parseDecimal(name, name + 20, &stop);
      if (*stop != '\0' || parentOf(proc, name) != self) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(proc);
}

// Kills and reaps until no child is left. A killed process's own children come here as it dies
// (this process is their subreaper), so each round reaches one level further down.
void sweep(pid_t self) {
  for (;;) {
    killChildren(self);
    pid_t w;
    do {
      w = ::waitpid(-1, nullptr, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return;  // no child left
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace

void RunKept(const char* path, char* const* argv, char* const* envp, pid_t parent,
             void (*report)(int stage)) {
  const pid_t self = ::getpid();
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  sigaddset(&wake, SIGINT);
  sigaddset(&wake, SIGHUP);
  sigprocmask(SIG_BLOCK, &wake, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // A catchable parent-death signal: the orchestrator's end is a stop like any other.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);

  pid_t leader = ::fork();
  if (leader < 0) {
    report(3);
    ::_exit(127);
  }
  if (leader == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    ::execve(path, argv, envp);
    report(2);
    ::_exit(127);
  }
  // The program holds the streams and the failure pipe now.
  for (int fd = 0; fd <= 3; ++fd) ::close(fd);

  int code = 0;
  for (bool running = true; running;) {
    siginfo_t si;
    int sig = sigwaitinfo(&wake, &si);
    if (sig == SIGCHLD) {
      int st = 0;
      pid_t w;
      while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) {
        if (w != leader) continue;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        running = false;
      }
    } else if (sig > 0) {
      code = 128 + sig;
      running = false;
    }
  }
  sweep(self);
  ::_exit(code);
}

}  // namespace dovrik::platform
