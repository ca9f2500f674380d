// The text a chat reply has streamed so far, kept on disk while it streams, so that a run cut off
// with the process (kill -9, a power cut) still shows what had arrived at the next start.
//
// Files: drafts/<task id>.json in the history folder ({"task_id","text"}, compact JSON, 0600,
// written whole and atomically). A chat's draft is the text streamed since its last entry: the
// next entry of the task (the finished answer, the stopped reply, a tool call) supersedes it and
// its file goes. A code task's draft is the text of the agent's message streaming now: the steps
// it records while it streams leave it be, and its own entry (or a new message) supersedes it. Its
// file is rewritten at most once a second, whatever the number of pieces, and text that arrived is
// written at most a second later even when the stream then goes quiet (a thinking model, a slow
// network), so a crash loses at most the text of the last second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "history/task_table.h"

namespace dovrik::history {

class ReplyDrafts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Between two writes of one task's draft.
  static constexpr std::chrono::seconds kInterval{1};
  // Text kept per draft; a longer reply keeps its beginning.
  static constexpr std::size_t kMaxText = 4u << 20;

  // history_dir empty: nothing is kept (and no timer runs).
  explicit ReplyDrafts(std::filesystem::path history_dir);
  ~ReplyDrafts();
  ReplyDrafts(const ReplyDrafts&) = delete;
  ReplyDrafts& operator=(const ReplyDrafts&) = delete;

  // Adds streamed text to the task's draft and writes it when the last write is a second old
  // (the first piece is written at once); what is left pending is written by the timer once that
  // second is over.
  void Append(std::string_view task_id, std::string_view text);
  // The same for text of the coding agent's message message_id. A piece of another message starts
  // the draft anew, as the window's stream does; empty text (a piece of reasoning) only does that.
  void AppendMessage(std::string_view task_id, std::string_view message_id, std::string_view text);
  // Whether the task's draft is an agent's message (AppendMessage), which outlives the steps
  // recorded while it streams.
  bool OfMessage(std::string_view task_id) const;
  // The task's draft is superseded: forgotten and its file removed.
  void Drop(std::string_view task_id);

  // The draft an earlier process left for the task ("" when none). Read before Sweep.
  std::string Left(const std::string& task_id) const;
  // Removes the drafts earlier processes left (every file of the folder this process did not
  // write).
  void Sweep();

  // The clock decides when a write is due; the timer still sleeps in real time, at most until
  // the earliest due write by that clock, and looks again.
  void SetClockForTests(Clock now);
  void SetFileWriterForTests(FileWriter writer);
  // What is written to disk passes through mask (the known secrets masked, as in the entries).
  void SetMask(std::function<std::string(std::string)> mask);

 private:
  struct Draft {
    std::string text;
    std::optional<std::chrono::steady_clock::time_point> written;
    bool dirty = false;
    bool on_disk = false;
    bool complained = false;
    // Set by AppendMessage: the agent's message the text belongs to.
    bool message = false;
    std::string message_id;
  };
  std::filesystem::path File(std::string_view task_id) const;
  void AppendLocked(const std::string& task_id, Draft& d, std::string_view text);
  void RemoveFileLocked(std::string_view task_id, Draft& d);
  void WriteLocked(const std::string& task_id, Draft& d);
  // Writes the drafts left pending once their second is over, until the destructor.
  void Timer();

  // While the history is written at all; a pending draft has a write due a second after its last.
  std::condition_variable timer_cv_;
  bool stop_ = false;

  const std::filesystem::path dir_;
  mutable std::mutex mu_;
  Clock now_;
  FileWriter write_file_;
  std::function<std::string(std::string)> mask_;
  bool dir_made_ = false;
  std::unordered_map<std::string, Draft> drafts_;
  std::thread timer_;
};

}  // namespace dovrik::history
