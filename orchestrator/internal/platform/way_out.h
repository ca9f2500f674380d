// The process's orderly way out: steps registered on the way in run in reverse order, and the
// whole way out is bounded from the moment it begins (the first terminate signal, or the end of
// serving), whatever it then waits on: a step, a thread that never looks at the context, the
// library teardown after main.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dovrik::platform {

class WayOut {
 public:
  // on_overrun runs on the bound's own thread once the limit has passed since Begin(); it must
  // end the process.
  WayOut(std::chrono::milliseconds limit, std::function<void()> on_overrun);
  ~WayOut() { RunAll(); }
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;

  void Add(std::string name, std::function<void()> fn);
  // Starts the bound; only the first call counts. Safe from any thread.
  void Begin();
  // Runs the steps, the last added first. A step that takes longer than a second is named in the
  // log, so a slow way out says what held it.
  void RunAll();

 private:
  std::chrono::milliseconds limit_;
  std::function<void()> on_overrun_;
  std::once_flag begun_;
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

}  // namespace dovrik::platform
