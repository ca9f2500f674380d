#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "base/owned_fd.h"
#include "platform/keeper.h"

extern char** environ;

namespace dovrik::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long Run keeps reading after the child's group was killed, for a process that left the group
// but still holds the pipe.
constexpr auto kDrainGrace = std::chrono::seconds(1);

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The parent-death signal is tied to the thread that forked, not to the process: a child forked
// by a short-lived request thread would be killed when that thread ends. So every fork happens on
// one thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs until the process ends
    return *s;
  }

  void Do(const std::function<void()>& fn) {
    Job job{&fn, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done;
  };

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// Everything the forked child touches, prepared before the fork: between fork and exec only
// async-signal-safe calls are allowed.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: stay
  int in = -1, out = -1, err = -1;
  int report = -1;  // write end of the exec-failure pipe
  pid_t parent = -1;
  bool keep = false;  // run the program below a keeper
};

struct StartFailure {
  int stage;  // 1 chdir, 2 exec, 3 setup
  int err;
};

// Tells the parent through the exec-failure pipe (fd 3) why the start failed, and ends.
[[noreturn]] void reportFailure(int stage) {
  StartFailure f{stage, errno};
  ssize_t n = ::write(3, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

[[noreturn]] void childMain(const ChildPlan& p) {
  auto fail = [](int stage) { reportFailure(stage); };
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != p.parent) ::_exit(127);  // the orchestrator died before the line above

  // All plan fds are 10 or above, so these dups never overwrite one another.
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) ::_exit(127);
  if (::dup3(p.report, 3, O_CLOEXEC) < 0) ::_exit(127);
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 4096; ++fd) ::close(fd);
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) fail(1);
  if (p.keep) RunKept(p.path, p.argv, p.envp, p.parent, reportFailure);
  ::execve(p.path, p.argv, p.envp);
  fail(2);
  ::_exit(127);
}

// Moves fd to a number of 10 or above, close-on-exec.
int highFd(int fd) {
  if (fd < 0) return fd;
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* s = ::sigdescr_np(signal);
    std::string name = s != nullptr ? s : fmt::format("signal {}", signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("exit status {}", code);
}

base::Result<std::string> LookPath(std::string_view name) {
  auto notFound = [&] {
    return base::Fail(
        base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (empty means ".") would let the work folder plant a program: skip them.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return notFound();
}

std::vector<std::string> ShellArgv(std::string_view line) {
  return {"/bin/sh", "-c", std::string(line)};
}

base::Result<std::unique_ptr<Child>> Child::Start(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty())
    return base::Fail(base::Error("start: empty command"));
  const std::string& prog = cmd.argv[0];
  auto path = LookPath(prog);
  if (!path) return base::Fail(base::Wrapf(path.error(), "start {}", prog));

  std::vector<std::string> argvStore = cmd.argv;
  std::vector<std::string> envStore;
  if (cmd.env) {
    envStore = *cmd.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envStore.emplace_back(*e);
  }
  std::vector<char*> argv = cStrings(argvStore);
  std::vector<char*> envp = cStrings(envStore);

  std::unique_ptr<Child> child(new Child());
  std::optional<base::Error> failure;

  Spawner::Get().Do([&] {
    auto sysFail = [&](const char* what) {
      failure = base::Errorf("start {}: {}: {}", prog, what, errnoText(errno));
    };
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return sysFail("open /dev/null");
    int childIn = -1, childOut = -1, childErr = -1, report[2] = {-1, -1};
    auto cleanup = [&] {
      for (int* fd : {&devnull, &childIn, &childOut, &childErr, &report[0], &report[1]})
        closeFd(*fd);
    };
    int p[2];
    if (cmd.stdin_pipe) {
      if (::pipe2(p, O_CLOEXEC) != 0) return sysFail("pipe"), cleanup();
      childIn = highFd(p[0]);
      child->in_fd_ = p[1];
    } else {
      childIn = highFd(::fcntl(devnull, F_DUPFD_CLOEXEC, 0));
    }
    if (cmd.output == Output::kDiscard) {
      childOut = highFd(::fcntl(devnull, F_DUPFD_CLOEXEC, 0));
      childErr = highFd(::fcntl(devnull, F_DUPFD_CLOEXEC, 0));
    } else {
      if (::pipe2(p, O_CLOEXEC) != 0) return sysFail("pipe"), cleanup();
      child->out_fd_ = p[0];
      childOut = highFd(p[1]);
      if (cmd.output == Output::kMerged) {
        childErr = highFd(::fcntl(childOut, F_DUPFD_CLOEXEC, 0));
      } else {
        if (::pipe2(p, O_CLOEXEC) != 0) return sysFail("pipe"), cleanup();
        child->err_fd_ = p[0];
        childErr = highFd(p[1]);
      }
    }
    if (::pipe2(report, O_CLOEXEC) != 0) return sysFail("pipe"), cleanup();
    report[1] = highFd(report[1]);
    if (childIn < 0 || childOut < 0 || childErr < 0 || report[1] < 0) {
      return sysFail("dup"), cleanup();
    }

    ChildPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
    plan.in = childIn;
    plan.out = childOut;
    plan.err = childErr;
    plan.report = report[1];
    plan.parent = ::getpid();
    plan.keep = cmd.keep_descendants;

    pid_t pid = ::fork();
    if (pid == 0) childMain(plan);
    if (pid < 0) return sysFail("fork"), cleanup();
    ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    closeFd(report[1]);
    StartFailure f{};
    ssize_t n;
    do {
      n = ::read(report[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    child->pid_ = pid;
    if (n == static_cast<ssize_t>(sizeof f)) {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      child->status_ = ExitStatus{127, 0};
      if (f.stage == 1) {
        failure = base::Errorf("start {}: chdir {}: {}", prog, cmd.dir, errnoText(f.err));
      } else {
        failure = base::Errorf("start {}: {}", prog, errnoText(f.err));
      }
    }
    cleanup();
  });

  if (failure) return base::Fail(*failure);
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child->pid_, 0));  // -1 on old kernels
  return child;
}

Child::~Child() {
  closeFd(in_fd_);
  closeFd(out_fd_);
  closeFd(err_fd_);
  if (pid_ > 0 && !status_) reap();
  closeFd(pidfd_);
}

void Child::CloseStdin() { closeFd(in_fd_); }

void Child::SignalGroup(int sig) {
  // Once reaped, the group number may belong to someone else; reap() already killed the group.
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

bool Child::leaderExited() {
  if (status_) return true;
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
  if (rc < 0) return errno == ECHILD;  // someone else reaped it
  return si.si_pid == pid_;
}

void Child::reap() {
  // The unreaped leader keeps its number reserved, so the group kill cannot hit a stranger.
  ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r == pid_) {
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  }
  status_ = s;
}

std::optional<ExitStatus> Child::Wait(std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    if (leaderExited()) {
      if (!status_) reap();
      return status_;
    }
    int waitMs = pidfd_ >= 0 ? 1000 : 10;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, waitMs));
    }
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, waitMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
  }
}

base::Result<RunResult> Run(const base::Context& ctx, const Command& cmd, std::size_t max_output) {
  auto started = Child::Start(cmd);
  if (!started) return base::Fail(started.error());
  Child& child = **started;
  child.CloseStdin();

  // The context's end reaches the poll loop through an eventfd; the watcher may still run after we
  // return, so it holds its own reference to the fd.
  auto wake = std::make_shared<base::OwnedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  uint64_t watcher = ctx.Done().AddWatcher([wake] {
    if (!wake->Valid()) return;
    uint64_t one = 1;
    ssize_t n = ::write(wake->Get(), &one, sizeof one);
    (void)n;
  });

  RunResult res;
  struct Stream {
    int fd;
    std::string* buf;
    bool* truncated;
  };
  std::vector<Stream> streams;
  if (child.stdout_fd() >= 0) streams.push_back({child.stdout_fd(), &res.out, &res.out_truncated});
  if (child.stderr_fd() >= 0) streams.push_back({child.stderr_fd(), &res.err, &res.err_truncated});
  for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);

  std::optional<Clock::time_point> drainUntil;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    if (!drainUntil && child.leaderExited()) {
      child.Wait(Clock::duration::zero());  // kills what is left of the group and reaps
      drainUntil = Clock::now() + kDrainGrace;
    }
    bool anyOpen =
        std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.fd >= 0; });
    if (drainUntil && (!anyOpen || Clock::now() >= *drainUntil)) break;

    std::vector<pollfd> pfds;
    for (auto& s : streams) {
      if (s.fd >= 0) pfds.push_back({s.fd, POLLIN, 0});
    }
    std::size_t nStreams = pfds.size();
    if (!drainUntil && !res.killed && wake->Valid()) pfds.push_back({wake->Get(), POLLIN, 0});
    // The pidfd keeps the leader's exit visible even with every pipe closed.
    int pidfd = drainUntil ? -1 : child.pidfd_;
    if (pidfd >= 0) pfds.push_back({pidfd, POLLIN, 0});
    int waitMs = 10;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - Clock::now());
      waitMs = static_cast<int>(std::max<int64_t>(1, left.count()));
    } else if (pidfd >= 0) {
      waitMs = 1000;
    }
    int rc = ::poll(pfds.data(), pfds.size(), waitMs);
    if (rc < 0 && errno != EINTR) break;

    if (!res.killed && ctx.Cancelled()) {
      res.killed = true;
      child.Kill();
    }
    std::size_t pi = 0;
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      const pollfd& pfd = pfds[pi++];
      if (pi > nStreams || (pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(s.fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::size_t room = max_output > s.buf->size() ? max_output - s.buf->size() : 0;
        std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        s.buf->append(chunk.data(), take);
        if (take < static_cast<std::size_t>(n)) *s.truncated = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        s.fd = -1;  // closed by the Child's destructor
      }
    }
  }
  ctx.Done().RemoveWatcher(watcher);
  if (!child.Exited()) child.Wait(std::nullopt);
  res.status = *child.Wait(Clock::duration::zero());
  return res;
}

}  // namespace dovrik::platform
