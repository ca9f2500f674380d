#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "base/owned_fd.h"
#include "base/thread_start.h"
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

// The parent-death signal is tied to the thread that started the child, not to the process: a
// child started by a short-lived request thread would be killed when that thread ends. So every
// start happens on a spawner thread that lives as long as the process. There are a few of them,
// so starts asked for side by side (a checkpoint's git beside a check's shell) do not wait in
// line behind one another's exec; more start when all are busy, up to kMaxSpawners.
class Spawners {
 public:
  // What a job gets from the thread it runs on: a stack for a child that shares our memory until
  // its exec (see startShared). One job at a time uses it: the thread is suspended until the child
  // is done with it.
  struct Thread {
    char* child_stack_top = nullptr;
  };
  using Job = std::function<void(Thread&)>;

  static Spawners& Get() {
    static Spawners* s = new Spawners();  // never destroyed: its threads run until the process ends
    return *s;
  }

  // Runs fn on a spawner thread; false (fn not run) when there is none and none can be had.
  bool Do(const Job& fn) {
    Pending job{&fn, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    bool more = idle_ == 0 && threads_ < kMaxSpawners;
    if (more) {
      // Out of threads (a pids limit), the start waits for a spawner already there.
      if (auto t = base::StartThread([this] { loop(); })) {
        t->detach();
        ++threads_;
      } else if (threads_ == 0) {
        queue_.pop_back();
        return false;
      } else {
        more = false;
      }
    }
    if (!more) work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return true;
  }

 private:
  static constexpr int kMaxSpawners = 8;
  // Ample for the child's few system calls; a guard page below catches anything more.
  static constexpr std::size_t kChildStack = 64 * 1024;

  struct Pending {
    const Job* fn;
    bool done;
  };

  Spawners() = default;

  void loop() {
    Thread self;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mem = ::mmap(nullptr, kChildStack + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED) {
      ::mprotect(mem, page, PROT_NONE);
      self.child_stack_top = static_cast<char*>(mem) + page + kChildStack;
    }
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Pending* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)(self);
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // a job is queued
  std::condition_variable done_;  // a job is finished
  std::deque<Pending*> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

struct StartFailure {
  int stage;  // 1 chdir, 2 exec, 3 setup
  int err;
};

// Everything the child touches, prepared before the start: between the start and exec only
// async-signal-safe calls are allowed.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: stay
  int in = -1, out = -1, err = -1;
  int report = -1;  // write end of the exec-failure pipe (forked children only)
  pid_t parent = -1;
  bool keep = false;  // run the program below a keeper
  bool scope_sockets = false;
  // Where a child sharing our memory writes why its start failed; stage 0 while all went well.
  StartFailure shared_failure{0, 0};
};

// Landlock's scope of abstract unix sockets (Linux 6.12): a process of the domain connects to none
// made outside it. Spelled out here, since the system headers may predate it.
struct ScopeRulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
constexpr std::uint64_t kScopeAbstractUnixSocket = 1;

// Plain system calls only: it runs in a child that shares our memory. A kernel without the scope
// refuses the ruleset, and the program then runs as it would have.
__attribute__((no_sanitize("address", "undefined"))) void scopeAbstractSockets() {
  ScopeRulesetAttr attr;
  attr.scoped = kScopeAbstractUnixSocket;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0u);
  if (fd < 0) return;
  // A domain is taken only without new privileges (or with CAP_SYS_ADMIN, which root has).
  if (::syscall(SYS_landlock_restrict_self, fd, 0u) != 0) {
    ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::syscall(SYS_landlock_restrict_self, fd, 0u);
  }
  ::syscall(SYS_close, fd);
}

// Tells the parent through the exec-failure pipe (fd 3) why the start failed, and ends.
[[noreturn]] void reportFailure(int stage) {
  StartFailure f{stage, errno};
  ssize_t n = ::write(3, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

// A forked child: used for a program run below a keeper, which stays in the child instead of
// exec'ing and so cannot share our memory.
[[noreturn]] void forkedChildMain(const ChildPlan& p) {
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
  if (p.scope_sockets) scopeAbstractSockets();
  if (p.keep) RunKept(p.path, p.argv, p.envp, p.parent, reportFailure);
  ::execve(p.path, p.argv, p.envp);
  fail(2);
  ::_exit(127);
}

// The child of startShared. It runs on its own small stack in our memory, on the spawner thread's
// thread-local storage, while that thread is suspended; so it makes plain system calls only (no
// sanitizer bookkeeping, no library state, nothing that takes a lock) and tells a failure by
// writing into the plan.
__attribute__((no_sanitize("address", "undefined"))) int sharedChildMain(void* arg) {
  auto* p = static_cast<ChildPlan*>(arg);
  // The signal handlers are ours and would run on our memory: every signal goes back to its
  // default while all are still blocked (the spawner blocked them), and only then is let through.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl{};  // SIG_DFL, no flags, nothing masked
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::syscall(SYS_getppid) != p->parent) ::syscall(SYS_exit_group, 127);

  // All plan fds are 10 or above, so these dups never overwrite one another, and none of them is
  // already at its target (dup3 refuses that).
  if (::syscall(SYS_dup3, p->in, 0, 0) < 0 || ::syscall(SYS_dup3, p->out, 1, 0) < 0 ||
      ::syscall(SYS_dup3, p->err, 2, 0) < 0) {
    p->shared_failure = StartFailure{3, errno};
    ::syscall(SYS_exit_group, 127);
  }
  // Our descriptor table is a copy: this closes, in the child only, every other descriptor, those
  // of starts that run beside this one included.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::syscall(SYS_close, fd);
  }
  if (p->dir != nullptr && ::syscall(SYS_chdir, p->dir) != 0) {
    p->shared_failure = StartFailure{1, errno};
    ::syscall(SYS_exit_group, 127);
  }
  if (p->scope_sockets) scopeAbstractSockets();
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, p->path, p->argv, p->envp);
  p->shared_failure = StartFailure{2, errno};
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Starts a child that shares our memory and this thread's suspension until it has exec'd or
// failed, as vfork does: nothing of our memory map is copied, which a fork of a large process
// pays for twice (copying the page tables, then a fault on each page written while they are
// shared). Runs on a spawner thread. -1 with errno when the child could not be made.
pid_t startShared(ChildPlan& plan, Spawners::Thread& self) {
  if (self.child_stack_top == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid =
      ::clone(sharedChildMain, self.child_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child wrote the plan's failure behind the compiler's back.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  errno = cloneErr;
  return pid;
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
  auto sysFail = [&](const char* what) {
    failure = base::Errorf("start {}: {}: {}", prog, what, errnoText(errno));
  };

  // The descriptors are made here, on the caller's thread, all close-on-exec: a child started
  // meanwhile by another thread closes them before its exec, so none reaches another program.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int childIn = -1, childOut = -1, childErr = -1, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&devnull, &childIn, &childOut, &childErr, &report[0], &report[1]}) closeFd(*fd);
  };
  auto setupFailed = [&](const char* what) {
    sysFail(what);
    cleanup();
    return base::Fail(*failure);
  };
  if (devnull < 0) return setupFailed("open /dev/null");
  int p[2];
  if (cmd.stdin_pipe) {
    if (::pipe2(p, O_CLOEXEC) != 0) return setupFailed("pipe");
    childIn = highFd(p[0]);
    child->in_fd_ = p[1];
  } else {
    childIn = highFd(::fcntl(devnull, F_DUPFD_CLOEXEC, 0));
  }
  if (cmd.output == Output::kDiscard) {
    childOut = highFd(::fcntl(devnull, F_DUPFD_CLOEXEC, 0));
    childErr = highFd(::fcntl(devnull, F_DUPFD_CLOEXEC, 0));
  } else {
    if (::pipe2(p, O_CLOEXEC) != 0) return setupFailed("pipe");
    child->out_fd_ = p[0];
    childOut = highFd(p[1]);
    if (cmd.output == Output::kMerged) {
      childErr = highFd(::fcntl(childOut, F_DUPFD_CLOEXEC, 0));
    } else {
      if (::pipe2(p, O_CLOEXEC) != 0) return setupFailed("pipe");
      child->err_fd_ = p[0];
      childErr = highFd(p[1]);
    }
  }
  if (cmd.keep_descendants) {
    if (::pipe2(report, O_CLOEXEC) != 0) return setupFailed("pipe");
    report[1] = highFd(report[1]);
    if (report[1] < 0) return setupFailed("dup");
  }
  if (childIn < 0 || childOut < 0 || childErr < 0) return setupFailed("dup");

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
  plan.scope_sockets = cmd.scope_abstract_sockets;

  pid_t pid = -1;
  StartFailure f{0, 0};
  int startErr = 0;
  bool spawned = Spawners::Get().Do([&](Spawners::Thread& self) {
    if (!plan.keep) {
      // The call returns once the child has exec'd or given up.
      pid = startShared(plan, self);
      startErr = errno;
      f = plan.shared_failure;
      return;
    }
    pid = ::fork();
    if (pid == 0) forkedChildMain(plan);
    startErr = errno;
    if (pid < 0) return;
    ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    closeFd(report[1]);
    ssize_t n;
    do {
      n = ::read(report[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof f)) f = StartFailure{0, 0};
  });
  if (!spawned) {
    errno = EAGAIN;
    return setupFailed("spawner thread");
  }
  if (pid < 0) {
    errno = startErr;
    return setupFailed("fork");
  }
  child->pid_ = pid;
  if (f.stage != 0) {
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
