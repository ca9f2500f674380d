// The entry log of the history: entries.jsonl (one entry's JSON and a line feed per line, in the
// order of Append) and, in memory, only an index of where each line is: the lines themselves are
// read from the file when a reader asks for them, so memory follows the number of tasks and a few
// bytes per entry, not the entries' text. Lines that are not in the file (the in-memory log, an
// append that failed or came after Close, a line edited by hand and kept in the writer's form)
// are kept in memory instead.
//
// Appends write at the file's end under the log's lock. A rewrite (tasks deleted, a log cut) is
// staged beside the log without the lock, then completed with what was appended meanwhile and
// moved into place under it: each takes effect at that one point.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "model/entry.h"

namespace dovrik::history {

// An append-only list in fixed segments: a snapshot shares the segments, so a reader goes through
// the list as it was without copying it; appends only fill slots past every snapshot's end.
template <class T>
class SegmentedList {
 public:
  static constexpr std::size_t kSegment = 4096;
  struct Segment {
    T slots[kSegment];
  };
  struct Snapshot {
    std::vector<std::shared_ptr<const Segment>> segments;
    std::size_t size = 0;
    const T& operator[](std::size_t i) const { return segments[i / kSegment]->slots[i % kSegment]; }
  };
  void push_back(T v) {
    if (size_ % kSegment == 0) segments_.push_back(std::make_shared<Segment>());
    segments_.back()->slots[size_ % kSegment] = std::move(v);
    ++size_;
  }
  std::size_t size() const { return size_; }
  const T& operator[](std::size_t i) const { return segments_[i / kSegment]->slots[i % kSegment]; }
  Snapshot Snap() const { return {{segments_.begin(), segments_.end()}, size_}; }

 private:
  std::vector<std::shared_ptr<Segment>> segments_;
  std::size_t size_ = 0;
};

class EntryLog {
 public:
  // One entry as stored: its line (JSON without the line feed), or, when it could not be
  // encoded, the entry itself (never written, never sent).
  struct Stored {
    std::string line;
    std::shared_ptr<const model::Entry> unencoded;
  };

  // Opens dir/entries.jsonl for writing at its end (a plain file, created when missing, 0600),
  // after ending a torn last line; Load indexes it.
  static base::Result<std::unique_ptr<EntryLog>> Open(const std::filesystem::path& dir);
  static std::unique_ptr<EntryLog> InMemory();
  ~EntryLog();
  EntryLog(const EntryLog&) = delete;
  EntryLog& operator=(const EntryLog&) = delete;

  // Indexes the file (once, on the loading thread). Appends need not wait for it; readers do.
  void Load();
  void WaitLoaded() const;
  // Closes the file; later entries are kept in memory only.
  base::Status Close();

  // Stores one entry of task_id; offer runs under the log's lock once it is stored, so the order
  // of lines and of what offer sends is the same. A line the file does not take (a full disk) is
  // kept in memory and owed to the file; later lines wait behind it, so the file keeps the order
  // of Append, and every append first tries to write what is owed.
  void Append(std::string_view task_id, Stored entry, const std::function<void()>& offer);
  // Writes the owed lines; the error when they still cannot be written.
  base::Status WriteOwed();
  // Why lines are owed to the file; nullopt when none are.
  std::optional<std::string> WriteTrouble() const;

  // A task's entries in order (empty when there are none).
  std::vector<Stored> TaskEntries(std::string_view task_id) const;
  // The task's stored lines as one JSON array; lines that do not read back as JSON are left out.
  std::string TaskEntriesJSON(std::string_view task_id) const;
  std::size_t Size() const;

  // The whole log as it stood at one moment, readable without the lock.
  struct Snapshot;
  std::shared_ptr<const Snapshot> Snap() const;
  // Gives the snapshot's lines in order, up to `batch` at a time; the views last for the call.
  // Entries that could not be encoded are skipped. Stops at fn's first error.
  base::Status ForEachLine(
      const Snapshot& snap, std::size_t batch,
      const std::function<base::Status(std::span<const std::string_view>)>& fn) const;
  // Every entry in order, as Stored.
  std::vector<Stored> All() const;

  // Rewrites. Begin takes the rewrite lock (one rewrite at a time) and waits for the load.
  class Rewrite;
  std::unique_ptr<Rewrite> BeginRewrite();

  // Replaces the staged log after it is written, before it is moved into place (tests make
  // rewrites fail this way).
  using StagedHook = std::function<base::Status(const std::filesystem::path&)>;
  void SetStagedHookForTests(StagedHook hook);

  // Where one line is: in the file, or (kInMemory set in len) kept in memory at index `at`.
  struct Loc {
    std::uint64_t at = 0;
    std::uint32_t len = 0;
    std::uint32_t task = 0;
  };
  static constexpr std::uint32_t kInMemory = 0x80000000u;
  // entries.jsonl opened for reading, shared by whoever still reads that version of it.
  struct File;

 private:
  struct TaskLog {
    std::string id;
    std::vector<std::uint32_t> at;  // positions in the global list
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TaskNumbers = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

  EntryLog() = default;
  base::Status OpenWriterLocked();
  base::Status WriteOwedLocked();
  void RepairTail();
  std::uint32_t TaskNumberLocked(std::string_view id);
  void IndexLocked(std::string_view task_id, Loc loc);
  std::vector<Loc> TaskLocsLocked(std::string_view task_id) const;
  // A task's line positions with what reading them needs once the lock is let go.
  struct TaskView {
    std::vector<Loc> locs;
    SegmentedList<std::shared_ptr<const Stored>>::Snapshot kept;
    std::shared_ptr<const File> file;
  };
  TaskView ViewOfTask(std::string_view task_id) const;
  std::shared_ptr<const Snapshot> SnapLocked() const;

  friend class Rewrite;

  std::filesystem::path dir_;
  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any loaded_cv_;
  bool loaded_ = false;
  // Entries appended before the load ended wait here to follow the loaded ones.
  struct Early {
    std::string task_id;
    Loc loc;
    std::shared_ptr<const Stored> kept;  // a line kept in memory
  };
  std::vector<Early> early_;

  SegmentedList<Loc> all_;
  SegmentedList<std::shared_ptr<const Stored>> kept_;  // lines kept in memory
  std::vector<TaskLog> tasks_;
  TaskNumbers numbers_;
  std::shared_ptr<const File> reader_;  // entries.jsonl opened for reading
  int writer_ = -1;                     // entries.jsonl opened for writing at `end_`
  std::uint64_t end_ = 0;
  std::uint64_t load_end_ = 0;  // what Load indexes
  // Lines the file did not take yet, in order (also kept in memory), and why.
  std::vector<std::shared_ptr<const Stored>> owed_;
  std::string owed_error_;

  std::mutex rewrite_mu_;
  StagedHook staged_hook_;
};

// One rewrite of the log: what goes is chosen, the log without it is staged beside the file (the
// lock not held, appends go on), then Commit completes it with what was appended meanwhile and
// moves it into place at one point. A rewrite never committed leaves the log as it was.
class EntryLog::Rewrite {
 public:
  explicit Rewrite(EntryLog& log);
  ~Rewrite();
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;

  // Every entry of these tasks goes (also those appended before Commit) …
  void DropTasks(const std::unordered_set<std::string>& ids);
  // … or the task's entries from the first whose id is entry_id on; false when it has none.
  bool CutTask(std::string_view task_id, std::string_view entry_id);
  // Writes the log without them, as it stood when the rewrite began.
  base::Status Stage();
  struct Outcome {
    base::Status status;
    bool replaced = false;  // the new log is in place (even when status is an error)
  };
  // offer runs under the log's lock once the new log is in place.
  Outcome Commit(const std::function<void()>& offer);
  // The entries that went, read from the log as it was.
  std::vector<Stored> Removed() const;

 private:
  std::filesystem::path Staged() const;
  bool Drops(const Loc& loc, std::size_t i) const;
  void KeepInMemory(const Loc& loc, std::size_t i);
  Outcome Abandon(base::Status st);
  void Swap(const std::shared_ptr<const File>& reader);

  EntryLog& log_;
  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<const Snapshot> snap_;
  std::unordered_set<std::string> drop_ids_;
  std::unordered_set<std::uint32_t> drop_;
  std::uint32_t cut_task_ = 0;
  std::optional<std::size_t> cut_from_;
  std::vector<Loc> fresh_;
  SegmentedList<std::shared_ptr<const Stored>> fresh_kept_;
  std::uint64_t staged_size_ = 0;
  bool staged_ = false;
  bool committed_ = false;
  std::vector<Loc> removed_;
  SegmentedList<std::shared_ptr<const Stored>>::Snapshot old_kept_;
  std::shared_ptr<const File> old_file_;
};

}  // namespace dovrik::history
