/*
 * Grants named resources to tickets in arrival order. acquire queues a ticket and sleeps on its
 * event; grantLocked, run under mu_ after each enqueue and each release, moves the tickets that
 * conflict with nothing ahead of them from queue_ to active_ and wakes their waiters.
 */
#include "engine/arbiter.h"

#include <algorithm>
#include <atomic>

#include "base/chan.h"

namespace dovrik::engine {

namespace {

bool conflict(const std::vector<ResourceClaim>& a, const std::vector<ResourceClaim>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x.key == y.key && (x.write || y.write)) return true;
    }
  }
  return false;
}

}  // namespace

void ResourceArbiter::grantLocked() {
  std::vector<const std::vector<ResourceClaim>*> waiting_before;
  for (auto it = queue_.begin(); it != queue_.end();) {
    const TicketPtr& t = *it;
    bool blocked =
        std::any_of(active_.begin(), active_.end(),
                    [&](const TicketPtr& a) { return conflict(a->claims, t->claims); }) ||
        std::any_of(waiting_before.begin(), waiting_before.end(),
                    [&](const auto* w) { return conflict(*w, t->claims); });
    if (blocked) {
      // A blocked ticket still bars later ones: with a read of k held and a write of k queued, a
      // new read of k waits although it could share with the holder.
      waiting_before.push_back(&t->claims);
      ++it;
      continue;
    }
    t->active = true;
    active_.push_back(t);
    t->ready.Fire();
    it = queue_.erase(it);
  }
}

void ResourceArbiter::release(const TicketPtr& t) {
  std::lock_guard lock(mu_);
  active_.remove(t);
  queue_.remove(t);
  grantLocked();
}

std::size_t ResourceArbiter::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

base::Result<ResourceArbiter::Release> ResourceArbiter::acquire(const base::Context& ctx,
                                                                std::vector<ResourceClaim> claims) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto t = std::make_shared<Ticket>();
  t->claims = std::move(claims);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(t);
    grantLocked();
  }
  base::Select().On(t->ready, [] {}).On(ctx.Done(), [] {}).Wait();
  // Both may have fired, so the context is asked again: a ticket granted just as it ended is given
  // back, and one still queued is taken out, which can unblock those behind it.
  if (auto err = ctx.Err()) {
    release(t);
    return base::Fail(*err);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Release([this, t, once] {
    if (!once->exchange(true)) release(t);
  });
}

}  // namespace dovrik::engine
