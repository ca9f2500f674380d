/*
 * Keeps the result of the latest engine build and a count of rebuilds under way, all behind one
 * mutex. The build's callables are copied under the lock and run after it is released, so they may
 * take their time or call back in. Settled waits for the count to reach zero, so a rebuild must
 * call Install before EndRebuild for waiters to get the new engine.
 */
#include "server/engine_state.h"

#include <chrono>
#include <utility>

namespace dovrik::server {

void EngineState::Install(BuildResult built) {
  std::lock_guard lock(mu_);
  engine_ = std::move(built.engine);
  cleanup_ = built.cleanup ? std::move(built.cleanup) : [] {};
  info_ = std::move(built.info);
  producer_live_ = std::move(built.producer_live);
  producer_migrating_ = std::move(built.producer_migrating);
  producer_starting_ = std::move(built.producer_starting);
}

void EngineState::Close() const {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mu_);
    cleanup = cleanup_;
  }
  if (cleanup) cleanup();
}

std::shared_ptr<engine::Engine> EngineState::Engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

base::OrderedJson EngineState::Info() const {
  base::OrderedJson info;
  std::function<bool()> live, migrating, starting;
  {
    std::lock_guard lock(mu_);
    info = info_;
    live = producer_live_;
    migrating = producer_migrating_;
    starting = producer_starting_;
  }
  if (!info.is_object()) return info;
  // Asked only when the build reported a live producer, so this can turn true into false but not
  // the reverse.
  if (live && info.value("producer_live", false)) info["producer_live"] = live();
  if (migrating && migrating()) info["producer_migrating"] = true;
  if (starting) {
    if (starting()) {
      info["producer_starting"] = true;
    } else {
      // Drops a mark left from build time once the start is over.
      info.erase("producer_starting");
    }
  }
  return info;
}

void EngineState::BeginRebuild() {
  std::lock_guard lock(mu_);
  ++rebuilding_;
}

void EngineState::EndRebuild() {
  {
    std::lock_guard lock(mu_);
    // An unmatched call leaves the count at zero.
    if (rebuilding_ > 0) --rebuilding_;
  }
  rebuilt_.notify_all();
}

bool EngineState::Rebuilding() const {
  std::lock_guard lock(mu_);
  return rebuilding_ > 0;
}

base::Result<std::shared_ptr<engine::Engine>> EngineState::Settled(const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  // The context's end is noticed within a moment; a rebuild's end at once.
  while (rebuilding_ > 0) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    rebuilt_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return engine_;
}

}  // namespace dovrik::server
