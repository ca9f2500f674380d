#include "history/hub.h"

#include <vector>

namespace dovrik::history {

Hub::~Hub() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  for (auto& [id, sub] : subs_) sub.queue->Close();
  subs_.clear();
  idle_.notify_all();
}

void Hub::Offer(FrameText frame) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Nobody listens: a later subscriber starts from its replay, not from this frame.
    if (subs_.empty() || stop_ || pending_.size() >= kPendingLimit) return;
    pending_.emplace_back(next_seq_++, std::move(frame));
    wake = waiting_;
  }
  if (wake) work_.notify_one();
}

std::pair<std::uint64_t, base::ChanPtr<FrameText>> Hub::Add() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
  std::uint64_t id = next_id_++;
  auto queue = base::MakeChan<FrameText>(capacity_);
  if (stop_) queue->Close();
  subs_[id] = Sub{queue, next_seq_};
  return {id, queue};
}

void Hub::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second.queue->Close();
  subs_.erase(it);
}

std::size_t Hub::Size() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Hub::Flush() {
  std::unique_lock lock(mu_);
  std::uint64_t target = next_seq_;
  idle_.wait(lock, [&] { return delivered_ >= target || stop_; });
}

void Hub::Run() {
  std::deque<std::pair<std::uint64_t, FrameText>> batch;
  std::vector<Sub> subs;
  std::unique_lock lock(mu_);
  while (true) {
    waiting_ = true;
    work_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    waiting_ = false;
    if (stop_) break;
    batch.swap(pending_);
    subs.clear();
    for (const auto& [id, sub] : subs_) subs.push_back(sub);
    lock.unlock();
    // A queue closed meanwhile (its subscriber left) refuses the frame; that is all.
    for (const auto& [seq, frame] : batch) {
      for (const auto& sub : subs) {
        if (seq >= sub.from) sub.queue->TrySend(frame);
      }
    }
    std::uint64_t last = batch.back().first;
    batch.clear();
    subs.clear();
    lock.lock();
    delivered_ = last + 1;
    idle_.notify_all();
  }
}

}  // namespace dovrik::history
