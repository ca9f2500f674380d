#include "platform/memory_return.h"

#include <malloc.h>

#include <utility>

namespace dovrik::platform {

namespace {

// Buffers at least this large get pages of their own, returned when the buffer is freed: a
// replay's or a large file's, never the small pieces a request or a streamed chunk is made of.
constexpr int kOwnPagesFrom = 1 << 20;
// The free top of a heap is given back past this; twice the size above, as glibc's own rule would
// have set it, so a large buffer freed and taken again does not move the heap's end each time.
constexpr int kTrimTopFrom = 2 << 20;

std::mutex g_return_mu;
MemoryReturnThread* g_return = nullptr;

}  // namespace

void TuneAllocator() {
  // Every connection, run and event client has a thread of its own, and glibc gives threads up
  // to eight malloc arenas a core, each of which keeps what it once held: a day of use grew the
  // process tenfold. Two arenas keep it flat at a cost the server's load does not notice.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimTopFrom);
}

std::size_t HeldFreeBytes() { return ::mallinfo2().fordblks; }

void HandBackHeldMemory() { ::malloc_trim(0); }

MemoryReturn::MemoryReturn(Options o, Clock::time_point now) : o_(std::move(o)), last_look_(now) {}

void MemoryReturn::BurstEnded(Clock::time_point now) { burst_ = now; }

MemoryReturn::Clock::time_point MemoryReturn::Tick(Clock::time_point now) {
  if (burst_) {
    if (now - *burst_ >= o_.settle) {
      burst_.reset();
      last_look_ = now;
      // Also when the next run is already under way: a user who works without a pause never
      // gives a quiet moment, and the walk of the heaps on this thread costs a run nothing
      // measurable.
      handBackIfWorth(false);
    }
  } else if (now - last_look_ >= o_.every) {
    last_look_ = now;
    handBackIfWorth(true);
  }
  return burst_ ? *burst_ + o_.settle : last_look_ + o_.every;
}

void MemoryReturn::handBackIfWorth(bool only_when_quiet) {
  if (only_when_quiet && o_.busy && o_.busy()) return;
  if (o_.held_free && o_.held_free() < o_.min_free) return;
  if (o_.hand_back) o_.hand_back();
}

MemoryReturnThread::MemoryReturnThread(MemoryReturn::Options o)
    : policy_(std::move(o), MemoryReturn::Clock::now()) {
  thread_ = std::thread([this] {
    std::optional<MemoryReturn::Clock::time_point> noted;
    for (;;) {
      if (noted) policy_.BurstEnded(*noted);
      // The trim runs outside the lock: a run that ends meanwhile is not held by it.
      auto next = policy_.Tick(MemoryReturn::Clock::now());
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [&] { return stop_ || burst_noted_.has_value(); });
      if (stop_) return;
      noted = std::exchange(burst_noted_, std::nullopt);
    }
  });
  std::lock_guard lock(g_return_mu);
  g_return = this;
}

MemoryReturnThread::~MemoryReturnThread() {
  {
    std::lock_guard lock(g_return_mu);
    if (g_return == this) g_return = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void MemoryReturnThread::BurstEnded() {
  {
    std::lock_guard lock(mu_);
    burst_noted_ = MemoryReturn::Clock::now();
  }
  cv_.notify_one();
}

void NoteBurstEnded() {
  std::lock_guard lock(g_return_mu);
  if (g_return != nullptr) g_return->BurstEnded();
}

}  // namespace dovrik::platform
