// Cancellation and deadlines that flow from callers to the work they start.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/event.h"

namespace dovrik::base {

// The fixed errors a context ends with unless cancelled with a cause of its own.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Fires when the context is cancelled or its deadline passes.
  const Event& Done() const;
  bool Cancelled() const { return Done().Fired(); }
  // nullopt while the context is live; ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // The cause given to the cancel (or the same as Err() when none was given).
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline; nullopt without one.
  std::optional<Clock::duration> Remaining() const;
  // The nearest value stored under key by WithValue, or an empty any.
  std::any Value(const std::string& key) const;

  // Blocks until done or d passes; true when done.
  bool WaitFor(Clock::duration d) const { return Done().WaitFor(d); }

  struct State;

 private:
  friend class ContextAccess;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);
Context WithValue(const Context& parent, std::string key, std::any value);
// Keeps the parent's values but neither its cancellation nor its deadline.
Context WithoutCancel(const Context& parent);

}  // namespace dovrik::base
