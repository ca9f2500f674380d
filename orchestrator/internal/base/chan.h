// Bounded, closable channel between threads, and Select over channels, events and timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/event.h"

namespace dovrik::base {

// Called whenever a channel's state changes (an item arrives, room frees up, it closes).
class ChanWatchers {
 public:
  std::uint64_t Add(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_++;
    fns_.emplace(id, std::move(fn));
    return id;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    fns_.erase(id);
  }
  void Notify() {
    std::lock_guard lock(mu_);
    for (auto& [id, fn] : fns_) fn();
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> fns_;
};

template <class T>
class Chan {
 public:
  // capacity 0 behaves as capacity 1: there is no rendezvous hand-off.
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is (or becomes) closed: the value is dropped.
  bool Send(T value) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    watchers_.Notify();
    return true;
  }

  // False when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    watchers_.Notify();
    return true;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    watchers_.Notify();
    return out;
  }

  // Waits at most d; nullopt on time-out or when closed and drained (see Closed()).
  std::optional<T> RecvFor(std::chrono::steady_clock::duration d) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    watchers_.Notify();
    return out;
  }

  enum class RecvState { kValue, kEmpty, kClosed };
  // Non-blocking receive; tells an empty open channel from a closed drained one.
  RecvState TryRecv(std::optional<T>& out) {
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return closed_ ? RecvState::kClosed : RecvState::kEmpty;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    watchers_.Notify();
    return RecvState::kValue;
  }

  // Closing twice is harmless. Items already queued can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    watchers_.Notify();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // Drops every queued item; returns how many.
  std::size_t Drain() {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      n = items_.size();
      items_.clear();
    }
    not_full_.notify_all();
    watchers_.Notify();
    return n;
  }

  ChanWatchers& Watchers() { return watchers_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  ChanWatchers watchers_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

// Waits for the first ready case, in the order the cases were added, and runs its handler.
//
//   Select()
//       .Recv(events, [&](std::optional<Event> ev) { ... })   // nullopt: closed
//       .On(ctx.Done(), [&] { ... })
//       .After(120ms, [&] { ... })
//       .Wait();
class Select {
 public:
  template <class T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<T>)> fn) {
    Case c;
    c.try_run = [&ch, fn] {
      std::optional<T> v;
      auto state = ch.TryRecv(v);
      if (state == Chan<T>::RecvState::kEmpty) return false;
      fn(std::move(v));
      return true;
    };
    c.watch = [&ch](std::function<void()> wake) {
      std::uint64_t id = ch.Watchers().Add(std::move(wake));
      return std::function<void()>([&ch, id] { ch.Watchers().Remove(id); });
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Sends value when there is room; the handler runs after the send.
  template <class T>
  Select& Send(Chan<T>& ch, T value, std::function<void()> fn = {}) {
    auto held = std::make_shared<T>(std::move(value));
    Case c;
    c.try_run = [&ch, held, fn] {
      if (ch.Closed()) {
        if (fn) fn();  // a closed channel drops the value, like Send returning false
        return true;
      }
      if (!ch.TrySend(*held)) return false;
      if (fn) fn();
      return true;
    };
    c.watch = [&ch](std::function<void()> wake) {
      std::uint64_t id = ch.Watchers().Add(std::move(wake));
      return std::function<void()>([&ch, id] { ch.Watchers().Remove(id); });
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  Select& On(const Event& s, std::function<void()> fn);
  Select& After(std::chrono::steady_clock::duration d, std::function<void()> fn);
  Select& Until(std::chrono::steady_clock::time_point t, std::function<void()> fn);
  // Runs at once when no other case is ready.
  Select& Default(std::function<void()> fn);

  // Runs exactly one handler; returns the index of its case in the order added.
  std::size_t Wait();

 private:
  struct Case {
    std::function<bool()> try_run;
    std::function<std::function<void()>(std::function<void()>)> watch;
    std::optional<std::chrono::steady_clock::time_point> until;
  };
  std::vector<Case> cases_;
  std::function<void()> default_;
};

// Counts outstanding work; Wait blocks until the count returns to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace dovrik::base
