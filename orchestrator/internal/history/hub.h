// Fan-out of event-stream frames to subscribers.
//
// Offer puts the frame into every subscriber's bounded queue at once, without waiting, on the
// sender's thread: the frame's next stop is the connection's own writer. A full queue loses the
// frame for that subscriber only. Frames reach every queue in the order they were offered, and a
// subscriber gets exactly the frames offered after it was added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

  void Offer(const FrameText& frame);
  // A new subscriber's number and queue.
  std::pair<std::uint64_t, base::ChanPtr<FrameText>> Add();
  // Removes the subscriber and closes its queue; unknown numbers are ignored.
  void Remove(std::uint64_t id);
  std::size_t Size() const;
  // Every frame offered before the call is in the queues (Offer delivers before it returns).
  void Flush() {}

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, base::ChanPtr<FrameText>> subs_;
  std::uint64_t next_id_ = 0;
  bool stop_ = false;
};

}  // namespace dovrik::history
