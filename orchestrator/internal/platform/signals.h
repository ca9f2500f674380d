// Interrupt and terminate as a context: the process blocks both before any thread exists, and one
// watcher thread takes them and cancels the context.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace dovrik::platform {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later. Call first
// thing in main, before any thread exists.
void BlockTerminationSignals();

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Ends when an interrupt or terminate signal arrives.
  const base::Context& ctx() const { return ctx_; }
  // Releases the subscription: from here on the signals act as they do by default.
  void Release();

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> stop_{false};
  bool released_ = false;
  std::thread watcher_;
};

}  // namespace dovrik::platform
