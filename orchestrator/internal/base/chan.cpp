/*
 * Waits for the first of several channels, events and timers to be ready, and counts outstanding
 * work. Each case has a try_run, which tests it and runs its handler, and either a watch or a time
 * limit; Wait tries the cases in order, then sleeps until a watcher or the earliest time wakes it
 * and tries again.
 */
#include "base/chan.h"

#include <cassert>

namespace dovrik::base {
namespace {

struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

}  // namespace

Select& Select::On(const Event& s, std::function<void()> fn) {
  Case c;
  c.try_run = [&s, fn] {
    if (!s.Fired()) return false;
    fn();
    return true;
  };
  c.watch = [&s](std::function<void()> wake) {
    std::uint64_t id = s.AddWatcher(std::move(wake));
    return std::function<void()>([&s, id] { s.RemoveWatcher(id); });
  };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  return Until(std::chrono::steady_clock::now() + d, std::move(fn));
}

Select& Select::Until(std::chrono::steady_clock::time_point t, std::function<void()> fn) {
  Case c;
  c.try_run = [t, fn] {
    if (std::chrono::steady_clock::now() < t) return false;
    fn();
    return true;
  };
  c.until = t;
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  default_ = std::move(fn);
  return *this;
}

std::size_t Select::Wait() {
  for (;;) {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i].try_run()) return i;
    }
    if (default_) {
      default_();
      return cases_.size();
    }
    // Each round gets a new waker that starts unwoken; the watch callbacks share ownership of it.
    auto waker = std::make_shared<Waker>();
    std::vector<std::function<void()>> unwatch;
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (auto& c : cases_) {
      if (c.watch) unwatch.push_back(c.watch([waker] { waker->Wake(); }));
      if (c.until && (!earliest || *c.until < *earliest)) earliest = c.until;
    }
    // Re-check after watching so a change between the first pass and the watch is not missed.
    bool ran = false;
    std::size_t index = 0;
    for (std::size_t i = 0; i < cases_.size() && !ran; ++i) {
      // This must run without waker->mu held: receiving from a channel notifies its watchers, this
      // waker among them, and Wake locks that same mutex.
      if (cases_[i].try_run()) {
        ran = true;
        index = i;
      }
    }
    if (!ran) {
      std::unique_lock lock(waker->mu);
      if (earliest) {
        waker->cv.wait_until(lock, *earliest, [&] { return waker->woken; });
      } else {
        waker->cv.wait(lock, [&] { return waker->woken; });
      }
    }
    // Watches are removed whether or not a case ran. Being woken only means that something
    // changed; another thread may have taken the item, so the loop tries the cases afresh.
    for (auto& u : unwatch) u();
    if (ran) return index;
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace dovrik::base
