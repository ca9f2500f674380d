// A sink that keeps everything the engine reports, for tests to read back and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine_api/sink.h"

namespace dovrik::testkit {

class RecordingSink : public engine_api::Sink, public engine_api::ToolLiveSink {
 public:
  struct Delta {
    std::string task_id;
    std::string message_id;  // producer deltas only
    std::string kind;        // "chat" for chat-lane deltas; the producer's kind otherwise
    std::string text;
    bool operator==(const Delta&) const = default;
  };

  void Delta(std::string_view task_id, std::string_view text) override;
  void Emit(model::Entry entry) override;
  void ProducerDelta(std::string_view task_id, std::string_view message_id, std::string_view kind,
                     std::string_view text) override;
  void TaskUpdated(const model::Task& task) override;
  // Called with each task reported, on the engine's thread, after it is kept.
  std::function<void(const model::Task&)> on_task;
  void ToolLive(const engine_api::Frame& frame) override;
  void MaskKeptStreams(std::function<std::vector<std::string>()> secrets) override;

  std::vector<model::Entry> Entries() const;
  std::vector<struct Delta> Deltas() const;
  std::vector<model::Task> Tasks() const;
  std::vector<engine_api::Frame> Frames() const;
  // text as a draft would be kept with the secrets last handed over (unchanged while none were).
  std::string KeptAs(std::string text) const;
  // The entries' types in order, for sequence checks.
  std::vector<std::string> Types() const;

  // Waits until at least n entries were emitted; false on time-out.
  bool WaitEntries(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool WaitFrames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<model::Entry> entries_;
  std::vector<struct Delta> deltas_;
  std::vector<model::Task> tasks_;
  std::vector<engine_api::Frame> frames_;
  std::function<std::vector<std::string>()> secrets_;
};

}  // namespace dovrik::testkit
