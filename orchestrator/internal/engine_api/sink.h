// How the task engine reports what it does: entries, task changes, streamed text and the live
// output of the coding agent's tool calls. The history store implements both interfaces; the
// engine only calls them and relies on no result. Every operation may be called from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/entry.h"
#include "model/records.h"
#include "model/time.h"

namespace dovrik::engine_api {

// States of a live tool call.
inline constexpr char ToolRunning[] = "running";
inline constexpr char ToolDone[] = "done";
inline constexpr char ToolFailed[] = "failed";
inline constexpr char ToolStopped[] = "stopped";

// Frame modes: "append" continues the text sent before, "replace" is the whole visible output.
inline constexpr char FrameAppend[] = "append";
inline constexpr char FrameReplace[] = "replace";

// Live output kept per tool call, by the tracker that makes the frames and by the store that
// keeps their text alike.
inline constexpr std::size_t kToolOutputCap = 512 * 1024;

// text when it fits in limit; otherwise its last limit bytes, starting after their first line
// break when that is not their last byte, else at the first whole character.
std::string CapOutput(std::string_view text, std::size_t limit = kToolOutputCap);

// Live output of one tool call. Keys in this order: task_id, call_id, tool, command (left out
// when empty), state, started_at, ended_at (left out when absent), timeout_ms (left out when 0),
// exit (left out when absent), seq, mode, text, cut (left out when false).
struct Frame {
  std::string task_id;
  std::string call_id;
  std::string tool;
  std::string command;
  std::string state;
  model::Time started_at;
  std::optional<model::Time> ended_at;
  std::int64_t timeout_ms = 0;
  std::optional<std::int64_t> exit;
  std::int64_t seq = 0;
  std::string mode;
  std::string text;
  // The agent no longer had some output before text: what came between is lost.
  bool cut = false;
  bool operator==(const Frame&) const = default;
};

void to_json(base::OrderedJson& j, const Frame& f);
void from_json(const base::OrderedJson& j, Frame& f);

class Sink {
 public:
  virtual ~Sink() = default;
  // Chat-lane text being streamed before its entry exists.
  virtual void Delta(std::string_view task_id, std::string_view text) = 0;
  // A new entry of a task's log.
  virtual void Emit(model::Entry entry) = 0;
  // The producer's text being streamed: kind "text" or "reasoning" (message id empty when the
  // producer named none), or "assemble" with the collaboration call's id.
  virtual void ProducerDelta(std::string_view task_id, std::string_view message_id,
                             std::string_view kind, std::string_view text) = 0;
  // After every change of a task.
  virtual void TaskUpdated(const model::Task& task) = 0;
  // What the sink keeps of streamed text until its entry comes (a draft on disk, which a crash
  // turns into an entry) and the pieces it sends on are masked of these secrets (prepared, longest
  // first), as the engine's entries are; so is a secret's beginning a stream was cut inside.
  virtual void MaskKeptStreams(std::function<std::vector<std::string>()> secrets) { (void)secrets; }
};

class ToolLiveSink {
 public:
  virtual ~ToolLiveSink() = default;
  virtual void ToolLive(const Frame& frame) = 0;
};

// The stored tasks as the engine reads them back: a follow-up rebuilds its conversation from the
// task's log and closes the sub-sessions an earlier run left open. The history store implements
// it too.
class TaskRecords {
 public:
  virtual ~TaskRecords() = default;
  virtual std::vector<std::shared_ptr<const model::Task>> Tasks() const = 0;
  virtual std::vector<model::Entry> Entries(std::string_view task_id) const = 0;
  // After every change of a task, as Sink::TaskUpdated.
  virtual void TaskUpdated(const model::Task& task) = 0;
};

}  // namespace dovrik::engine_api
