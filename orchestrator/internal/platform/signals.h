// Interrupt and terminate as a context: the process blocks both before any thread exists, and one
// watcher thread takes them and cancels the context.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"

namespace dovrik::platform {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later. Call first
// thing in main, before any thread exists.
void BlockTerminationSignals();

class SignalContext {
 public:
  // on_signal runs (on the watcher thread) as the first signal arrives, before anything reacts to
  // it: where the way out begins. on_early runs next for a signal that arrives before Serving():
  // start-up steps do not watch the context, so a signal must be able to end the process on its
  // own.
  explicit SignalContext(std::function<void()> on_early = nullptr,
                         std::function<void()> on_signal = nullptr);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Ends when an interrupt or terminate signal arrives.
  const base::Context& ctx() const { return ctx_; }
  // From here on a signal only cancels the context.
  void Serving() { serving_.store(true); }
  // Releases the subscription: from here on the signals act as they do by default.
  void Release();

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::function<void()> on_early_;
  std::function<void()> on_signal_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> unreleased_{0};
  bool released_ = false;
  std::thread watcher_;
};

}  // namespace dovrik::platform
