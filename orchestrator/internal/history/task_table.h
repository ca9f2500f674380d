// The task table of the history: every task's current record in memory, and its files in the
// history folder (order.json, tasks/<id>.json and running.json, all compact JSON with '<', '>',
// '&', U+2028 and U+2029 escaped, written whole and atomically, 0600).
//
// Put stores a copy of the record at once and leaves the files to a writer thread of the table's
// own: a run never waits for the disk. The writer writes the latest record of each changed task,
// then order.json when a task was new, so a listed task always has its file; a run noted in
// running.json reaches the disk before any file of its task, and leaves it only after them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace dovrik::history {

using TaskPtr = std::shared_ptr<const model::Task>;

// Task ids name files; an id that could reach outside the folder it names a file in is kept in
// memory only.
bool SafeTaskID(std::string_view id);

// Writes a whole file atomically (base::WriteFileAtomic unless a test replaces it).
using FileWriter =
    std::function<base::Status(const std::filesystem::path&, std::string_view, mode_t)>;

class TaskTable {
 public:
  // dir empty: in memory only.
  explicit TaskTable(std::filesystem::path dir);
  // Writes what is still waiting, then stops the writer.
  ~TaskTable();
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Reads order.json, the task files and running.json (once, before anything else uses the
  // table). A sub-session that was running is stopped in memory, and so is a top-level code task
  // whose run running.json lists (outcome "unapproved"); the runs it lists are cut off until
  // Settle.
  void Load();
  void WaitLoaded() const;
  // The task files Load found and could not read (torn by a crash, cut short by a copy or a sync
  // tool), each moved aside beside itself ("<id>.json.torn-<time>") and named in the log: their
  // ids, for their conversations to be made again from their entries.
  std::vector<std::string> Torn() const;

  // Stores a copy of the record; its file follows.
  void Put(const model::Task& task);

  std::vector<std::string> IDs() const;
  std::vector<TaskPtr> All() const;
  TaskPtr Get(std::string_view id) const;
  int CountKnown(const std::unordered_set<std::string>& ids) const;

  // The running task ("" when none), as running.json keeps it.
  void NoteRunning(std::string_view task_id);
  // The runs running.json listed at load; Settle(id) once each has been given its end.
  std::vector<std::string> CutOff() const;
  void Settle(const std::string& id);

  // Removes the tasks, files first: order.json without them, then commit() (which makes the
  // removal of their entries take effect), then their task files. When commit fails before it
  // changed anything (replaced false), order.json is put back and nothing else changes; should
  // that fail too, the tasks are unlisted in memory as they are on disk. Gives the number of
  // stored tasks removed.
  struct Commit {
    base::Status status;
    bool replaced = false;
  };
  base::Result<int> Remove(const std::unordered_set<std::string>& ids,
                           const std::function<Commit()>& commit);

  // Returns once every file write asked for before the call is done (or failed).
  void Flush();
  // Writes what is waiting, then stops the writer: later changes stay in memory.
  void Close();
  // A write that failed (a full disk) is tried again every few seconds until it succeeds, the
  // record staying in memory meanwhile. Why the last round of writes failed; nullopt when it
  // wrote everything.
  std::optional<std::string> WriteTrouble() const;
  // Tries the failed writes again at once and waits for the outcome.
  void RetryFailedWrites();
  void SetFileWriterForTests(FileWriter writer);

 private:
  void Write();
  void WriteOnce(std::unique_lock<std::mutex>& queue);
  base::Status WriteOrder(const std::vector<std::string>& order);
  base::Status WriteRunning(const std::set<std::string>& ids);
  std::set<std::string> RunningLocked() const;

  const std::filesystem::path dir_;

  // Records and order.
  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any loaded_cv_;
  bool loaded_ = false;
  std::vector<std::string> order_;
  std::unordered_map<std::string, TaskPtr> tasks_;
  std::vector<std::string> torn_;

  // What the writer has to do, and what running.json holds.
  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<std::string> dirty_;
  std::unordered_set<std::string> dirty_set_;
  bool order_dirty_ = false;
  std::string running_;
  std::set<std::string> cut_off_;
  std::set<std::string> running_on_disk_;
  bool running_unknown_ = false;        // running.json could not be read or written: rewrite it
  std::optional<std::string> trouble_;  // why the last round failed
  bool writing_ = false;                // the writer runs
  std::uint64_t asked_ = 0;
  std::uint64_t done_ = 0;
  bool stop_ = false;

  // Held by the writer for each write and by Remove for its whole change, so neither writes a
  // file the other has just made stale.
  std::mutex files_mu_;
  FileWriter write_file_;
  std::thread writer_;
};

}  // namespace dovrik::history
