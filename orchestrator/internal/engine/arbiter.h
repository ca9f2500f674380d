// Named resources granted for reading or writing in the order they were asked for: readers share,
// a writer waits for every earlier holder and is never overtaken by a later reader.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace dovrik::engine {

struct ResourceClaim {
  std::string key;
  bool write = false;
};

class ResourceArbiter {
 public:
  // Called once or more; only the first call gives the resources back.
  using Release = std::function<void()>;

  // Waits until every claim can be held at once; the context's error when it ends first.
  base::Result<Release> acquire(const base::Context& ctx, std::vector<ResourceClaim> claims);

  // How many tickets wait; lets a caller know its claim has queued.
  std::size_t waiting();

 private:
  struct Ticket {
    std::vector<ResourceClaim> claims;
    base::Event ready;
    bool active = false;
  };
  using TicketPtr = std::shared_ptr<Ticket>;

  void grantLocked();
  void release(const TicketPtr& t);

  std::mutex mu_;
  std::list<TicketPtr> queue_;
  std::list<TicketPtr> active_;
};

}  // namespace dovrik::engine
