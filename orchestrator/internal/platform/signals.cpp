#include "platform/signals.h"

#include <pthread.h>

#include <csignal>
#include <ctime>

#include <unistd.h>

namespace dovrik::platform {

namespace {

// Marks Release's own wake-up of the watcher, told apart from a signal sent from elsewhere.
constexpr int kReleaseWake = 0x5a17;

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
  // The watcher sleeps until a signal comes: Release wakes it with one of its own.
  watcher_ = std::thread([this] {
    sigset_t set = TerminationSet();
    for (;;) {
      siginfo_t info{};
      int sig = sigwaitinfo(&set, &info);
      if (sig < 0) continue;
      if (stop_.load()) {
        // A signal sent from elsewhere that met the release acts once the default is back.
        bool ours = info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
                    info.si_value.sival_int == kReleaseWake;
        if (!ours) unreleased_.store(sig);
        return;
      }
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
  // A watcher that already took a signal has ended; the wake-up then finds no one.
  pthread_sigqueue(watcher_.native_handle(), SIGTERM, sigval{.sival_int = kReleaseWake});
  watcher_.join();
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (int sig = unreleased_.load(); sig != 0) ::raise(sig);
}

}  // namespace dovrik::platform
