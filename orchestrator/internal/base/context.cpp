/*
 * Builds a tree of contexts through which cancellation, deadlines and values reach the work below.
 * A State holds its parent strongly and its children weakly: values are looked up towards the
 * root, while cancellation is passed down. NewChild links a new State under its parent, and
 * WithCancel, WithCancelCause and WithDeadline return it with a function that cancels it. All of
 * them end a context through State::Cancel.
 */
#include "base/context.h"

#include <mutex>
#include <vector>

#include "base/timer.h"

namespace dovrik::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;  // for values; cancellation flows through children
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::string key;
  std::any value;
  bool has_value = false;
  Timer timer;

  // The first call wins: later ones return at once and leave err and cause as they were. The
  // children are moved out under the lock, but firing and cancelling them happen after its
  // release, so this function never holds the locks of parent and child together. err is set
  // before done fires, so a woken waiter finds it.
  void Cancel(const Error& e, const Error& c) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c;
      kids.swap(children);
      timer.Stop();
    }
    done->Fire();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(e, c);
    }
  }
};

class ContextAccess {
 public:
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

using State = Context::State;

// Checking err and adding the child happen under one hold of the parent's lock, so a concurrent
// Cancel either finds the child in the list or has already set err, and no child is missed.
std::shared_ptr<State> NewChild(const Context& parent_ctx) {
  const auto& parent = ContextAccess::StateOf(parent_ctx);
  auto child = std::make_shared<State>();
  child->parent = parent;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
    if (!parent->err) {
      // Drop links to children that are gone so long-lived parents do not grow without bound.
      std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      parent->children.push_back(child);
      return child;
    }
  }
  // err and cause do not change once set, so they can be read here after the lock is released.
  child->Cancel(*parent->err, parent->cause ? *parent->cause : *parent->err);
  return child;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

const Event& Context::Done() const { return *state_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  // Negative once the deadline has passed.
  return *d - Clock::now();
}

std::any Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return s->value;
  }
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent);
  // The cancel function does not keep the context alive; once the state is gone, calling it does
  // nothing.
  std::weak_ptr<State> weak = child;
  return {ContextAccess::Make(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled(), ErrCanceled());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto child = NewChild(parent);
  std::weak_ptr<State> weak = child;
  return {ContextAccess::Make(child), [weak](Error cause) {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled(), cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t) {
  auto child = NewChild(parent);
  std::weak_ptr<State> weak = child;
  bool expired = false;
  {
    std::lock_guard lock(child->mu);
    // A child can only shorten the inherited deadline: with a parent due in 2 s and t 5 s away,
    // Deadline() still gives the parent's.
    if (!child->deadline || t < *child->deadline) child->deadline = t;
    if (!child->err) {
      if (Context::Clock::now() >= t) {
        expired = true;
      } else {
        child->timer = AfterFunc(t - Context::Clock::now(), [weak] {
          if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
        });
      }
    }
  }
  // Cancel locks child->mu itself, so it has to wait until the block above has released it.
  if (expired) child->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
  return {ContextAccess::Make(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled(), ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto child = NewChild(parent);
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  // A value context is done when its parent is: NewChild linked it for exactly that.
  return ContextAccess::Make(child);
}

Context WithoutCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  // The parent pointer serves lookups by Value(). The new state is not added to the parent's
  // children, which keeps cancellation out, and its deadline stays empty.
  child->parent = ContextAccess::StateOf(parent);
  return ContextAccess::Make(child);
}

}  // namespace dovrik::base
