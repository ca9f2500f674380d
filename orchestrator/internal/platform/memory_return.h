// Memory the allocator keeps after a burst of work is handed back to the system once the process is
// quiet. glibc returns only the top of a heap on its own: what a run, a long replay to a page or a
// big request left free in the middle stays resident, and over hours of use that is most of the
// process. A trim walks the heaps and releases those pages; it is done on a thread of its own,
// after a burst has settled or on an idle timer, and only when enough is held to be worth it, so
// no request or run pays for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace dovrik::platform {

// Fixed allocator thresholds, set once before any thread starts. Left to itself glibc raises the
// size at which a buffer gets pages of its own to that of the largest one freed (up to 32 MiB), so
// after one large replay every later one is carved from a heap and stays there; a fixed size keeps
// large buffers going straight back when they are freed.
void TuneAllocator();

// Bytes the allocator holds free in its heaps (mallinfo2's fordblks).
std::size_t HeldFreeBytes();
// Releases what the heaps hold free (malloc_trim).
void HandBackHeldMemory();

// When a hand-back is due. Driven by Tick with the time, so the decision is the same whether a
// thread or a test drives it.
class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // How long after the last burst the process must have been left alone.
    Clock::duration settle = std::chrono::seconds(2);
    // The idle timer: how often the held memory is looked at without a burst.
    Clock::duration every = std::chrono::seconds(30);
    // Less than this held free is not worth a walk of the heaps.
    std::size_t min_free = std::size_t{8} << 20;
    // True while work is under way (a run): the idle timer waits for its end (a burst of its
    // own); a burst that settled is handed back also while the next run is under way.
    std::function<bool()> busy;
    std::function<std::size_t()> held_free = HeldFreeBytes;
    std::function<void()> hand_back = HandBackHeldMemory;
  };

  MemoryReturn(Options o, Clock::time_point now);

  // A burst of work ended at now (a run, a long replay): a hand-back is looked at once it settled.
  void BurstEnded(Clock::time_point now);
  // Does what is due at now; gives when to look again.
  Clock::time_point Tick(Clock::time_point now);

 private:
  void handBackIfWorth(bool only_when_quiet);

  Options o_;
  std::optional<Clock::time_point> burst_;  // the last burst not yet looked at
  Clock::time_point last_look_;
};

// The process's hand-back thread, driving a MemoryReturn until it is destroyed. While it lives,
// NoteBurstEnded reaches it from anywhere in the process.
class MemoryReturnThread {
 public:
  explicit MemoryReturnThread(MemoryReturn::Options o);
  ~MemoryReturnThread();
  MemoryReturnThread(const MemoryReturnThread&) = delete;
  MemoryReturnThread& operator=(const MemoryReturnThread&) = delete;

  void BurstEnded();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<MemoryReturn::Clock::time_point> burst_noted_;
  MemoryReturn policy_;
  std::thread thread_;
};

// Tells the process's hand-back thread that a burst of work just ended; nothing when there is none
// (tests, tools). Cheap: a lock and a wake-up.
void NoteBurstEnded();

}  // namespace dovrik::platform
