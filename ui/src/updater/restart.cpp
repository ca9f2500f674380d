#include "updater/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dovrik::ui::update {

namespace {

constexpr const char* kWatchEnv = "DOVRIK_UPDATE_WATCH";
constexpr const char* kConfirmEnv = "DOVRIK_UPDATE_CONFIRM";
// How long a new version may take to open its window and start its orchestrator.
constexpr int kConfirmWaitMs = 120'000;

void Stderr(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

struct Confirm {
  int fd = -1;
  pid_t watcher = -1;
};
Confirm& Channel() {
  static Confirm c;
  return c;
}

}  // namespace

void RestartIntoInstalled(const InstallPaths& paths, char* argv0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Stderr(std::string("restart: ") + std::strerror(errno));
    return;
  }
  // Everything the two processes need is prepared before the fork: after it, in a process that
  // had threads, only exec is safe.
  const std::string exe = paths.exe.string();
  std::vector<std::string> watch_env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kWatchEnv, std::strlen(kWatchEnv)) != 0 &&
        std::strncmp(*e, kConfirmEnv, std::strlen(kConfirmEnv)) != 0) {
      watch_env.emplace_back(*e);
    }
  }
  const pid_t self = ::getpid();
  watch_env.push_back(std::string(kWatchEnv) + "=" + std::to_string(self) + " " +
                      std::to_string(fds[0]) + " " + exe);
  std::vector<char*> envp;
  for (auto& s : watch_env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* watch_argv[] = {argv0, nullptr};

  const pid_t watcher = ::fork();
  if (watcher < 0) {
    Stderr(std::string("restart: ") + std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (watcher == 0) {
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFD, 0);
    ::execve("/proc/self/exe", watch_argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  ::fcntl(fds[1], F_SETFD, 0);
  ::setenv(kConfirmEnv, (std::to_string(fds[1]) + " " + std::to_string(watcher)).c_str(), 1);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execv(exe.c_str(), argv);
  // The new shell did not even start: the watcher sees the channel close and puts the old
  // version back.
  Stderr(std::string("restart: ") + exe + ": " + std::strerror(errno));
  ::close(fds[1]);
  ::unsetenv(kConfirmEnv);
}

std::optional<int> RunWatcherIfAsked() {
  const char* v = std::getenv(kWatchEnv);
  if (v == nullptr) return std::nullopt;
  long pid = 0;
  int fd = -1;
  char exe[4096] = {0};
  if (std::sscanf(v, "%ld %d %4095[^\n]", &pid, &fd, exe) != 3 || pid <= 1 || fd < 0) return 2;
  ::unsetenv(kWatchEnv);

  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  char buf[2] = {0, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kConfirmWaitMs)) < 0 && errno == EINTR) {
  }
  ssize_t n = ready > 0 ? ::read(fd, buf, sizeof buf) : 0;
  ::close(fd);
  if (n == 2 && buf[0] == 'o' && buf[1] == 'k') return 0;

  // The new version did not confirm: it goes, and the old one comes back in its place.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < 100 && ::getppid() == static_cast<pid_t>(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const InstallPaths paths = PathsFor(exe);
  if (auto s = RollBack(paths); !s) {
    Stderr("dovrik: " + s.error().message());
    return 1;
  }
  Stderr("dovrik: 새 버전이 시작되지 않아 이전 버전으로 되돌렸습니다");
  char* argv[] = {exe, nullptr};
  ::execv(exe, argv);
  Stderr(std::string("dovrik: ") + exe + ": " + std::strerror(errno));
  return 1;
}

void TakeConfirmChannel() {
  const char* v = std::getenv(kConfirmEnv);
  if (v == nullptr) return;
  long watcher = -1;
  int fd = -1;
  if (std::sscanf(v, "%d %ld", &fd, &watcher) == 2 && fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    Channel() = {.fd = fd, .watcher = static_cast<pid_t>(watcher)};
  }
  ::unsetenv(kConfirmEnv);
}

void ConfirmStart(const InstallPaths& paths) {
  ConfirmStarted(paths);
  Confirm& c = Channel();
  if (c.fd < 0) return;
  (void)!::write(c.fd, "ok", 2);
  ::close(c.fd);
  c.fd = -1;
  // The watcher is our child; it ends at once now and is collected here.
  if (c.watcher > 0) {
    std::thread([w = c.watcher] {
      while (::waitpid(w, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

}  // namespace dovrik::ui::update
