// The history store: every task and every entry of every task's log, in memory and in the
// history folder, and the hub of the page's event stream.
//
// Files of the folder (all compact JSON with '<', '>', '&', U+2028 and U+2029 escaped; files 0600,
// folders 0700):
//   order.json       the task ids in the order each was first stored
//   tasks/<id>.json  one task record, rewritten whole (atomically) on every change
//   entries.jsonl    one entry per line in the order of Emit; appended to, and rewritten whole
//                    (atomically) when tasks are deleted or a log is cut
//   running.json     the tasks whose run is under way (present only while one is): a run the
//                    process never finished (kill -9, a power cut) is ended at the next start
//
// Event stream hub (transport-neutral; the /ws handler adds the socket):
//
//   auto sub = store->Subscribe();              // queue of 1,024 frames, made before the replay
//   for (auto& f : store->ReplayFrames()) ...   // stored entries, then running tool calls
//   while (auto f = sub->Frames().Recv()) ...   // live frames until Cancel closes the queue
//   sub->Cancel();                              // on a failed write or when the client leaves
//
// or all of it in one call: store->Stream(*sub, write). Each frame is one JSON text followed by
// "\n" ({"kind": …, "<kind>": payload}), encoded once and shared by every queue. Senders hand
// each frame to the hub (history/hub.h), whose thread puts it into every queue without waiting:
// a full queue loses that frame for that subscriber only, silently, and never stalls the store,
// the sender or the other subscribers.
//
// A /ws connection, as the server wires it: after the guards and the upgrade, Subscribe; a
// reader thread discards client messages and calls sub->Cancel() once reading fails; the
// request's thread runs Stream(*sub, write), where write sends one text message and gives up
// after its 10 s deadline. The toolout route answers base::Marshal(*LiveToolOutput(task, call)).
//
// Every append of Emit and every frame offer happens under the store's write lock, so the order
// of lines in entries.jsonl, of AllEntries and of "entry" frames is the same. Delete and Truncate
// write the new log beside the old one outside the lock (Emit goes on meanwhile) and complete it
// and move it into place under the lock: each takes effect at that one point, as if it had run
// there whole.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "engine_api/sink.h"
#include "history/hub.h"
#include "model/entry.h"
#include "model/records.h"

namespace dovrik::history {

// Frame kinds.
inline constexpr char FrameEntry[] = "entry";
inline constexpr char FrameDelta[] = "delta";
inline constexpr char FramePreview[] = "preview";
inline constexpr char FrameDeleted[] = "deleted";
inline constexpr char FrameTruncated[] = "truncated";
inline constexpr char FrameWorkplan[] = "workplan";
inline constexpr char FrameTool[] = "tool";

// Room in each subscriber's queue.
inline constexpr std::size_t SubscriberQueue = 1024;
// Kept output per tool call, and finished calls kept beside the running ones.
inline constexpr std::size_t LiveToolKeepBytes = engine_api::kToolOutputCap;
inline constexpr std::size_t LiveToolsDoneKept = 100;

class Store;

// One frame as up to three pieces of text sent back to back (a stored entry's line is sent as it
// is kept, between the frame's opening and closing text, without a copy).
struct FrameParts {
  std::string_view parts[3];
  std::size_t Size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
};
// Writes a batch of frames; should give up after its own deadline.
using FrameWriter = std::function<base::Status(std::span<const FrameParts>)>;
// Frames written in one batch at most.
inline constexpr std::size_t StreamBatch = 64;

// One subscriber of the event stream. Cancel (or destruction) removes it from the store and
// closes its queue; frames already queued can still be received.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  std::uint64_t ID() const { return id_; }
  base::Chan<FrameText>& Frames() { return *queue_; }
  // Safe from any thread, any number of times.
  void Cancel();

 private:
  friend class Store;
  Subscription(std::weak_ptr<Store> store, std::uint64_t id, base::ChanPtr<FrameText> queue)
      : store_(std::move(store)), id_(id), queue_(std::move(queue)) {}
  std::weak_ptr<Store> store_;
  std::uint64_t id_;
  base::ChanPtr<FrameText> queue_;
};

class Store : public engine_api::Sink,
              public engine_api::ToolLiveSink,
              public std::enable_shared_from_this<Store> {
 public:
  // Opens (creating as needed) the history folder and loads it on a thread of its own; every
  // operation waits until the load is done, so none ever sees part of the history. A last line of
  // entries.jsonl without its line feed gets one when it is a whole entry, and is otherwise moved
  // into "entries.jsonl.torn-<time>" beside it first; stale temporaries of atomic writes are
  // removed.
  static base::Result<std::shared_ptr<Store>> NewPersistentStore(const std::filesystem::path& dir);
  // Keeps everything in memory; writes and loads nothing.
  static std::shared_ptr<Store> NewMemoryStore();

  ~Store() override;

  // Closes the append handle; later entries are kept in memory only.
  base::Status Close();
  // The history folder; empty for the in-memory store.
  const std::filesystem::path& Dir() const { return dir_; }
  // Returns once the history has loaded. Others writing into the folder wait for it: the load
  // first sweeps away temporaries that earlier runs left, and would take theirs too.
  void WaitLoaded() const;

  // engine_api::Sink
  void Emit(model::Entry entry) override;
  void TaskUpdated(const model::Task& task) override;
  void Delta(std::string_view task_id, std::string_view text) override;
  void ProducerDelta(std::string_view task_id, std::string_view message_id, std::string_view kind,
                     std::string_view text) override;
  // engine_api::ToolLiveSink
  void ToolLive(const engine_api::Frame& frame) override;

  // The task whose run is under way ("" when none), kept in running.json until the run ends. A
  // task still listed there when the history is next loaded was cut off: its log gets an end
  // marker saying so (a code task's outcome becomes "unapproved"), and the page never shows it
  // as running again.
  void SetActiveRun(std::string_view task_id);

  // Deletes the tasks and their logs; gives how many of the ids were stored tasks.
  base::Result<int> Delete(const std::vector<std::string>& ids);
  // Cuts a task's log at entry_id (that entry and every later one); gives the removed entries.
  base::Result<std::vector<model::Entry>> Truncate(std::string_view task_id,
                                                   std::string_view entry_id);

  std::vector<std::string> TaskIDs() const;
  // Stored records are never changed in place: holders keep an unchanged record.
  std::vector<std::shared_ptr<const model::Task>> Tasks() const;
  // nullptr when the task is not stored.
  std::shared_ptr<const model::Task> Task(std::string_view id) const;
  // A new list (empty, never absent, when there are none).
  std::vector<model::Entry> Entries(std::string_view task_id) const;
  std::vector<model::Entry> AllEntries() const;

  // Broadcast only.
  void Preview(std::string_view action, std::string_view url, std::string_view title,
               std::int64_t port);
  // A work folder's plan changed; snapshot_json is the encoded plan snapshot.
  void Workplan(std::string_view snapshot_json);
  template <class Snapshot>
  void WorkplanOf(const Snapshot& snap) {
    auto enc = base::Marshal(snap);
    if (enc) Workplan(*enc);
  }

  // Kept tool output: running calls with their whole output ("replace" frames).
  std::vector<engine_api::Frame> LiveToolSnapshot() const;
  // One call's kept output, running or finished, when it belongs to task_id.
  std::optional<engine_api::Frame> LiveToolOutput(std::string_view task_id,
                                                  std::string_view call_id) const;

  // Event stream.
  std::shared_ptr<Subscription> Subscribe();
  // The replay for a new subscriber: an "entry" frame for every stored entry in global order,
  // then a "tool" frame for every running call. Read under the read lock, encoded outside it.
  std::vector<FrameText> ReplayFrames() const;
  // Writes the replay and then every queued frame until the queue closes or write fails (its
  // error is returned); always cancels the subscription before returning. write gets batches of
  // frames (each JSON and "\n"): the replay straight from the stored lines, without a copy per
  // client, and live frames as many as are queued (up to StreamBatch) at a time.
  base::Status Stream(Subscription& sub, const FrameWriter& write);
  std::size_t Subscribers() const;
  // Waits until every frame sent before the call is in the subscribers' queues (frames are put
  // there by the hub's own thread).
  void FlushFrames();

  // The whole-file writer (base::WriteFileAtomic unless replaced; tests replace it to make
  // writes fail).
  using FileWriter =
      std::function<base::Status(const std::filesystem::path&, std::string_view, mode_t)>;
  void SetFileWriter(FileWriter writer);

 private:
  friend class Subscription;

  // One stored entry: the fields the store itself reads and the entry's encoded line.
  struct Record {
    std::string id;
    std::string task_id;
    std::string line;  // the entry's JSON (no line feed); empty when it could not be encoded
    std::shared_ptr<const model::Entry> unencoded;  // set only when line is empty
  };
  using RecordPtr = std::shared_ptr<const Record>;

  // The global log: an append-only list in fixed segments. A snapshot shares the segments, so a
  // replay reads the entries as they were when it began without copying the list; appends only
  // fill slots past every snapshot's end, and a rewrite makes new segments.
  class RecordLog {
   public:
    static constexpr std::size_t kSegment = 4096;
    struct Segment {
      RecordPtr slots[kSegment];
    };
    struct Snapshot {
      std::vector<std::shared_ptr<const Segment>> segments;
      std::size_t size = 0;
      const RecordPtr& operator[](std::size_t i) const {
        return segments[i / kSegment]->slots[i % kSegment];
      }
    };
    RecordLog() = default;
    explicit RecordLog(const std::vector<RecordPtr>& recs) {
      for (const auto& r : recs) push_back(r);
    }
    void push_back(RecordPtr r) {
      if (size_ % kSegment == 0) segments_.push_back(std::make_shared<Segment>());
      segments_.back()->slots[size_ % kSegment] = std::move(r);
      ++size_;
    }
    std::size_t size() const { return size_; }
    const RecordPtr& operator[](std::size_t i) const {
      return segments_[i / kSegment]->slots[i % kSegment];
    }
    Snapshot Snap() const { return {{segments_.begin(), segments_.end()}, size_}; }
    template <class Fn>
    void ForEach(Fn&& fn) const {
      for (std::size_t i = 0; i < size_; ++i) fn((*this)[i]);
    }

   private:
    std::vector<std::shared_ptr<Segment>> segments_;
    std::size_t size_ = 0;
  };

  struct LiveTool {
    engine_api::Frame meta;  // the last frame with mode and text emptied
    std::string out;
  };

  Store() = default;

  struct RewriteResult {
    base::Status status;
    bool replaced = false;  // the new file is in place (even when status is an error)
  };

  void Load();
  void RepairTail();
  void EndCutOffRuns();
  void AppendLocked(std::shared_ptr<Record> rec, const FrameText& frame);
  static base::Error UnencodableError(const Record& r);
  base::Status StageEntries(const std::vector<RecordPtr>& kept);
  RewriteResult CommitEntriesLocked(std::size_t from,
                                    const std::function<bool(const Record&)>& keep);
  base::Status OpenAppendLocked();
  base::Status WriteOrderLocked(const std::vector<std::string>& order);
  void OfferLocked(const FrameText& frame);
  void Unsubscribe(std::uint64_t id);
  static model::Entry Materialize(const Record& r);
  static FrameText EntryFrame(const Record& r);
  static FrameText ToolFrame(const engine_api::Frame& f);
  engine_api::Frame WholeOutput(const LiveTool& t) const;

  mutable std::shared_mutex mu_;
  // Serialises the writes of running.json.
  std::mutex run_mu_;
  // Taken before mu_ by Delete and Truncate: one rewrite of the log at a time.
  std::mutex rewrite_mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::shared_ptr<const model::Task>> tasks_;
  std::unordered_map<std::string, std::vector<RecordPtr>> entries_;
  RecordLog all_;
  std::filesystem::path dir_;
  int entries_fd_ = -1;
  FileWriter write_file_ = base::WriteFileAtomic;
  std::unordered_map<std::string, LiveTool> live_tools_;
  std::deque<std::string> live_done_;
  // Loads the history at start while holding mu_; joined by the destructor.
  std::thread loader_;
  Hub hub_{SubscriberQueue};
};

}  // namespace dovrik::history
