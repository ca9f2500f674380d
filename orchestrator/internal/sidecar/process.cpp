#include "sidecar/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace dovrik::sidecar {

namespace {

// Copies the agent's output to our standard error as it comes, on a descriptor of its own so the
// copy outlives the process object.
void CopyToStderr(int fd, base::ChanPtr<bool> printed) {
  std::thread([fd, printed] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::write(STDERR_FILENO, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += w;
      }
      printed->TrySend(true);
    }
    ::close(fd);
  }).detach();
}

}  // namespace

base::Result<std::shared_ptr<AgentProcess>> AgentProcess::Start(const base::Context& ctx,
                                                                const platform::Command& cmd) {
  auto child = platform::Child::Start(cmd);
  if (!child) return base::Fail(child.error());
  std::shared_ptr<AgentProcess> p(new AgentProcess());
  p->pid_ = (*child)->pid();
  if ((*child)->stdout_fd() >= 0) {
    int copy = ::fcntl((*child)->stdout_fd(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) CopyToStderr(copy, p->printed_);
  }
  p->child_ = std::move(*child);
  p->ctx_ = ctx;
  std::weak_ptr<AgentProcess> weak = p;
  p->ctx_watch_ = ctx.Done().AddWatcher([weak] {
    if (auto self = weak.lock()) self->Kill();
  });
  std::thread([p] { p->watch(); }).detach();
  return p;
}

AgentProcess::~AgentProcess() {
  ctx_.Done().RemoveWatcher(ctx_watch_);
  // The watcher thread holds a reference until the end, so by now the child is reaped.
}

void AgentProcess::watch() {
  // Wait without reaping, then reap under the lock.
  siginfo_t si;
  for (;;) {
    std::memset(&si, 0, sizeof si);
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    if (rc == 0 || errno != EINTR) break;
  }
  {
    std::lock_guard lock(mu_);
    status_ = child_->Wait(std::chrono::steady_clock::duration::zero());
    if (!status_) status_ = child_->Wait(std::nullopt);
  }
  ended_.Fire();
}

void AgentProcess::Kill() {
  std::lock_guard lock(mu_);
  if (!status_ && child_) child_->Kill();
}

bool AgentProcess::Exited() const {
  std::lock_guard lock(mu_);
  if (status_) return true;
  // Reaping happens only under the lock, so the id still names our child here.
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         si.si_pid == pid_;
}

platform::ExitStatus AgentProcess::Wait() {
  ended_.Wait();
  std::lock_guard lock(mu_);
  return *status_;
}

std::optional<platform::ExitStatus> AgentProcess::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace dovrik::sidecar
