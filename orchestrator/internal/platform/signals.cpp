#include "platform/signals.h"

#include <pthread.h>

#include <csignal>
#include <ctime>

namespace dovrik::platform {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(std::function<void()> on_early, std::function<void()> on_signal)
    : on_early_(std::move(on_early)), on_signal_(std::move(on_signal)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  watcher_ = std::thread([this] {
    sigset_t set = TerminationSet();
    timespec tick{0, 100 * 1000 * 1000};
    while (!stop_.load()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        if (on_signal_) on_signal_();
        if (!serving_.load() && on_early_) on_early_();
        cancel_();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() { Release(); }

void SignalContext::Release() {
  if (released_) return;
  released_ = true;
  stop_.store(true);
  watcher_.join();
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace dovrik::platform
