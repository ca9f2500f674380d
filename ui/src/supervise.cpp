/*
 * Picks each restart pause by a running count, which a run of at least kStable zeroes first.
 */
#include "supervise.h"

namespace dovrik::ui {

std::optional<std::chrono::milliseconds> RestartPolicy::Ended(Clock::time_point now) {
  if (started_ && now - *started_ >= kStable) restarts_ = 0;
  started_.reset();
  if (restarts_ >= kMaxRestarts) return std::nullopt;
  return kDelays[restarts_++];
}

}  // namespace dovrik::ui
