// Fan-out of event-stream frames to subscribers, off the caller's thread.
//
// Offer only appends the frame to one list (and wakes the dispatcher when it sleeps), so a
// sender pays the same small cost however many clients are connected; the dispatcher thread
// puts each frame into every subscriber's bounded queue without waiting. A full queue loses the
// frame for that subscriber only. Frames reach every queue in the order they were offered, and a
// subscriber gets exactly the frames offered after it was added.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/chan.h"

namespace dovrik::history {

// One encoded event-stream frame: its JSON text and a line feed.
using FrameText = std::shared_ptr<const std::string>;

class Hub {
 public:
  explicit Hub(std::size_t queue_capacity) : capacity_(queue_capacity) {}
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Offer(FrameText frame);
  // A new subscriber's number and queue.
  std::pair<std::uint64_t, base::ChanPtr<FrameText>> Add();
  // Removes the subscriber and closes its queue; unknown numbers are ignored.
  void Remove(std::uint64_t id);
  std::size_t Size() const;
  // Waits until every frame offered before the call has been put into the queues.
  void Flush();

 private:
  struct Sub {
    base::ChanPtr<FrameText> queue;
    std::uint64_t from;  // the first frame number it gets
  };
  void Run();

  // Frames waiting for the dispatcher; beyond this many (a dispatcher starved of CPU for a long
  // time) new frames are dropped rather than held without bound.
  static constexpr std::size_t kPendingLimit = 1 << 16;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::pair<std::uint64_t, FrameText>> pending_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t delivered_ = 0;  // every frame numbered below this has been put into the queues
  std::map<std::uint64_t, Sub> subs_;
  std::uint64_t next_id_ = 0;
  bool waiting_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace dovrik::history
