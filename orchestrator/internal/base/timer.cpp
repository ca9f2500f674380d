/*
 * Runs delayed calls on one background thread, started by the first Add. Calls wait in a map
 * ordered by due time, with an index from id to entry so that Stop can find its own; mu_ guards
 * both, and they must change together.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace dovrik::base {
namespace {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t Add(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    EnsureThread();
    std::uint64_t id = next_id_++;
    auto it = queue_.emplace(at, Item{id, std::move(fn)});
    index_.emplace(id, it);
    // The new entry may be due before the one the thread is sleeping for, so the thread must wake
    // and look again.
    cv_.notify_one();
    return id;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto found = index_.find(id);
    if (found == index_.end()) return false;
    queue_.erase(found->second);
    index_.erase(found);
    return true;
  }

 private:
  struct Item {
    std::uint64_t id;
    std::function<void()> fn;
  };

  void EnsureThread() {
    if (started_) return;
    started_ = true;
    // The queue lives for the whole process; its thread is never joined.
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // A copy: the wait releases the lock, and Remove may free the node meanwhile.
        Clock::time_point at = first->first;
        cv_.wait_until(lock, at);
        continue;
      }
      Item item = std::move(first->second);
      // The entry leaves both maps before its call runs, so Remove returns false from then on.
      // Stop does not wait for a call already under way.
      index_.erase(item.id);
      queue_.erase(first);
      // Calls run without the lock, so they may themselves use AfterFunc or Stop.
      lock.unlock();
      item.fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // Ids start at 1 because Timer::Stop takes 0 to mean nothing is pending.
  std::uint64_t next_id_ = 1;
  std::multimap<Clock::time_point, Item> queue_;
  std::unordered_map<std::uint64_t, std::multimap<Clock::time_point, Item>::iterator> index_;
};

TimerQueue& Queue() {
  static TimerQueue* queue = new TimerQueue();  // never destroyed: its thread outlives main
  return *queue;
}

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool removed = Queue().Remove(id_);
  id_ = 0;
  return removed;
}

Timer AfterFunc(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  return Timer(Queue().Add(std::chrono::steady_clock::now() + d, std::move(fn)));
}

}  // namespace dovrik::base
