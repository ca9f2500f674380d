// The history store: every task and every entry of every task's log, in the history folder, and
// the hub of the page's event stream. Its parts:
//   TaskTable  (history/task_table.h)  the task records, order.json, tasks/<id>.json and
//                                      running.json, written off the callers' way
//   EntryLog   (history/entry_log.h)   entries.jsonl and an index of where each task's lines are;
//                                      lines are read from the file when asked for
//   LiveTools  (history/live_tools.h)  the recent output of running tool calls
//   ReplyDrafts (history/reply_drafts.h) the text of chat replies while they stream
//   Hub        (history/hub.h)         the event stream's subscribers
//
// Files of the folder (all compact JSON with '<', '>', '&', U+2028 and U+2029 escaped; files 0600,
// folders 0700):
//   order.json       the task ids in the order each was first stored
//   tasks/<id>.json  one task record, rewritten whole (atomically) after every change
//   entries.jsonl    one entry per line in the order of Emit; appended to, and rewritten whole
//                    (atomically) when tasks are deleted or a log is cut
//   running.json     the tasks whose run is under way (present only while one is): a run the
//                    process never finished (kill -9, a power cut) is ended at the next start
//   drafts/<id>.json what a chat reply has streamed since its task's last entry, rewritten at
//                    most once a second and removed by the task's next entry: a reply cut off
//                    with the process keeps that text, as a message marked as not final
//
// Event stream hub (transport-neutral; the /ws handler adds the socket):
//
//   auto sub = store->Subscribe();              // queue of 1,024 frames, made before the replay
//   for (auto& f : store->ReplayFrames()) ...   // stored entries, then running tool calls
//   while (auto f = sub->Frames().Recv()) ...   // live frames until Cancel closes the queue
//   sub->Cancel();                              // on a failed write or when the client leaves
//
// or all of it in one call: store->Stream(*sub, write). Each frame is one JSON text followed by
// "\n" ({"kind": …, "<kind>": payload}), encoded once and shared by every queue; the replay sends
// each stored line as it is in the file. A full queue loses a frame for that subscriber only,
// silently, and never stalls the store, the sender or the other subscribers.
//
// A /ws connection, as the server wires it: after the guards and the upgrade, Subscribe; a
// reader thread discards client messages and calls sub->Cancel() once reading fails; the
// request's thread runs Stream(*sub, write), where write sends one text message and gives up
// after its 10 s deadline. The toolout route answers base::Marshal(*LiveToolOutput(task, call)).
//
// Every append of Emit and its frame happen under the entry log's lock, so the order of lines in
// entries.jsonl, of AllEntries and of "entry" frames is the same. Delete and Truncate write the
// new log beside the old one without it (Emit goes on meanwhile) and complete it and move it into
// place under it: each takes effect at that one point, as if it had run there whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/json.h"
#include "engine_api/sink.h"
#include "history/entry_log.h"
#include "history/hub.h"
#include "history/live_tools.h"
#include "history/reply_drafts.h"
#include "history/stream_masks.h"
#include "history/task_table.h"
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

class Store;

// One frame as up to three pieces of text sent back to back (a stored entry's line is sent as it
// is read, between the frame's opening and closing text, without a copy).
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
              public engine_api::TaskRecords,
              public std::enable_shared_from_this<Store> {
 public:
  // Opens (creating as needed) the history folder and loads it on a thread of its own: the task
  // records first (readers of tasks wait only for them), then the index of entries.jsonl
  // (readers of entries wait for it; appends do not). A last line of entries.jsonl without its
  // line feed gets one when it is a whole entry, and is otherwise moved into
  // "entries.jsonl.torn-<time>" beside it first; stale temporaries of atomic writes are removed.
  static base::Result<std::shared_ptr<Store>> NewPersistentStore(const std::filesystem::path& dir);
  // Keeps everything in memory; writes and loads nothing.
  static std::shared_ptr<Store> NewMemoryStore();
  // Stands for a history folder that could not be opened (why: the cause): it shows nothing of
  // the folder and writes nothing into it, so the files there stay as they are, and OpenTrouble
  // tells the cause until the program is started again. Work that would be recorded is refused
  // over it, never kept in memory where a restart would lose it.
  // notice, when given, is the whole text the user is told instead of the one made of dir and why
  // (the history was left closed for a cause outside it, such as a data folder it could not lock).
  static std::shared_ptr<Store> NewUnopenedStore(const std::filesystem::path& dir, std::string why,
                                                 std::string notice = "");

  ~Store() override;

  // Writes the task files still waiting, then closes the entry log; later entries, records and
  // run notes are kept in memory only. A run that ends after Close is thus still listed in
  // running.json, and the next load gives it its end.
  base::Status Close();
  // Why the history cannot be written now (a full disk); nullopt when everything is on disk.
  // Entries and task records the disk did not take are kept in memory and written again every
  // few seconds until it does; this tries them once more first.
  std::optional<std::string> WriteTrouble();
  // The history folder that could not be opened and why; nullopt for every other store.
  struct Unopened {
    std::filesystem::path dir;
    std::string why;
    std::string notice;
  };
  const std::optional<Unopened>& OpenTrouble() const { return unopened_; }
  // The history folder; empty for the in-memory store.
  const std::filesystem::path& Dir() const { return dir_; }
  // Returns once the history has loaded. Others writing into the folder wait for it: the load
  // first sweeps away temporaries that earlier runs left, and would take theirs too.
  void WaitLoaded() const;

  // engine_api::Sink (TaskUpdated is engine_api::TaskRecords' too)
  void Emit(model::Entry entry) override;
  // Stores a copy of the task at once; its file is written off the caller's way.
  void TaskUpdated(const model::Task& task) override;
  void Delta(std::string_view task_id, std::string_view text) override;
  void MaskKeptStreams(std::function<std::vector<std::string>()> secrets) override;
  void ProducerDelta(std::string_view task_id, std::string_view message_id, std::string_view kind,
                     std::string_view text) override;
  // engine_api::ToolLiveSink
  void ToolLive(const engine_api::Frame& frame) override;

  // The task whose run is under way ("" when none), kept in running.json until the run ends. A
  // task still listed there when the history is next loaded was cut off: its log gets an end
  // marker saying so (a code task's outcome becomes "unapproved"), and the page never shows it
  // as running again. A chat cut off while its reply streamed first gets the streamed text as
  // an assistant message, which the end marker after it marks as not the final answer.
  void SetActiveRun(std::string_view task_id);

  // Deletes the tasks and their logs; gives how many of the ids were stored tasks.
  base::Result<int> Delete(const std::vector<std::string>& ids);
  // Cuts a task's log at entry_id (that entry and every later one); gives the removed entries.
  base::Result<std::vector<model::Entry>> Truncate(std::string_view task_id,
                                                   std::string_view entry_id);

  std::vector<std::string> TaskIDs() const;
  // Stored records are never changed in place: holders keep an unchanged record.
  std::vector<std::shared_ptr<const model::Task>> Tasks() const override;
  // nullptr when the task is not stored.
  std::shared_ptr<const model::Task> Task(std::string_view id) const;
  // A new list (empty, never absent, when there are none).
  std::vector<model::Entry> Entries(std::string_view task_id) const override;
  // The task's entries as one JSON array of their stored lines, as the replay sends them.
  std::string EntriesJSON(std::string_view task_id) const;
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
  // then a "tool" frame for every running call.
  std::vector<FrameText> ReplayFrames() const;
  // Writes the replay and then every queued frame until the queue closes or write fails (its
  // error is returned); always cancels the subscription before returning. write gets batches of
  // frames (each JSON and "\n"): the replay straight from the stored lines, and live frames as
  // many as are queued (up to StreamBatch) at a time.
  base::Status Stream(Subscription& sub, const FrameWriter& write);
  std::size_t Subscribers() const;
  // Waits until every frame sent before the call is in the subscribers' queues.
  void FlushFrames();
  // Waits until every task file change asked for before the call is on disk.
  void FlushFiles();

  // The whole-file writer of order.json, the task files and running.json (base::WriteFileAtomic
  // unless replaced; tests replace it to make writes fail).
  using FileWriter = history::FileWriter;
  void SetFileWriterForTests(FileWriter writer);
  // Runs on a rewritten entries.jsonl once it is written, before it is moved into place; an
  // error fails the rewrite (tests make rewrites fail this way).
  using StagedHook = EntryLog::StagedHook;
  void SetStagedLogHookForTests(StagedHook hook);
  // The clock that spaces the writes of a streaming reply's draft (tests hold it still).
  void SetDraftClockForTests(ReplyDrafts::Clock now);

 private:
  friend class Subscription;

  Store(std::filesystem::path dir, std::unique_ptr<EntryLog> log);

  void RebuildTorn();
  void EndCutOffRuns();
  void Unsubscribe(std::uint64_t id);
  static model::Entry Materialize(const EntryLog::Stored& s);

  const std::filesystem::path dir_;
  std::optional<Unopened> unopened_;
  TaskTable table_;
  std::unique_ptr<EntryLog> log_;
  LiveTools live_;
  ReplyDrafts drafts_;
  StreamMasks stream_masks_;
  Hub hub_{SubscriberQueue};
  // Set once the runs the last process left unfinished have been ended.
  mutable std::mutex settled_mu_;
  mutable std::condition_variable settled_cv_;
  bool settled_ = false;
  // Loads the history at start; joined by the destructor.
  std::thread loader_;
  // Writes the entries owed to the log every few seconds; stopped first on the way out.
  std::jthread retrier_;
};

}  // namespace dovrik::history
