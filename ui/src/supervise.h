// When an orchestrator that ended without being asked is started again: a few times, each after a
// longer pause, then not until the user asks. A child that served for a while starts the count
// afresh, so one crash after hours of use is treated like the first.
#pragma once

#include <chrono>
#include <optional>

namespace dovrik::ui {

class RestartPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxRestarts = 3;
  static constexpr std::chrono::milliseconds kDelays[kMaxRestarts] = {
      std::chrono::milliseconds(500), std::chrono::seconds(2), std::chrono::seconds(5)};
  // A child that lived this long was not failing at start.
  static constexpr std::chrono::seconds kStable{60};

  // A child was started.
  void Started(Clock::time_point now) { started_ = now; }
  // The child ended on its own: the pause before the next start, or nullopt when the restarts
  // are used up.
  std::optional<std::chrono::milliseconds> Ended(Clock::time_point now);
  // The user asked for a new start: the count begins again.
  void Reset() { restarts_ = 0; }

 private:
  int restarts_ = 0;
  std::optional<Clock::time_point> started_;
};

}  // namespace dovrik::ui
