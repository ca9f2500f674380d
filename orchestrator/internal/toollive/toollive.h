// Live output of the coding agent's running shell calls: one record per call, secrets masked,
// unfinished lines held back, at most one frame per call every interval (plus the immediate first
// and final frames), each frame telling the receiver to append to its text or replace it.
// The agent may report only the tail of a long output; the tracker pieces the reports together
// where each one's head overlaps the one before, so frames carry only new output, and replaces
// (rate-bounded) only when a report shares nothing with the one before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotext.h"
#include "base/timer.h"
#include "engine_api/sink.h"
#include "harness/event.h"
#include "redact/redact.h"

namespace dovrik::toollive {

inline constexpr std::chrono::milliseconds kDefaultInterval{120};
inline constexpr std::size_t kMaxOutput = engine_api::kToolOutputCap;  // kept per call
inline constexpr std::size_t kLongLine = 4096;         // an unfinished line longer than this shows
inline constexpr std::size_t kLongLineHoldBack = 256;  // … minus this many bytes
inline constexpr std::size_t kMinSecret = 8;           // shorter texts are not masked
// A report's head must repeat at least this much of the report before to count as continuing it.
inline constexpr std::size_t kMinOverlap = 128;
// What the pinned agent puts before a report that holds only the tail of the output.
inline constexpr std::string_view kElisionMark = "...\n\n";
// At most one "replace" per call this often; the last one waits, it is never dropped.
inline constexpr std::chrono::seconds kReplaceGap{1};
inline constexpr std::string_view kMask = redact::kMask;

// The live frame the history store keeps and broadcasts; command and text are masked.
using Frame = engine_api::Frame;

// One progress report of a running call, as the harness hands it on: the whole output so far.
using Progress = harness::ToolProgressPayload;

// A report's exit code for its frame. The report has no "absent": on the last report of a call
// that was not killed the code is taken as given (0 included); otherwise only a non-zero one.
std::optional<std::int64_t> ExitCode(const Progress& p);

using redact::SecretsSource;
// Called outside the tracker's state lock, one frame at a time, frames of a call in seq order.
// It must not call back into the tracker.
using FrameSink = std::function<void(const Frame&)>;

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  // secrets and emit may be empty; an interval of 0 or less sends a frame for every report.
  static std::shared_ptr<Tracker> New(
      SecretsSource secrets, FrameSink emit,
      std::chrono::steady_clock::duration interval = kDefaultInterval);
  ~Tracker();

  void Update(const std::string& task_id, const Progress& report);
  // Every still-running call of the task ends with a final "stopped" frame.
  void EndTask(const std::string& task_id);

  void SetClockForTests(std::function<base::SystemTime()> now) { now_ = std::move(now); }
  void SetReplaceGapForTests(std::chrono::steady_clock::duration gap) { replace_gap_ = gap; }

 private:
  using Steady = std::chrono::steady_clock;
  struct Call {
    Frame f;
    // The masked output pieced together from the reports; at most twice kMaxOutput, the oldest
    // cut off. base is how much output came before its first byte.
    std::string raw;
    std::uint64_t base = 0;
    std::string window;          // the last report's masked output, as the agent gave it
    std::uint64_t sent_end = 0;  // where the receiver's text ends, counted like base
    bool shown = false;          // the receiver holds some text
    bool reset = false;          // the receiver's text does not continue into raw: replace it
    std::optional<Steady::time_point> replaced_at;
    std::vector<std::string> secrets;
    base::Timer timer;
    bool pending = false;
  };

  Tracker(SecretsSource secrets, FrameSink emit, std::chrono::steady_clock::duration interval)
      : secrets_(std::move(secrets)), emit_(std::move(emit)), interval_(interval) {}
  void foldLocked(Call& call, std::string snapshot);
  Steady::duration replaceWaitLocked(const Call& call) const;
  void scheduleLocked(const std::shared_ptr<Call>& call, Steady::duration delay);
  Frame frameLocked(Call& call, bool final);
  void send(const std::vector<Frame>& frames);
  void fire(const std::shared_ptr<Call>& call);

  // Lock order: send_mu_ then mu_. Building and sending under send_mu_ keeps every call's frames
  // in seq order at the sink, whichever thread built them.
  std::mutex send_mu_;
  std::mutex mu_;
  SecretsSource secrets_;
  FrameSink emit_;
  std::function<base::SystemTime()> now_ = [] { return std::chrono::system_clock::now(); };
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::duration replace_gap_ = kReplaceGap;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// With final, the whole output; otherwise up to its last "\n", or, when the unfinished rest is
// longer than kLongLine, all but its last kLongLineHoldBack bytes (never splitting a character).
std::string Visible(std::string_view output, bool final);
// The longest head of after that is also the tail of before (the part a sliding window kept).
std::size_t Overlap(std::string_view before, std::string_view after);
// Every occurrence of each secret, in order, becomes kMask.
using redact::Redact;
// Trimmed, at least kMinSecret bytes, each once, longest first.
inline std::vector<std::string> prepareSecrets(const std::vector<std::string>& list) {
  return redact::PrepareSecrets(list, kMinSecret, /*trim=*/true);
}
// The last kMaxOutput bytes, starting after a line break or at least at a character.
inline std::string capOutput(std::string_view text) { return engine_api::CapOutput(text); }

// The engine may run without a tracker: these forward to t and do nothing when it is null.
void Update(Tracker* t, const std::string& task_id, const Progress& report);
void EndTask(Tracker* t, const std::string& task_id);

}  // namespace dovrik::toollive
