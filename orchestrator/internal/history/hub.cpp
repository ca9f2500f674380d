/*
 * Keeps the subscribers' queues in subs_ under one lock, which Offer holds while it feeds them
 * all, so frames offered from several threads reach the queues in the same order.
 */
#include "history/hub.h"

namespace dovrik::history {

Hub::~Hub() {
  std::lock_guard lock(mu_);
  stop_ = true;
  for (auto& [id, queue] : subs_) queue->Close();
  subs_.clear();
}

void Hub::Offer(const FrameText& frame) {
  std::lock_guard lock(mu_);
  // A queue closed meanwhile (its subscriber left) refuses the frame; that is all.
  for (auto& [id, queue] : subs_) queue->TrySend(frame);
}

std::pair<std::uint64_t, base::ChanPtr<FrameText>> Hub::Add() {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  auto queue = base::MakeChan<FrameText>(capacity_);
  // Once stop_ is set the caller still gets a number and a queue, but the queue is already closed
  // and not in subs_.
  if (stop_) {
    queue->Close();
  } else {
    subs_[id] = queue;
  }
  return {id, queue};
}

void Hub::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

std::size_t Hub::Size() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace dovrik::history
