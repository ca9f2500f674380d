// The recent output of the coding agent's tool calls (the commands it runs), kept so that a page
// that connects late, or that missed frames, can show a call's whole output: at most 512 KiB a
// call, cut at a line start, and the 100 most recently finished calls beside the running ones.
// Nothing of it is written to disk.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine_api/sink.h"

namespace dovrik::history {

// Kept output per tool call, and finished calls kept beside the running ones.
inline constexpr std::size_t LiveToolKeepBytes = engine_api::kToolOutputCap;
inline constexpr std::size_t LiveToolsDoneKept = 100;

class LiveTools {
 public:
  // Keeps what the frame adds (a frame without a call id is ignored); send runs under the lock,
  // so frames of one call leave in the order their output was kept.
  void Add(const engine_api::Frame& f, const std::function<void()>& send);
  // Running calls with their whole output ("replace" frames).
  std::vector<engine_api::Frame> Running() const;
  // One call's kept output, running or finished, when it belongs to task_id.
  std::optional<engine_api::Frame> Output(std::string_view task_id, std::string_view call_id) const;

 private:
  struct Call {
    engine_api::Frame meta;  // the last frame with mode and text emptied
    std::string out;
  };
  static engine_api::Frame Whole(const Call& c);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Call> calls_;
  std::deque<std::string> done_;
};

}  // namespace dovrik::history
