// What an engine build hands over, and the engine the last build made with the marks of rebuilds
// under way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <condition_variable>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"

namespace dovrik::engine {
class Engine;
}

namespace dovrik::server {

// What one engine build hands the server: the engine (none when the build could not make one), a
// cleanup that stops what the build started, and the engine facts the page shows.
struct BuildResult {
  std::shared_ptr<engine::Engine> engine;
  std::function<void()> cleanup;
  base::OrderedJson info = base::OrderedJson::object();
  // The coding agent's state at the moment of asking (it may give up after the build); none for a
  // build without one.
  std::function<bool()> producer_live;
  // Whether the agent is still moving its older data (sessions wait for it meanwhile).
  std::function<bool()> producer_migrating;
  // Whether the agent is still coming up (code tasks wait for it meanwhile).
  std::function<bool()> producer_starting;
};

// The engine build; none leaves the server without an engine.
using Builder = std::function<base::Result<BuildResult>(const config::Settings&)>;

class EngineState {
 public:
  // Takes over what a build made; a missing cleanup counts as one that does nothing.
  void Install(BuildResult built);
  // Runs the current cleanup (outside the lock).
  void Close() const;
  std::shared_ptr<engine::Engine> Engine() const;
  // The facts of the last build, with producer_live, producer_migrating and producer_starting as
  // the agent is now.
  base::OrderedJson Info() const;

  // A rebuild in progress: what the old build started is being stopped, so no run may start
  // against its engine. Marks nest (rebuilds queue up behind one another).
  void BeginRebuild();
  void EndRebuild();
  bool Rebuilding() const;
  // Waits while a rebuild is in progress and then gives the engine it left; the context's error
  // when ctx ends first.
  base::Result<std::shared_ptr<engine::Engine>> Settled(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable rebuilt_;
  std::shared_ptr<engine::Engine> engine_;
  std::function<void()> cleanup_ = [] {};
  base::OrderedJson info_ = base::OrderedJson::object();
  std::function<bool()> producer_live_;
  std::function<bool()> producer_migrating_;
  std::function<bool()> producer_starting_;
  int rebuilding_ = 0;
};

}  // namespace dovrik::server
